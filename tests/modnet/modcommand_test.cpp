// modCommand, the command mode's transaction, against the scripted slave of scripted_slave.h:
// every function at its limit with every kind of reply, the limits themselves, frames of the
// longest length, broadcasts, and the time-out on the fine clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "modbus/modnet.h"
#include "tests/modnet/scripted_slave.h"

namespace {

using scripted::Feed;
using scripted::lrcFrame;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t unit = 7;
constexpr uint16_t address = 0x0120;

std::string hexOf(const Bytes& bytes) {
  std::string text;
  char digits[3];
  for (const uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", b);
    text += digits;
  }
  return text;
}

void putWord(Bytes& bytes, unsigned v) {
  bytes.push_back(static_cast<uint8_t>(v >> 8));
  bytes.push_back(static_cast<uint8_t>(v));
}

bool readsBits(uint8_t function) {
  return function == 1 || function == 2;
}
bool writes(uint8_t function) {
  return function == 5 || function == 6 || function == 15 || function == 16;
}

// The values of a case: registers of a pattern, bits alternating in runs.
std::vector<uint16_t> valuesFor(uint8_t function, uint16_t count) {
  std::vector<uint16_t> values(count);
  const bool bits = readsBits(function) || function == 5 || function == 15;
  for (uint16_t i = 0; i < count; ++i)
    values[i] =
        bits ? static_cast<uint16_t>((i * 7 / 3) % 2) : static_cast<uint16_t>(0x1000 + i * 257);
  return values;
}

Bytes packedBits(const std::vector<uint16_t>& bits) {
  Bytes packed((bits.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < bits.size(); ++i)
    if (bits[i] != 0) packed[i / 8] = static_cast<uint8_t>(packed[i / 8] | 1 << i % 8);
  return packed;
}

// The request message as the protocol has it, without the LRC.
Bytes requestMessage(uint8_t function, uint16_t count, const std::vector<uint16_t>& values) {
  Bytes m{unit, function};
  putWord(m, address);
  switch (function) {
    case 5:
      putWord(m, values[0] != 0 ? 0xFF00 : 0);
      break;
    case 6:
      putWord(m, values[0]);
      break;
    case 15: {
      putWord(m, count);
      const Bytes packed = packedBits(values);
      m.push_back(static_cast<uint8_t>(packed.size()));
      m.insert(m.end(), packed.begin(), packed.end());
      break;
    }
    case 16:
      putWord(m, count);
      m.push_back(static_cast<uint8_t>(2 * count));
      for (const uint16_t v : values) putWord(m, v);
      break;
    default:
      putWord(m, count);
      break;
  }
  return m;
}

// The good normal reply's message: the data read, or the echo of a write.
Bytes goodReply(uint8_t function, const Bytes& request, const std::vector<uint16_t>& values) {
  if (writes(function)) return Bytes(request.begin(), request.begin() + 6);
  Bytes m{unit, function};
  Bytes data;
  if (readsBits(function)) {
    data = packedBits(values);
  } else {
    for (const uint16_t v : values) putWord(data, v);
  }
  m.push_back(static_cast<uint8_t>(data.size()));
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

enum class Outcome { good, lfOnly, exception, timeout, badLrc, wrongLength, wrongEcho };

struct OutcomeRule {
  Outcome outcome;
  const char* name;
  int16_t result;
  const char* reason;
};

constexpr OutcomeRule outcomes[] = {
    {Outcome::good, "good", 0, ""},
    {Outcome::lfOnly, "lf_only", 0, ""},
    {Outcome::exception, "exception", 3, ""},
    {Outcome::timeout, "timeout", modTimeout, ""},
    {Outcome::badLrc, "bad_lrc", modInvalidReply, "BAD LRC"},
    {Outcome::wrongLength, "wrong_length", modInvalidReply, "WRONG LENGTH"},
    {Outcome::wrongEcho, "wrong_echo", modInvalidReply, "WRONG ECHO"},
};

std::string replyText(Outcome outcome, uint8_t function, Bytes reply) {
  switch (outcome) {
    case Outcome::good:
      return lrcFrame(hexOf(reply));
    case Outcome::lfOnly: {
      std::string text = lrcFrame(hexOf(reply));
      text.erase(text.size() - 2, 1);
      return text;
    }
    case Outcome::exception:
      return lrcFrame(hexOf({unit, static_cast<uint8_t>(function | 0x80), 3}));
    case Outcome::timeout:
      return "";
    case Outcome::badLrc: {
      std::string text = lrcFrame(hexOf(reply));
      char& last = text[text.size() - 3];
      last = last == '0' ? '1' : '0';
      return text;
    }
    case Outcome::wrongLength:
      reply.pop_back();
      return lrcFrame(hexOf(reply));
    case Outcome::wrongEcho:
      reply[3] = static_cast<uint8_t>(reply[3] + 1);  // the echoed address
      return lrcFrame(hexOf(reply));
  }
  return "";
}

class ModCommandTest : public scripted::ModNet {
 protected:
  // A command of the case's function and count on the values (writes) or results (reads).
  ModCommand commandFor(uint8_t function, uint16_t count, std::vector<uint16_t>& values,
                        std::vector<uint16_t>& results) {
    ModCommand command;
    command.unit = unit;
    command.function = function;
    command.address = address;
    command.count = count;
    command.values = values.data();
    results.assign(static_cast<std::size_t>(count) + 1, 0xA5A5);
    command.results = results.data();
    return command;
  }
  std::string received() const { return {modCmdRxBuf, static_cast<std::size_t>(modCmdRxLength)}; }
};

TEST_F(ModCommandTest, every_function_at_its_limit_with_every_kind_of_reply) {
  const struct {
    uint8_t function;
    uint16_t count;
  } requests[] = {{1, 2000}, {1, 11}, {2, 2000},  {3, 125}, {3, 1},   {4, 125},
                  {5, 1},    {6, 1},  {15, 1968}, {15, 9},  {16, 123}};
  for (const auto& r : requests) {
    for (const OutcomeRule& o : outcomes) {
      if (o.outcome == Outcome::wrongEcho && !writes(r.function)) continue;
      SCOPED_TRACE("function " + std::to_string(r.function) + " count " + std::to_string(r.count) +
                   " " + o.name);
      std::vector<uint16_t> values = valuesFor(r.function, r.count);
      std::vector<uint16_t> results;
      const ModCommand command = commandFor(r.function, r.count, values, results);
      const Bytes request = requestMessage(r.function, r.count, values);
      const std::string reply =
          replyText(o.outcome, r.function, goodReply(r.function, request, values));
      request_.clear();
      replies_.clear();
      answerWith(reply);

      EXPECT_EQ(modCommand(command), o.result);
      EXPECT_STREQ(modReplyError, o.reason);
      const std::string frame = lrcFrame(hexOf(request));
      EXPECT_EQ(request_, frame);
      EXPECT_STREQ(modCmdTxBuf, frame.c_str());
      EXPECT_LE(frame.size(), static_cast<std::size_t>(modFrameMax));
      if (o.outcome != Outcome::timeout) {
        EXPECT_EQ(received(), reply);
        EXPECT_GE(modCmdResponseUs, 0);
      } else {
        EXPECT_EQ(modCmdResponseUs, -1);
      }
      const bool decoded = o.result == 0 && !writes(r.function);
      for (uint16_t i = 0; i < r.count; ++i)
        if (results[i] != (decoded ? values[i] : 0xA5A5)) {
          ADD_FAILURE() << "result " << i << " is " << results[i];
          break;
        }
      EXPECT_EQ(results[r.count], 0xA5A5) << "nothing written past the count";
      drainLine();
    }
  }
}

TEST_F(ModCommandTest, a_request_past_the_limits_is_not_sent) {
  std::vector<uint16_t> values(2100, 1);
  std::vector<uint16_t> results(2100, 0);
  const struct {
    const char* name;
    uint8_t unit;
    uint8_t function;
    uint16_t count;
    bool withValues;
    bool withResults;
  } cases[] = {
      {"coils_2001", 1, 1, 2001, true, true},
      {"inputs_2001", 1, 2, 2001, true, true},
      {"holding_126", 1, 3, 126, true, true},
      {"input_registers_126", 1, 4, 126, true, true},
      {"single_coil_2", 1, 5, 2, true, true},
      {"single_register_2", 1, 6, 2, true, true},
      {"coils_1969", 1, 15, 1969, true, true},
      {"registers_124", 1, 16, 124, true, true},
      {"read_of_none", 1, 3, 0, true, true},
      {"write_of_none", 1, 16, 0, true, true},
      {"another_function", 1, 7, 1, true, true},
      {"broadcast_read", 0, 3, 1, true, true},
      {"write_without_values", 1, 6, 1, false, true},
      {"read_without_room", 1, 3, 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    request_.clear();
    ModCommand command;
    command.unit = c.unit;
    command.function = c.function;
    command.count = c.count;
    command.values = c.withValues ? values.data() : nullptr;
    command.results = c.withResults ? results.data() : nullptr;
    EXPECT_EQ(modCommand(command), modRequestTooLong);
    EXPECT_EQ(request_, "");
    EXPECT_STREQ(modCmdTxBuf, "");
    EXPECT_EQ(modCmdRxLength, 0);
  }
}

// A reply of 513 characters, the longest frame, is collected whole and judged on its contents;
// one character more is no frame at all.
TEST_F(ModCommandTest, frames_of_the_longest_length) {
  std::vector<uint16_t> values;
  std::vector<uint16_t> results;
  const ModCommand command = commandFor(3, 125, values, results);
  Bytes longest(254, 0x11);  // with the LRC: 255 bytes, 510 digits
  longest[0] = unit;
  longest[1] = 3;
  longest[2] = 252;
  const std::string frame513 = lrcFrame(hexOf(longest));
  ASSERT_EQ(frame513.size(), 513u);
  const std::string frame514 = ":0" + frame513.substr(1);
  const struct {
    const char* name;
    std::string reply;
    const char* reason;
    std::size_t kept;
  } cases[] = {
      {"513_characters", frame513, "WRONG LENGTH", 513},
      {"514_characters", frame514, "BAD FRAME", 513},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answerWith(c.reply);
    EXPECT_EQ(modCommand(command), modInvalidReply);
    EXPECT_STREQ(modReplyError, c.reason);
    EXPECT_EQ(static_cast<std::size_t>(modCmdRxLength), c.kept);
    EXPECT_EQ(received(), c.reply.substr(0, c.kept));
    EXPECT_EQ(modCmdRxBuf[modCmdRxLength], '\0');
    drainLine();
  }
}

// Any other function goes out with its bytes as they are; its reply, of any length, is checked
// for its frame, LRC, slave and function, and handed back as it came (an exception reply too).
TEST_F(ModCommandTest, another_function_is_carried_as_it_is) {
  const Bytes diagnostic{0x00, 0x00, 0x12, 0x34};  // function 8, return query data
  Bytes longest(modMaxRawBytes, 0x5A);
  const struct {
    const char* name;
    uint8_t function;
    Bytes data;
    std::string reply;
    int16_t result;
    Bytes handedBack;
  } cases[] = {
      {"echoed",
       8,
       diagnostic,
       lrcFrame("07080000"
                "1234"),
       0,
       {unit, 8, 0, 0, 0x12, 0x34}},
      {"no_data_any_length",
       17,
       {},
       lrcFrame("0711"
                "03"
                "AABBCC"),
       0,
       {unit, 17, 3, 0xAA, 0xBB, 0xCC}},
      {"exception", 43, {0x0E, 0x01, 0x00}, lrcFrame("07AB01"), 1, {unit, 0xAB, 1}},
      {"longest", 0x41, longest, lrcFrame("0741"), 0, {unit, 0x41}},
      {"wrong_function",
       8,
       diagnostic,
       lrcFrame("0709"
                "0000"),
       modInvalidReply,
       {}},
      {"silent", 8, diagnostic, "", modTimeout, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    request_.clear();
    replies_.clear();
    answerWith(c.reply);
    ModCommand command;
    command.unit = unit;
    command.function = c.function;
    command.count = static_cast<uint16_t>(c.data.size());
    const uint8_t none = 0;  // a function with no data still names its bytes
    command.data = c.data.empty() ? &none : c.data.data();
    EXPECT_EQ(modCommand(command), c.result);
    Bytes message{unit, c.function};
    for (const uint8_t b : c.data) message.push_back(b);
    EXPECT_EQ(request_, lrcFrame(hexOf(message)));
    EXPECT_EQ(Bytes(modCmdReply, modCmdReply + modCmdReplyLength), c.handedBack);
    drainLine();
  }
  ModCommand tooLong;
  tooLong.function = 8;
  tooLong.count = modMaxRawBytes + 1;
  longest.push_back(0);
  tooLong.data = longest.data();
  EXPECT_EQ(modCommand(tooLong), modRequestTooLong);
}

TEST_F(ModCommandTest, a_broadcast_write_is_sent_and_nothing_awaited) {
  std::vector<uint16_t> values = {0x1234, 0x5678};
  std::vector<uint16_t> results;
  ModCommand command = commandFor(16, 2, values, results);
  command.unit = 0;
  const int32_t before = platform::biosTicks();
  EXPECT_EQ(modCommand(command), 0);
  EXPECT_LE(platform::biosTicks() - before, 1) << "no reply awaited";
  EXPECT_EQ(request_, lrcFrame("0010012000020412345678"));
  EXPECT_EQ(modCmdResponseUs, -1);
}

// The frame has left the line before a broadcast returns: 27 characters of 7N2 (10 bits) at 1200
// baud take 225 ms, four BIOS ticks, however soon the UART had handed them over.
TEST_F(ModCommandTest, a_broadcast_returns_once_its_frame_has_left_the_line) {
  com.Init(COM1, static_cast<dataFmt>(_7BIT | _2STOP), _1200);
  EXPECT_EQ(com.CharacterUs(), 8334);
  std::vector<uint16_t> values = {0x1234, 0x5678};
  std::vector<uint16_t> results;
  ModCommand command = commandFor(16, 2, values, results);
  command.unit = 0;
  const int32_t before = platform::biosTicks();
  EXPECT_EQ(modCommand(command), 0);
  EXPECT_GE(platform::biosTicks() - before, 4);
  EXPECT_LE(platform::biosTicks() - before, 6);
}

// The time-out in milliseconds, on a clock that reads whole BIOS ticks (54.9 ms), as the emulated
// interval timer gives it: the wait adds the clock's resolution, so that it never ends early, and
// ends within two ticks after its time.
// The same from just before midnight, where the fine clock returns to 0.
TEST_F(ModCommandTest, the_time_out_never_ends_early_and_at_most_two_ticks_late) {
  std::vector<uint16_t> values;
  std::vector<uint16_t> results;
  ModCommand command = commandFor(3, 1, values, results);
  constexpr int64_t lastTick = platform::biosTicksPerDay - 1;
  for (const int64_t startTick : {int64_t{1000}, lastTick - 3, lastTick}) {
    for (const int32_t timeoutMs : {50, 100, 500, 1000, 3000}) {
      SCOPED_TRACE(testing::Message() << startTick << " " << timeoutMs);
      command.timeoutMs = timeoutMs;
      clock_.setTicks(startTick);
      modForgetFailures();  // the clock was set back: no guard after the last case's time-out
      const int64_t before = clock_.now();
      EXPECT_EQ(modCommand(command), modTimeout);
      const double waitedMs = static_cast<double>(clock_.now() - before) / 1e6;
      EXPECT_GE(waitedMs, timeoutMs);
      EXPECT_LE(waitedMs, timeoutMs + 110.0);
    }
  }
}

// Noise that never ends and never pauses for a time-out: the whole wait's bound ends it, the
// reply's 15 characters at 1 s each and 4.275 s of noise room (19.3 s, 351 ticks), before the
// 1,026 characters' bound (2 a tick).
TEST_F(ModCommandTest, an_endless_stream_ends_at_the_whole_wait_bound) {
  std::vector<uint16_t> values;
  std::vector<uint16_t> results;
  ModCommand command = commandFor(3, 1, values, results);
  command.timeoutMs = 1000;
  feed_ = scripted::Feed{"xy", 1, 1, 2, true};
  const int64_t before = clock_.now();
  EXPECT_EQ(modCommand(command), modInvalidReply);
  const double waitedMs = static_cast<double>(clock_.now() - before) / 1e6;
  EXPECT_GE(waitedMs, 19275.0);
  EXPECT_LE(waitedMs, 19275.0 + 2 * 54.93);
  feed_.reset();
  drainLine();
}

// Gaps between characters, and the first character's delay, measured against a 1000 ms time-out
// (18.2 ticks): 18 ticks are 989 ms, 22 ticks 1208 ms.
TEST_F(ModCommandTest, each_character_keeps_within_the_time_out) {
  const std::string reply = lrcFrame("070302ABCD");
  const struct {
    const char* name;
    Feed feed;
    int16_t result;
  } cases[] = {
      {"first_after_989_ms_then_989_ms_apart", {reply, 18, 18, 1, false}, 0},
      {"a_gap_of_1208_ms", {reply, 1, 22, 1, false}, modTimeout},
      {"first_after_1208_ms", {reply, 22, 1, 20, false}, modTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint16_t> values;
    std::vector<uint16_t> results;
    const ModCommand command = commandFor(3, 1, values, results);
    feed_ = c.feed;
    EXPECT_EQ(modCommand(command), c.result);
    if (c.result == 0) {
      EXPECT_EQ(results[0], 0xABCD);
    }
    feed_.reset();
    drainLine();
  }
}

TEST_F(ModCommandTest, the_response_time_runs_from_the_request_to_the_reply_lf) {
  std::vector<uint16_t> values;
  std::vector<uint16_t> results;
  const ModCommand command = commandFor(4, 1, values, results);
  feed_ = Feed{lrcFrame("07040200FF"), 5, 1, 100, false};
  EXPECT_EQ(modCommand(command), 0);
  EXPECT_EQ(results[0], 0x00FF);
  EXPECT_GE(modCmdResponseUs, 4 * 54925);
  EXPECT_LE(modCmdResponseUs, 6 * 54926);
}

// modNet keeps its own buffers: a command leaves them as they were.
TEST_F(ModCommandTest, leaves_modnets_buffers_alone) {
  answerWith(":01030204D224\r\n");
  int16_t data[1] = {0};
  ASSERT_EQ(modNet(3, 1, 1, data), 0);
  std::vector<uint16_t> values;
  std::vector<uint16_t> results;
  answerWith(lrcFrame("070302ABCD"));
  EXPECT_EQ(modCommand(commandFor(3, 1, values, results)), 0);
  EXPECT_STREQ(modTxBuf, ":010300000001FB\r\n");
  EXPECT_STREQ(modRxBuf, ":01030204D224\r\n");
}

}  // namespace

// A late reply names its unit: in another unit's reply wait it is dropped and told, and that
// unit's own reply is taken; no guard holds the request to the other unit back.
TEST_F(ModCommandTest, a_late_reply_of_another_unit_is_dropped_and_told) {
  std::vector<uint16_t> values;
  std::vector<uint16_t> results;
  ModCommand first = commandFor(3, 1, values, results);
  first.unit = 1;
  first.timeoutMs = 100;
  EXPECT_EQ(modCommand(first), modTimeout);
  ModCommand second = first;
  second.unit = 2;
  second.timeoutMs = 1000;
  // Unit 1's reply comes while unit 2 is asked; unit 2 answers a little later.
  replyLateAt(platform::biosTicks() + 2, lrcFrame("01030204D2"));
  replyLateAt(platform::biosTicks() + 4, lrcFrame("02030204D4"));
  const int32_t before = platform::biosTicks();
  EXPECT_EQ(modCommand(second), 0);
  EXPECT_EQ(results[0], 1236);
  EXPECT_EQ(modCmdLateUnit, 1);
  EXPECT_GE(modCmdLateUs, 100'000);
  EXPECT_LE(platform::biosTicks() - before, 6) << "no guard for another unit";
}

// A guard longer than the time-out (as detect asks, to hear a slow device): the next request to
// the unit waits for that much quiet, and tells what it dropped meanwhile.
TEST_F(ModCommandTest, the_guard_tells_the_characters_it_dropped) {
  std::vector<uint16_t> values;
  std::vector<uint16_t> results;
  ModCommand command = commandFor(3, 1, values, results);
  command.unit = 1;
  command.timeoutMs = 100;
  command.guardMs = 1000;
  EXPECT_EQ(modCommand(command), modTimeout);
  replyLateAt(platform::biosTicks() + 8, lrcFrame("01030204D2"));  // about 0.5 s after
  answerWith(lrcFrame("01030204D4"));
  const int32_t before = platform::biosTicks();
  EXPECT_EQ(modCommand(command), 0);
  EXPECT_EQ(results[0], 1236);
  EXPECT_EQ(modCmdGuardDropped, 15) << "the late reply, ':' to LF";
  // It waited past the late reply, and no longer than the guard once more.
  EXPECT_GT(platform::biosTicks() - before, 8);
  EXPECT_LE(platform::biosTicks() - before, 18 + 2);
}

// After the last probe of a scan: listening, sending nothing, hears the late replies of the units
// that timed out, and only theirs, until the line is quiet.
TEST_F(ModCommandTest, listening_hears_the_late_replies_of_the_units_that_failed) {
  std::vector<uint16_t> values;
  std::vector<uint16_t> results;
  ModCommand command = commandFor(3, 1, values, results);
  command.timeoutMs = 60;
  for (const uint8_t u : {3, 4}) {
    command.unit = u;
    EXPECT_EQ(modCommand(command), modTimeout);
  }
  replyLateAt(platform::biosTicks() + 3, lrcFrame("03030204D2"));
  replyLateAt(platform::biosTicks() + 5, lrcFrame("05030204D2"));  // unit 5 was never asked
  replyLateAt(platform::biosTicks() + 7, lrcFrame("04830204D2").replace(5, 2, "XY"));  // bad
  std::vector<std::pair<int, int32_t>> heard;
  const auto tell = [](uint8_t unit, int32_t us, void* context) {
    static_cast<std::vector<std::pair<int, int32_t>>*>(context)->emplace_back(unit, us);
  };
  EXPECT_EQ(modCmdListen(200, tell, &heard), 1);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].first, 3);
  EXPECT_GT(heard[0].second, 60'000);
}

// A line that echoes what is sent, with no slave behind it: a read's "reply" is its request.
TEST_F(ModCommandTest, an_echo_of_the_request_is_told_apart) {
  std::vector<uint16_t> values = {0x1234, 0x5678};
  std::vector<uint16_t> results;
  for (const uint8_t function : {3, 16}) {
    SCOPED_TRACE(static_cast<int>(function));
    ModCommand command = commandFor(function, function == 3 ? 1 : 2, values, results);
    command.unit = static_cast<uint8_t>(20 + function);  // its own unit: no guard after a refusal
    line_->onSend([this](uint8_t byte) { line_->inject(std::string(1, static_cast<char>(byte))); });
    EXPECT_EQ(modCommand(command), modInvalidReply);
    EXPECT_TRUE(modCmdEchoed);
  }
}

TEST_F(ModCommandTest, a_reply_refused_for_another_reason_is_no_echo) {
  std::vector<uint16_t> values;
  std::vector<uint16_t> results;
  ModCommand command = commandFor(3, 1, values, results);
  answerWith(":070302123400\r\n");  // a bad LRC
  EXPECT_EQ(modCommand(command), modInvalidReply);
  EXPECT_FALSE(modCmdEchoed);
}
