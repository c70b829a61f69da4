// modNet on an in-memory line, against the scripted slave of scripted_slave.h.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "modbus/modnet.h"
#include "platform/host/board/hostrunner.h"
#include "platform/pc/bios.h"
#include "platform/pc/machine.h"
#include "platform/testing/fakeclock.h"
#include "platform/testing/memline.h"
#include "platform/testing/syncrunner.h"
#include "tests/modnet/scripted_slave.h"

namespace {

using namespace std::string_literals;
using scripted::Feed;
using scripted::lrcFrame;
using scripted::ModNet;
using scripted::zerosFrame;

struct FrameCase {
  const char* name;
  int16_t unit;
  int16_t funcCode;
  int16_t address;
  int16_t count;
  std::vector<int16_t> data;
  const char* frame;
};

TEST_F(ModNet, request_frames) {
  const FrameCase cases[] = {
      {"read_register", 1, 3, 1, 1, {0}, ":010300000001FB\r\n"},
      {"read_coils", 1, 1, 1, 8, {0}, ":010100000008F6\r\n"},
      {"read_inputs", 1, 2, 1, 8, {0}, ":010200000008F5\r\n"},
      {"force_on", 1, 5, 5, 1, {1}, ":01050004FF00F7\r\n"},
      {"force_off", 1, 5, 5, 1, {0}, ":010500040000F6\r\n"},
      {"force_bit0_of_3_is_on", 1, 5, 5, 1, {3}, ":01050004FF00F7\r\n"},
      {"force_bit0_of_2_is_off", 1, 5, 5, 1, {2}, ":010500040000F6\r\n"},
      {"preset_register", 1, 6, 1, 1, {1234}, ":0106000004D223\r\n"},
      {"preset_minus_one", 1, 6, 1, 1, {-1}, ":01060000FFFFFB\r\n"},
      {"preset_multiple", 1, 16, 1, 2, {10, 258}, ":01100000000204000A0102DC\r\n"},
      {"other_function_has_no_count", 1, 4, 1, 5, {0}, ":01040000FB\r\n"},
      {"address_0_goes_out_as_ffff", 1, 3, 0, 1, {0}, ":0103FFFF0001FD\r\n"},
      {"negative_count_as_twos_complement", 1, 1, 1, -1, {0}, ":01010000FFFF00\r\n"},
      {"low_8_bits_of_the_unit", 0x1F7, 3, 1, 1, {0}, ":F7030000000105\r\n"},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    request_.clear();
    unitAddress = c.unit;
    std::vector<int16_t> data = c.data;
    data.resize(32);
    EXPECT_EQ(modNet(c.funcCode, c.address, c.count, data.data()), modTimeout);
    EXPECT_STREQ(modTxBuf, c.frame);
    EXPECT_EQ(request_, c.frame) << "the line carries exactly the frame";
  }
}

TEST_F(ModNet, a_write_of_more_than_27_registers_is_not_sent) {
  std::vector<int16_t> data(40, 7);
  for (int16_t count : {28, -1}) {
    request_.clear();
    EXPECT_EQ(modNet(16, 1, count, data.data()), modRequestTooLong);
    EXPECT_EQ(request_, "");
    EXPECT_STREQ(modTxBuf, "");
  }
  EXPECT_EQ(modNet(16, 1, 27, data.data()), modTimeout);
  EXPECT_EQ(std::string(modTxBuf).size(), 1 + 2 * (7 + 54 + 1) + 2u);
}

struct ReplyCase {
  const char* name;
  int16_t funcCode;
  int16_t count;
  std::string reply;
  int16_t result;
  const char* reason;
  std::vector<int16_t> data;  // expected first entries (others stay at the 0x5555 fill)
};

TEST_F(ModNet, replies) {
  const std::string longReply = zerosFrame(200);
  const std::string endless(600, '1');
  const ReplyCase cases[] = {
      {"register_1234", 3, 1, ":01030204D224\r\n", 0, "", {1234}},
      {"register_ffff_is_minus_one", 3, 1, lrcFrame("010302FFFF"), 0, "", {-1}},
      {"two_registers", 3, 2, lrcFrame("01030400010002"), 0, "", {1, 2}},
      {"coils_byte_05", 1, 3, ":01010105F8\r\n", 0, "", {5}},
      {"sixteen_coils_two_bytes", 1, 16, lrcFrame("010102A55A"), 0, "", {0xA5, 0x5A}},
      {"zero_points", 1, 0, lrcFrame("010100"), 0, "", {0x5555}},
      {"inputs", 2, 9, lrcFrame("0102020301"), 0, "", {3, 1}},
      // The writes go to address 1 (0000 on the wire) with the value 0x5555 (coil on: FF00).
      {"force_echo", 5, 1, lrcFrame("01050000FF00"), 0, "", {0x5555}},
      {"preset_echo", 6, 1, lrcFrame("010600005555"), 0, "", {0x5555}},
      {"multiple_echo", 16, 2, lrcFrame("011000000002"), 0, "", {0x5555}},
      {"force_echo_of_the_other_state",
       5,
       1,
       lrcFrame("010500000000"),
       modInvalidReply,
       "WRONG ECHO",
       {0x5555}},
      {"force_echo_of_another_coil",
       5,
       1,
       lrcFrame("01050004FF00"),
       modInvalidReply,
       "WRONG ECHO",
       {0x5555}},
      {"preset_echo_of_another_value",
       6,
       1,
       lrcFrame("010600005556"),
       modInvalidReply,
       "WRONG ECHO",
       {0x5555}},
      {"preset_echo_of_another_register",
       6,
       1,
       lrcFrame("010601005555"),
       modInvalidReply,
       "WRONG ECHO",
       {0x5555}},
      {"multiple_echo_of_another_count",
       16,
       2,
       lrcFrame("011000000003"),
       modInvalidReply,
       "WRONG ECHO",
       {0x5555}},
      {"multiple_echo_of_another_address",
       16,
       2,
       lrcFrame("011000010002"),
       modInvalidReply,
       "WRONG ECHO",
       {0x5555}},
      {"lower_case_digits", 3, 1, ":01030204d224\r\n", 0, "", {1234}},
      {"noise_before_the_colon", 3, 1, "\x1b[2J\r\n:0103:01030204D224\r\n", 0, "", {1234}},
      {"exception_2", 3, 1, ":0183027A\r\n", 2, "", {0x5555}},
      {"exception_above_8", 3, 1, lrcFrame("01830C"), 12, "", {0x5555}},
      {"exception_code_0", 3, 1, lrcFrame("018300"), modInvalidReply, "BAD FRAME", {0x5555}},
      {"exception_of_another_function",
       3,
       1,
       lrcFrame("018102"),
       modInvalidReply,
       "WRONG FUNCTION CODE",
       {0x5555}},
      {"bad_lrc", 3, 1, ":01030204D225\r\n", modInvalidReply, "BAD LRC", {0x5555}},
      {"other_slave",
       3,
       1,
       lrcFrame("02030204D2"),
       modInvalidReply,
       "WRONG SLAVE ADDRESS",
       {0x5555}},
      {"other_function",
       3,
       1,
       lrcFrame("01040204D2"),
       modInvalidReply,
       "WRONG FUNCTION CODE",
       {0x5555}},
      {"byte_count_too_big",
       3,
       1,
       lrcFrame("01030404D20001"),
       modInvalidReply,
       "WRONG LENGTH",
       {0x5555}},
      {"data_shorter_than_its_count",
       3,
       1,
       lrcFrame("01030204"),
       modInvalidReply,
       "WRONG LENGTH",
       {0x5555}},
      {"coil_reply_for_more_points",
       1,
       9,
       lrcFrame("01010105"),
       modInvalidReply,
       "WRONG LENGTH",
       {0x5555}},
      {"echo_too_short", 5, 1, lrcFrame("01050004FF"), modInvalidReply, "WRONG LENGTH", {0x5555}},
      {"exception_with_two_codes",
       3,
       1,
       lrcFrame("01830202"),
       modInvalidReply,
       "WRONG LENGTH",
       {0x5555}},
      {"negative_count_matches_nothing",
       3,
       -1,
       ":01030204D224\r\n",
       modInvalidReply,
       "WRONG LENGTH",
       {0x5555}},
      {"odd_digits", 3, 1, ":01030204D2241\r\n", modInvalidReply, "BAD FRAME", {0x5555}},
      {"not_hex", 3, 1, ":0103020GD224\r\n", modInvalidReply, "BAD FRAME", {0x5555}},
      {"too_short", 3, 1, ":0103\r\n", modInvalidReply, "BAD FRAME", {0x5555}},
      {"lf_without_cr", 3, 1, ":01030204D224\n", 0, "", {1234}},
      {"lf_without_cr_odd_digits",
       3,
       1,
       ":01030204D2241\n",
       modInvalidReply,
       "BAD FRAME",
       {0x5555}},
      {"lf_without_cr_bad_lrc", 3, 1, ":01030204D225\n", modInvalidReply, "BAD LRC", {0x5555}},
      {"cr_not_right_before_the_lf",
       3,
       1,
       ":01030204D224\rZ\n",
       modInvalidReply,
       "BAD FRAME",
       {0x5555}},
      {"nul_and_junk_after_the_cr",
       3,
       1,
       ":01030204D224\rZ\0junk\n"s,
       modInvalidReply,
       "BAD FRAME",
       {0x5555}},
      {"nul_inside_the_digits",
       3,
       1,
       ":0103\00204D224\r\n"s,
       modInvalidReply,
       "BAD FRAME",
       {0x5555}},
      {"longer_than_the_buffer", 3, 1, longReply, modInvalidReply, "BAD FRAME", {0x5555}},
      {"never_ends", 3, 1, ":" + endless, modInvalidReply, "BAD FRAME", {0x5555}},
      {"stops_before_its_lf", 3, 1, ":01030204", modTimeout, "", {0x5555}},
      {"no_reply", 3, 1, "", modTimeout, "", {0x5555}},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    replies_.clear();
    answerWith(c.reply);
    std::vector<int16_t> data(32, 0x5555);
    EXPECT_EQ(modNet(c.funcCode, 1, c.count, data.data()), c.result);
    EXPECT_STREQ(modReplyError, c.reason);
    for (std::size_t i = 0; i < c.data.size(); ++i) EXPECT_EQ(data[i], c.data[i]) << "entry " << i;
    EXPECT_EQ(data[31], 0x5555) << "nothing written past the entries the reply carries";
    EXPECT_LT(modRxLength, modBufSize);
    EXPECT_EQ(modRxBuf[modRxLength], '\0');
    if (c.result != modTimeout && c.reply.size() < 100) {
      const std::size_t colon = c.reply.rfind(':');
      EXPECT_EQ(std::string(modRxBuf, static_cast<std::size_t>(modRxLength)), c.reply.substr(colon))
          << "every character of the reply is kept from its last ':'";
    }
  }
}

TEST_F(ModNet, characters_waiting_before_the_request_are_dropped_and_so_is_the_lines_input) {
  line_->inject(":0103020001FB\r\n");
  machine_->step();
  ASSERT_GT(com.InStat(), 0);
  answerWith(":01030204D224\r\n");
  int16_t data[1] = {0};
  EXPECT_EQ(modNet(3, 1, 1, data), 0);
  EXPECT_EQ(data[0], 1234);
  EXPECT_EQ(line_->drops(), 1) << "the line is told once";
  answerWith(":01030204D224\r\n");
  EXPECT_EQ(modNet(3, 1, 1, data), 0);
  EXPECT_EQ(line_->drops(), 1) << "nothing stale, nothing told";
}

// Also across midnight, where the BIOS count returns to 0: the wait is counted on the clock.
TEST_F(ModNet, time_out_runs_20_to_21_ticks_after_the_request) {
  constexpr int64_t lastTick = platform::biosTicksPerDay - 1;
  for (const int64_t startTick : {int64_t{1000}, lastTick - 10, lastTick - 1, lastTick}) {
    SCOPED_TRACE(startTick);
    clock_.setTicks(startTick);
    const int64_t before = platform::nsToTicks(clock_.now());
    int16_t data[1] = {0};
    EXPECT_EQ(modNet(3, 1, 1, data), modTimeout);
    const int64_t waited = platform::nsToTicks(clock_.now()) - before;
    EXPECT_GE(waited, 20);
    EXPECT_LE(waited, 22);
  }
}

// The whole reply wait is bounded: in time, by the reply the request calls for and one longest
// frame of noise, 20 ticks a character ((15 + 513) * 20 = 10560 ticks for one register), and by
// 1026 characters from the request.
struct BoundCase {
  const char* name;
  Feed feed;
  int16_t result;
  const char* reason;
  int minTicks;  // the wait, in ticks from the call
  int maxTicks;
  bool readToTheEnd;  // every character fed was read: the wait was not cut short
};

TEST_F(ModNet, the_reply_wait_is_bounded_in_time_and_characters) {
  const std::string frame1234 = ":01030204D224\r\n";
  const std::string longest = zerosFrame(510);  // 513 characters
  constexpr int timeBound = 15 * 20 + 78;       // the reply's characters, then 4.3 s of noise room
  const BoundCase cases[] = {
      // A gap of 11 ticks is 0.6 s, 18 ticks 1.0 s: within the time-out, however long the reply
      // takes as a whole (15 * 18 ticks is 15 s).
      {"a_character_every_0_6_s", {frame1234, 11, 11, 1, false}, 0, "", 15 * 11, 15 * 11 + 2, true},
      {"a_character_every_1_0_s", {frame1234, 18, 18, 1, false}, 0, "", 15 * 18, 15 * 18 + 2, true},
      {"a_gap_of_1_2_s", {frame1234, 1, 22, 1, false}, modTimeout, "", 1 + 20, 1 + 23, false},
      {"colon_every_half_second",
       {":", 9, 9, 1, true},
       modInvalidReply,
       "BAD FRAME",
       timeBound,
       timeBound + 2,
       false},
      {"slow_noise_without_a_colon",
       {"x", 1, 19, 1, true},
       modInvalidReply,
       "BAD FRAME",
       timeBound,
       timeBound + 2,
       false},
      // Slow noise before the reply is no reply: the wait ends at its time bound.
      {"slow_noise_then_the_reply",
       {std::string(513, 'x') + frame1234, 0, 19, 1, true},
       modInvalidReply,
       "BAD FRAME",
       timeBound,
       timeBound + 2,
       false},
      {"fast_noise_then_the_reply",
       {std::string(500, 'x') + frame1234, 0, 0, 1, false},
       0,
       "",
       0,
       2,
       true},
      // 6 characters a tick is a little slower than 1200 baud (6.6): the longest frame, after
      // a first character just within the time-out, is read to its end. It does not fit
      // modRxBuf, so it is refused all the same.
      {"longest_frame_slower_than_1200_baud",
       {longest, 19, 1, 6, false},
       modInvalidReply,
       "BAD FRAME",
       19 + 85,
       19 + 88,
       true},
      {"a_colon_flood",
       {std::string(2000, ':'), 0, 1, 2000, false},
       modInvalidReply,
       "BAD FRAME",
       0,
       2,
       false},
      {"noise_then_the_reply_within_the_characters",
       {std::string(1026 - 15, 'x') + frame1234, 0, 1, 2000, false},
       0,
       "",
       0,
       2,
       true},
      {"noise_then_the_reply_past_the_characters",
       {std::string(1027 - 15, 'x') + frame1234, 0, 1, 2000, false},
       modInvalidReply,
       "BAD FRAME",
       0,
       2,
       false},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    feed_ = c.feed;
    int16_t data[1] = {0};
    const int32_t before = platform::biosTicks();
    EXPECT_EQ(modNet(3, 1, 1, data), c.result);
    const int32_t waited = platform::biosTicks() - before;
    EXPECT_STREQ(modReplyError, c.reason);
    EXPECT_GE(waited, c.minTicks);
    EXPECT_LE(waited, c.maxTicks);
    feed_.reset();
    machine_->step();
    if (c.readToTheEnd) {
      EXPECT_EQ(line_->waiting(), 0u);
      EXPECT_EQ(com.InStat(), 0);
    }
    drainLine();
    // After a failure the next request waits for a quiet line: give it one.
    platform::delay(1300);
  }
}

// A flood that refills the receive ring as fast as it is emptied: the drop of stale characters
// before the request is bounded, so the request still goes out (on a threaded machine, whose
// device thread fills the ring while the main line empties it).
TEST(ModNetFlood, a_flood_before_the_request_does_not_hold_it_back) {
  platform::Lines lines;
  auto owned = std::make_unique<platform::MemLine>();
  platform::MemLine& line = *owned;
  lines[0] = std::move(owned);
  platform::HostRunner machine(std::move(lines));
  platform::installBios(machine.machine());
  platform::installRunner(&machine);
  std::atomic<bool> sent{false};
  std::atomic<bool> stop{false};
  line.onSend([&sent](uint8_t byte) {
    if (byte == '\n') sent = true;
  });
  com.Init(COM1, static_cast<dataFmt>(_7BIT | _2STOP), _38400);
  std::thread flood([&] {
    const std::string noise(256, 'x');
    while (!sent && !stop) {
      if (line.waiting() < 4096)
        line.inject(noise);
      else
        std::this_thread::yield();
    }
  });
  line.inject(std::string(4096, 'x'));
  while (com.InStat() < comRingSize / 2) std::this_thread::yield();

  auto transaction = std::async(std::launch::async, [] {
    int16_t data[1] = {0};
    return modNet(3, 1, 1, data);
  });
  const bool ended = transaction.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the request never went out";
  stop = true;
  flood.join();
  EXPECT_TRUE(sent);
  transaction.get();
  com.Disable();
  machine.shutdown();
  platform::installRunner(nullptr);
}

TEST(ExceptionText, codes) {
  const struct {
    int16_t code;
    const char* text;
  } cases[] = {{1, "ILLEGAL FUNCTION"},
               {2, "ILLEGAL DATA ADDRESS"},
               {3, "ILLEGAL DATA VALUE"},
               {4, "SLAVE DEVICE FAILURE"},
               {5, "ACKNOWLEDGE"},
               {6, "SLAVE DEVICE BUSY"},
               {7, "NEGATIVE ACKNOWLEDGE"},
               {8, "MEMORY PARITY ERROR"},
               {9, "UNKNOWN EXCEPTION"},
               {10, "GATEWAY PATH UNAVAILABLE"},
               {11, "GATEWAY TARGET NO RESPONSE"},
               {255, "UNKNOWN EXCEPTION"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(exceptionText(c.code), c.text);
  }
}

}  // namespace

// A reply carries no transaction id: a reply 1.5 s late, after the time-out, must not be taken for
// the next request's. The next request to the unit waits for a quiet line, dropping the late one.
TEST_F(ModNet, a_late_reply_is_dropped_and_never_taken_for_the_next_request) {
  int16_t data[1] = {0};
  const int32_t start = platform::biosTicks();
  replyLateAt(start + 27, ":01030204D224\r\n");  // 1234, 1.5 s after the request
  EXPECT_EQ(modNet(3, 1, 1, data), modTimeout);
  answerWith(":01030204D422\r\n");  // 1236, the next request's own
  request_.clear();
  EXPECT_EQ(modNet(3, 1, 1, data), 0);
  EXPECT_EQ(data[0], 1236);
  EXPECT_EQ(request_, ":010300000001FB\r\n");
  // The request left after the late reply, within a time-out of guard after the first's end.
  EXPECT_GT(platform::biosTicks() - start, 27);
  EXPECT_LE(platform::biosTicks() - start, 21 + 21 + 2);
}

// Quiet since the failure for a time-out already: the next request leaves at once.
TEST_F(ModNet, no_guard_once_the_line_was_quiet_for_a_time_out) {
  int16_t data[1] = {0};
  EXPECT_EQ(modNet(3, 1, 1, data), modTimeout);
  platform::delay(1300);
  answerWith(":01030204D224\r\n");
  const int32_t before = platform::biosTicks();
  EXPECT_EQ(modNet(3, 1, 1, data), 0);
  EXPECT_LE(platform::biosTicks() - before, 1);
}
