// The requests waiting for the line, which runs them one at a time.
//
// The line takes them fairly: the connections that have requests waiting take turns (round
// robin), and a connection's own requests go in the order they came. The bound counts the
// requests waiting, all connections together; a push past it is refused (the caller answers
// "server busy"), except a connection's only one: a client that floods the queue cannot shut the
// others out, and the requests waiting never pass the bound and the connections together. A
// connection that goes away takes its waiting requests with it, so nothing is sent for a client
// that is gone; a stop takes them all and refuses what comes after.
//
// Every forwarded request passes through here: the jobs live in one store whose places are used
// again, and a connection keeps its entry until it is dropped, so once the store has grown to the
// most that waited at once, taking turns allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "app/gateway/mbap.h"

namespace gateway {

struct Job {
  uint64_t connection = 0;
  uint64_t slot = 0;  // the request's place among its connection's answers
  MbapFrame frame;
};

class LineQueue {
 public:
  explicit LineQueue(std::size_t bound) : bound_(bound) {}

  bool push(const Job& job);                 // false: the queue is full, or stopped
  void dropConnection(uint64_t connection);  // its waiting requests are dropped
  std::optional<Job> next();                 // the next request, round robin; none: nothing
  void stop();                               // every request dropped, none taken after

  std::size_t waiting() const { return count_; }
  std::size_t highWater() const { return highWater_; }

 private:
  std::size_t place(const Job& job);  // its index in store_

  std::size_t bound_;
  std::vector<Job> store_;                               // the waiting jobs' bodies
  std::vector<std::size_t> freePlaces_;                  // places of store_ not in use
  std::map<uint64_t, std::deque<std::size_t>> waiting_;  // per connection, its places in order
  std::deque<uint64_t> turns_;  // connections with requests waiting, in the order of their turns
  std::size_t count_ = 0;
  std::size_t highWater_ = 0;
  bool stopped_ = false;
};

}  // namespace gateway
