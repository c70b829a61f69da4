// The requests waiting for the line: turns across connections, each connection's order, the bound,
// and a connection gone taking its requests with it.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "app/gateway/linequeue.h"

namespace {

using gateway::Job;
using gateway::LineQueue;

// The frame carries the job's own numbers too, so that a job handed out with another's body shows.
Job job(uint64_t connection, uint64_t slot) {
  Job j;
  j.connection = connection;
  j.slot = slot;
  j.frame.transaction = static_cast<uint16_t>(connection << 8 | slot);
  j.frame.pdu[0] = static_cast<uint8_t>(connection);
  j.frame.pduLength = 1 + slot;
  return j;
}

bool ownBody(const Job& j) {
  return j.frame.transaction == static_cast<uint16_t>(j.connection << 8 | j.slot) &&
         j.frame.pdu[0] == static_cast<uint8_t>(j.connection) && j.frame.pduLength == 1 + j.slot;
}

std::vector<std::pair<uint64_t, uint64_t>> drain(LineQueue& q) {
  std::vector<std::pair<uint64_t, uint64_t>> order;
  while (const auto j = q.next()) {
    EXPECT_TRUE(ownBody(*j)) << "connection " << j->connection << " slot " << j->slot;
    order.emplace_back(j->connection, j->slot);
  }
  return order;
}

TEST(LineQueue, connections_take_turns_and_keep_their_own_order) {
  LineQueue q(16);
  for (uint64_t slot = 0; slot < 3; ++slot) ASSERT_TRUE(q.push(job(1, slot)));
  ASSERT_TRUE(q.push(job(2, 0)));
  ASSERT_TRUE(q.push(job(3, 0)));
  ASSERT_TRUE(q.push(job(2, 1)));
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {{1, 0}, {2, 0}, {3, 0},
                                                               {1, 1}, {2, 1}, {1, 2}};
  EXPECT_EQ(drain(q), expected);
  EXPECT_EQ(q.highWater(), 6u);
  EXPECT_EQ(q.waiting(), 0u);
}

TEST(LineQueue, the_bound_spares_a_connections_only_request) {
  LineQueue q(3);
  EXPECT_TRUE(q.push(job(1, 0)));
  EXPECT_TRUE(q.push(job(1, 1)));
  EXPECT_TRUE(q.push(job(1, 2)));
  EXPECT_FALSE(q.push(job(1, 3))) << "past the bound";
  EXPECT_TRUE(q.push(job(2, 0))) << "another connection's first";
  EXPECT_FALSE(q.push(job(2, 1)));
  EXPECT_EQ(q.waiting(), 4u);
}

TEST(LineQueue, a_connection_gone_takes_its_requests_and_a_stop_takes_all) {
  LineQueue q(8);
  q.push(job(1, 0));
  q.push(job(2, 0));
  q.push(job(1, 1));
  q.dropConnection(1);
  const std::vector<std::pair<uint64_t, uint64_t>> rest = {{2, 0}};
  EXPECT_EQ(drain(q), rest);
  q.push(job(3, 0));
  q.stop();
  EXPECT_FALSE(q.next().has_value());
  EXPECT_EQ(q.waiting(), 0u);
  EXPECT_FALSE(q.push(job(3, 1))) << "nothing is taken once stopping";
}

// The places of jobs taken or dropped are used again: what comes after keeps its own body and
// its turn, while older jobs still wait.
TEST(LineQueue, places_used_again_keep_each_jobs_own_frame) {
  LineQueue q(8);
  q.push(job(1, 0));
  q.push(job(2, 0));
  q.push(job(2, 1));
  ASSERT_TRUE(q.next().has_value());  // 1's first
  q.dropConnection(2);
  q.push(job(3, 0));
  q.push(job(1, 1));
  q.push(job(3, 1));
  q.push(job(4, 0));
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {{3, 0}, {1, 1}, {4, 0}, {3, 1}};
  EXPECT_EQ(drain(q), expected);
  EXPECT_EQ(q.waiting(), 0u);
}

}  // namespace
