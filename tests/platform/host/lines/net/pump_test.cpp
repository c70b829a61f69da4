// The network line's byte pump without a socket: the order of data and commands in the output
// stream, what the log is handed as writes end anywhere, what a stall drops, and the command
// budgets' rates.
#include "platform/host/lines/net/pump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/platform/host/lines/net/bytes.h"

namespace platform {
namespace {

using netbytes::bytes;
using netbytes::hex;
using netbytes::text;
using netbytes::operator+;
using telnet::Bytes;

// Everything the stream would write, at most `most` bytes per write, and the data the log took.
struct Drained {
  Bytes wire;
  Bytes logged;
};
Drained drain(OutStream& out, std::size_t most) {
  Drained d;
  while (!out.empty()) {
    iovec parts[OutStream::maxParts];
    const std::size_t count = out.parts(parts);
    std::size_t n = 0;
    for (std::size_t i = 0; i < count && n < most; ++i) {
      const auto* p = static_cast<const uint8_t*>(parts[i].iov_base);
      const std::size_t take = std::min(parts[i].iov_len, most - n);
      d.wire.insert(d.wire.end(), p, p + take);
      n += take;
    }
    out.written(n, [&](std::span<const uint8_t> data) {
      d.logged.insert(d.logged.end(), data.begin(), data.end());
    });
  }
  return d;
}

TEST(OutStream, data_and_commands_leave_in_order_and_the_log_gets_the_data_alone) {
  const Bytes command = bytes({255, 250, 44, 1, 0, 0, 0x25, 0x80, 255, 240});
  for (std::size_t most : {1u, 2u, 3u, 7u, 1000u}) {
    SCOPED_TRACE(most);
    OutStream out(true);
    out.addCommands(bytes({255, 251, 44}));
    for (uint8_t c : text("a\xFF")) out.addData(c);
    out.addCommands(command);
    for (uint8_t c : bytes({0xFF, 0xFF, 'b'})) out.addData(c);
    out.addCommandsFirst(bytes({255, 253, 0}));
    const Drained d = drain(out, most);
    EXPECT_EQ(hex(d.wire), hex(bytes({255, 253, 0, 255, 251, 44, 'a', 255, 255}) + command +
                               bytes({255, 255, 255, 255, 'b'})));
    EXPECT_EQ(hex(d.logged), hex(bytes({'a', 0xFF, 0xFF, 0xFF, 'b'})));
  }
}

TEST(OutStream, raw_data_is_not_escaped) {
  OutStream out(false);
  for (uint8_t c : bytes({0xFF, 'a'})) out.addData(c);
  const Drained d = drain(out, 1000);
  EXPECT_EQ(hex(d.wire), "ff 61 ");
  EXPECT_EQ(hex(d.logged), "ff 61 ");
}

TEST(OutStream, a_stall_drops_data_but_not_commands_nor_a_piece_begun) {
  OutStream out(true);
  for (uint8_t c : text("begun")) out.addData(c);
  out.addCommands(bytes({255, 251, 44}));
  for (uint8_t c : text("later")) out.addData(c);
  out.addCommands(bytes({255, 253, 3}));
  iovec parts[OutStream::maxParts];
  ASSERT_GT(out.parts(parts), 0u);
  out.written(2, nullptr);  // "be" has left
  out.dropData();
  EXPECT_FALSE(out.empty());
  const Drained d = drain(out, 1000);
  EXPECT_EQ(hex(d.wire), hex(text("gun") + bytes({255, 251, 44, 255, 253, 3})));
}

TEST(OutStream, data_and_commands_have_bounds_of_their_own) {
  OutStream out(true);
  std::size_t data = 0;
  while (out.addData(0xFF)) ++data;
  EXPECT_EQ(data, OutStream::dataCapacity / 2);  // escaped: two bytes each
  EXPECT_FALSE(out.dataRoom());
  const Bytes command(100, 1);
  std::size_t commands = 0;
  while (out.addCommands(command)) ++commands;
  EXPECT_EQ(commands, OutStream::commandCapacity / command.size());
}

TEST(ReadBudget, a_spent_budget_waits_for_a_worthwhile_read_and_refills_at_its_rate) {
  constexpr int64_t second = 1'000'000'000;
  const ReadBudget::Rate rate = commandRate;
  ReadBudget b(rate);
  b.fill(0);
  EXPECT_EQ(b.available(0), rate.capacity);
  b.spend(rate.capacity, 0);
  EXPECT_EQ(b.available(0), 0);
  const int64_t wait = b.waitNs(0);
  EXPECT_EQ(wait, rate.minimumRead * second / rate.perSecond);
  EXPECT_EQ(b.available(wait - 1'000'000), 0);  // not for a few bytes
  EXPECT_EQ(b.available(wait), rate.minimumRead);
  EXPECT_EQ(b.waitNs(wait), 0);
  // Spent a byte at a time, as often as it likes: the rate holds, nothing is lost to rounding.
  ReadBudget often(rate);
  often.fill(0);
  often.spend(rate.capacity, 0);
  int64_t read = 0;
  for (int64_t t = 0; t <= 4 * second; t += 100'000) {
    if (often.available(t) > 0) {
      often.spend(1, t);
      ++read;
    }
  }
  EXPECT_GE(read, 4 * rate.perSecond - rate.minimumRead);
  EXPECT_LE(read, 4 * rate.perSecond + 1);
  // A long quiet time is a full budget, never more.
  EXPECT_EQ(often.available(1000 * second), rate.capacity);
}

TEST(ReadBudget, data_goes_at_twice_the_line_speed_and_unbounded_while_it_is_unknown) {
  struct Case {
    int32_t baud;
    int64_t perSecond;
  };
  const Case cases[] = {{9600, 1920}, {1200, 240}, {115200, 23040}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baud);
    const ReadBudget::Rate rate = dataRate(c.baud, 4096);
    EXPECT_EQ(rate.perSecond, c.perSecond);
    ReadBudget b(rate);
    b.fill(0);
    b.spend(1'000'000, 0);
    EXPECT_EQ(b.available(0), c.baud == 0 ? 4096 : 0);
    EXPECT_EQ(b.waitNs(0), c.baud == 0 ? 0 : 256 * 1'000'000'000LL / c.perSecond + 1);
  }
}

}  // namespace
}  // namespace platform
