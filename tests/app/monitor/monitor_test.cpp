// The monitor's decoder as a table of literal traffic: framing and its checks, requests paired
// with their replies, the unanswered, and the statistics per unit.
#include "app/monitor/monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/platform/host/capture/asciiframe.h"

namespace monitor {
namespace {

using testing_frames::asciiFrame;

constexpr int64_t ms = 1'000'000;
constexpr int64_t charNs = ms;  // about 9600 baud

// A record, with copies of what it only points at.
struct Seen {
  RecordKind kind;
  uint64_t frameNumber;
  int64_t startNs, endNs, largestGapNs;
  std::string chars;
  FrameCheck check;
  Role role;
  uint8_t unit, function;
  std::vector<uint8_t> data;
  uint8_t exceptionCode;
  uint64_t requestNumber;
  int64_t responseNs;
  NoReplyCause noReplyCause;
};

class Line {
 public:
  Decoder decoder{[this](const Record& r) {
    seen.push_back({r.kind, r.frameNumber, r.startNs, r.endNs, r.largestGapNs, std::string(r.chars),
                    r.check, r.role, r.unit, r.function,
                    std::vector<uint8_t>(r.data.begin(), r.data.end()), r.exceptionCode,
                    r.requestNumber, r.responseNs, r.noReplyCause});
  }};
  std::vector<Seen> seen;
  int64_t now = 1'000 * ms;

  // The characters one after the other, `gapNs` apart, the first `afterNs` after the last.
  void chars(std::string_view text, int64_t afterNs = 3 * ms, int64_t gapNs = charNs) {
    now += afterNs;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (i > 0) now += gapNs;
      decoder.feed(static_cast<uint8_t>(text[i]), now);
    }
  }
  void frame(std::string_view hex, int64_t afterNs = 3 * ms) { chars(asciiFrame(hex), afterNs); }
};

struct Pair {
  const char* name;
  const char* request;
  const char* reply;
};
constexpr Pair pairs[] = {
    {"read_coils", "010100130013", "010103CD6B05"},
    {"read_discrete_inputs", "010200C40016", "010203ACDB35"},
    {"read_holding_registers", "0103006B0003", "010306022B00000064"},
    {"read_input_registers", "110400080001", "110402000A"},
    {"force_coil", "010500ACFF00", "010500ACFF00"},
    {"write_register", "010600010003", "010600010003"},
    {"force_coils", "010F0013000A02CD01", "010F0013000A"},
    {"write_registers", "01100001000204000A0102", "011000010002"},
    {"exception", "010300000002", "018302"},
    {"other_function", "0111", "011103AB0102"},  // report slave id: taken as it is
};

TEST(MonitorDecoder, request_and_reply_of_each_function_pair) {
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(pair.name);
    Line line;
    line.frame(pair.request);
    const int64_t requestEnd = line.now;
    line.frame(pair.reply, 7 * ms);
    ASSERT_EQ(line.seen.size(), 2u);
    const Seen& request = line.seen[0];
    const Seen& reply = line.seen[1];
    EXPECT_EQ(request.check, FrameCheck::good);
    EXPECT_EQ(request.role, Role::request);
    EXPECT_EQ(request.unit, std::stoi(std::string(pair.request, 2), nullptr, 16));
    EXPECT_EQ(reply.check, FrameCheck::good);
    const bool exception = std::string_view(pair.name) == "exception";
    EXPECT_EQ(reply.role, exception ? Role::exception : Role::reply);
    EXPECT_EQ(reply.requestNumber, request.frameNumber);
    EXPECT_EQ(reply.responseNs, 7 * ms);
    EXPECT_EQ(reply.startNs, requestEnd + 7 * ms);
    const UnitStats& stats = line.decoder.unit(request.unit);
    EXPECT_EQ(stats.requests, 1u);
    EXPECT_EQ(exception ? stats.exceptions : stats.replies, 1u);
  }
}

TEST(MonitorDecoder, frame_carries_its_times_data_and_largest_gap) {
  Line line;
  line.chars(":0103", 0);
  line.chars("000A0002F0\r\n", 40 * ms);
  ASSERT_EQ(line.seen.size(), 1u);
  const Seen& frame = line.seen[0];
  EXPECT_EQ(frame.check, FrameCheck::good);
  EXPECT_EQ(frame.chars, asciiFrame("0103000A0002"));
  EXPECT_EQ(frame.endNs - frame.startNs, 4 * charNs + 40 * ms + 11 * charNs);
  EXPECT_EQ(frame.largestGapNs, 40 * ms);
  EXPECT_EQ(frame.function, 3);
  EXPECT_EQ(frame.data, (std::vector<uint8_t>{0x00, 0x0A, 0x00, 0x02}));
}

TEST(MonitorDecoder, exception_codes_have_their_texts) {
  const std::pair<uint8_t, std::string_view> texts[] = {
      {1, "ILLEGAL FUNCTION"},
      {2, "ILLEGAL DATA ADDRESS"},
      {3, "ILLEGAL DATA VALUE"},
      {4, "SLAVE DEVICE FAILURE"},
      {5, "ACKNOWLEDGE"},
      {6, "SLAVE DEVICE BUSY"},
      {7, "NEGATIVE ACKNOWLEDGE"},
      {8, "MEMORY PARITY ERROR"},
      {10, "GATEWAY PATH UNAVAILABLE"},
      {11, "GATEWAY TARGET NO RESPONSE"},
      {9, "UNKNOWN EXCEPTION"},
      {12, "UNKNOWN EXCEPTION"},
  };
  for (const auto& [code, text] : texts) EXPECT_EQ(exceptionText(code), text) << int(code);
  Line line;
  line.frame("010600010003");
  line.frame("01860B");
  ASSERT_EQ(line.seen.size(), 2u);
  EXPECT_EQ(line.seen[1].role, Role::exception);
  EXPECT_EQ(line.seen[1].function, 0x86);
  EXPECT_EQ(line.seen[1].exceptionCode, 11);
}

TEST(MonitorDecoder, frames_that_fail_their_check_say_why_and_count_for_their_unit) {
  std::string badLrc = asciiFrame("0703000A0002");
  badLrc[13] = badLrc[13] == '0' ? '1' : '0';
  struct Case {
    std::string chars;
    FrameCheck check;
  };
  const Case cases[] = {
      {badLrc, FrameCheck::badLrc},
      {":0703000A0002EA\n", FrameCheck::noCr},
      {":0703000A0002E\r\n", FrameCheck::oddLength},
      {":07030G0A0002E2\r\n", FrameCheck::badHex},
      {":07F9\r\n", FrameCheck::tooShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chars.substr(0, 40));
    Line line;
    line.chars(c.chars);
    ASSERT_EQ(line.seen.size(), 1u);
    EXPECT_EQ(line.seen[0].check, c.check);
    EXPECT_EQ(line.seen[0].role, Role::none);
    EXPECT_EQ(line.seen[0].chars, c.chars);
    EXPECT_EQ(line.decoder.unit(7).errors, 1u);
    EXPECT_EQ(line.decoder.unit(7).requests, 0u);
  }
}

// A frame without end, and endless noise, are reported every frameLimit characters.
TEST(MonitorDecoder, overlong_frame_and_endless_noise_are_cut_at_the_limit) {
  Line line;
  const std::string endless = ":07" + std::string(3 * Decoder::frameLimit, '0');
  line.chars(endless);
  ASSERT_EQ(line.seen.size(), 3u);
  EXPECT_EQ(line.seen[0].check, FrameCheck::overlong);
  EXPECT_EQ(line.seen[0].chars, endless.substr(0, Decoder::frameLimit));
  EXPECT_EQ(line.decoder.unit(7).errors, 1u);
  EXPECT_EQ(line.seen[1].check, FrameCheck::noise);
  EXPECT_EQ(line.seen[1].chars.size(), Decoder::frameLimit);
  EXPECT_EQ(line.seen[2].check, FrameCheck::noise);
  line.frame("0703000A0001", 0);
  ASSERT_EQ(line.seen.size(), 5u);
  EXPECT_EQ(line.seen[3].check, FrameCheck::noise);
  EXPECT_EQ(line.seen[3].chars.size(), endless.size() - 3 * Decoder::frameLimit);
  EXPECT_EQ(line.seen[4].role, Role::request);
}

TEST(MonitorDecoder, silence_over_a_second_inside_a_frame_ends_it) {
  Line line;
  line.chars(":0103000A");
  line.chars("0002F0\r\n", 1'001 * ms);  // the rest, after the silence, is noise
  line.frame("0103000A0002");
  ASSERT_EQ(line.seen.size(), 3u);
  EXPECT_EQ(line.seen[0].check, FrameCheck::interrupted);
  EXPECT_EQ(line.seen[0].chars, ":0103000A");
  EXPECT_EQ(line.seen[1].check, FrameCheck::noise);
  EXPECT_EQ(line.seen[1].chars, "0002F0\r\n");
  EXPECT_EQ(line.seen[2].check, FrameCheck::good);
}

TEST(MonitorDecoder, silence_is_noticed_by_tick_without_another_character) {
  Line line;
  line.chars(":0103");
  line.decoder.tick(line.now + 999 * ms);
  EXPECT_TRUE(line.seen.empty());
  line.decoder.tick(line.now + 1'001 * ms);
  ASSERT_EQ(line.seen.size(), 1u);
  EXPECT_EQ(line.seen[0].check, FrameCheck::interrupted);
}

TEST(MonitorDecoder, colon_restarts_a_frame) {
  Line line;
  line.chars(":0103");
  line.frame("0103000A0002", charNs);
  ASSERT_EQ(line.seen.size(), 2u);
  EXPECT_EQ(line.seen[0].check, FrameCheck::restarted);
  EXPECT_EQ(line.seen[0].chars, ":0103");
  EXPECT_EQ(line.seen[1].check, FrameCheck::good);
  EXPECT_EQ(line.seen[1].role, Role::request);
}

TEST(MonitorDecoder, noise_between_request_and_reply_leaves_the_pair_intact) {
  Line line;
  line.frame("0103000A0001");
  line.chars(std::string("\x00\xFF\r\n", 4));
  line.frame("010302002A");
  ASSERT_EQ(line.seen.size(), 3u);
  EXPECT_EQ(line.seen[1].check, FrameCheck::noise);
  EXPECT_EQ(line.seen[1].chars, std::string("\x00\xFF\r\n", 4));
  EXPECT_EQ(line.seen[2].role, Role::reply);
  EXPECT_EQ(line.decoder.unaddressedErrors(), 1u);
}

TEST(MonitorDecoder, request_without_reply_is_reported_when_the_next_comes) {
  Line line;
  line.frame("0103000A0001");
  line.frame("0203000A0001", 200 * ms);
  ASSERT_EQ(line.seen.size(), 3u);
  EXPECT_EQ(line.seen[1].kind, RecordKind::noReply);
  EXPECT_EQ(line.seen[1].noReplyCause, NoReplyCause::nextRequest);
  EXPECT_EQ(line.seen[1].frameNumber, 1u);
  EXPECT_EQ(line.seen[1].unit, 1);
  EXPECT_EQ(line.seen[2].role, Role::request);
  EXPECT_EQ(line.decoder.unit(1).noReply, 1u);
}

// A write-register frame that is not the echo has a request's shape: it is the next request.
TEST(MonitorDecoder, write_that_is_not_the_echo_is_the_next_request) {
  Line line;
  line.frame("010600010003");
  line.frame("010600010004");
  ASSERT_EQ(line.seen.size(), 3u);
  EXPECT_EQ(line.seen[1].kind, RecordKind::noReply);
  EXPECT_EQ(line.seen[2].role, Role::request);
}

// A slave answers these with exception 3: they are requests, and the exception is their reply.
TEST(MonitorDecoder, request_with_an_illegal_value_pairs_with_its_exception) {
  const Pair cases[] = {
      {"read_registers_quantity_0", "0103000A0000", "018303"},
      {"read_registers_quantity_126", "0103000A007E", "018303"},
      {"read_coils_quantity_2001", "0101001307D1", "018103"},
      {"force_coil_value_1234", "010500AC1234", "018503"},
      {"write_registers_byte_count_3_for_2", "01100001000203000A01", "019003"},
      {"write_registers_byte_count_past_the_data", "011000010002040001", "019003"},
      {"force_coils_quantity_0", "010F0013000000", "018F03"},
  };
  for (const Pair& c : cases) {
    SCOPED_TRACE(c.name);
    Line line;
    line.frame(c.request);
    line.frame(c.reply, 4 * ms);
    line.decoder.finish(line.now);
    ASSERT_EQ(line.seen.size(), 2u);
    EXPECT_EQ(line.seen[0].role, Role::request);
    EXPECT_EQ(line.seen[1].role, Role::exception);
    EXPECT_EQ(line.seen[1].exceptionCode, 3);
    EXPECT_EQ(line.seen[1].requestNumber, line.seen[0].frameNumber);
    const UnitStats& stats = line.decoder.unit(1);
    EXPECT_EQ(stats.requests, 1u);
    EXPECT_EQ(stats.exceptions, 1u);
    EXPECT_EQ(stats.unmatched + stats.noReply + stats.errors, 0u);
  }
}

TEST(MonitorDecoder, reply_after_the_time_out_is_unmatched) {
  Line line;
  line.frame("0103000A0001");
  line.frame("010302002A", 1'200 * ms);
  ASSERT_EQ(line.seen.size(), 3u);
  EXPECT_EQ(line.seen[1].kind, RecordKind::noReply);
  EXPECT_EQ(line.seen[1].noReplyCause, NoReplyCause::timeOut);
  EXPECT_EQ(line.seen[2].role, Role::unmatched);
  EXPECT_EQ(line.decoder.unit(1).unmatched, 1u);
}

TEST(MonitorDecoder, time_out_and_end_of_input_report_the_waiting_request) {
  Line line;
  line.frame("0103000A0001");
  line.decoder.tick(line.now + 900 * ms);
  EXPECT_EQ(line.seen.size(), 1u);
  line.decoder.tick(line.now + 1'001 * ms);
  ASSERT_EQ(line.seen.size(), 2u);
  EXPECT_EQ(line.seen[1].noReplyCause, NoReplyCause::timeOut);

  Line ended;
  ended.frame("0103000A0001");
  ended.decoder.finish(ended.now + ms);
  ASSERT_EQ(ended.seen.size(), 2u);
  EXPECT_EQ(ended.seen[1].noReplyCause, NoReplyCause::endOfInput);
}

TEST(MonitorDecoder, reply_under_way_at_the_time_out_still_counts) {
  Line line;
  line.frame("0103000A0001");
  line.chars(":0103", 999 * ms);
  line.chars("02002AD0\r\n", 10 * ms);  // its end comes after the time-out
  ASSERT_EQ(line.seen.size(), 2u);
  EXPECT_EQ(line.seen[1].role, Role::reply);
}

TEST(MonitorDecoder, frame_that_is_not_the_waiting_reply_is_unmatched) {
  struct Case {
    const char* name;
    const char* request;
    const char* frame;
  };
  const Case cases[] = {
      {"other_unit", "0103000A0002", "0203040001000200"},
      {"wrong_byte_count", "0103000A0002", "010302002A"},
      {"not_the_address_and_quantity", "010F0013000A02CD01", "010F0013000B"},
      {"other_function", "0103000A0002", "01040400010002"},
      {"exception_too_long", "0103000A0002", "01830200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Line line;
    line.frame(c.request);
    line.frame(c.frame);
    ASSERT_EQ(line.seen.size(), 2u);
    EXPECT_EQ(line.seen[1].role, Role::unmatched);
  }
}

TEST(MonitorDecoder, broadcast_waits_for_no_reply) {
  Line line;
  line.frame("00060001000A");
  line.frame("0103000A0001", 500 * ms);
  line.decoder.finish(line.now);
  ASSERT_EQ(line.seen.size(), 3u);
  EXPECT_EQ(line.seen[0].role, Role::broadcast);
  EXPECT_EQ(line.seen[1].role, Role::request);
  EXPECT_EQ(line.seen[2].kind, RecordKind::noReply);
  EXPECT_EQ(line.seen[2].unit, 1);
  EXPECT_EQ(line.decoder.unit(0).requests, 1u);
  EXPECT_EQ(line.decoder.unit(0).noReply, 0u);
}

TEST(MonitorDecoder, statistics_per_unit_take_min_average_and_max_response) {
  Line line;
  for (const int64_t response : {4 * ms, 10 * ms, 7 * ms}) {
    line.frame("0503000A0001");
    line.frame("050302002A", response);
  }
  line.frame("0503000A0001");
  line.frame("058302", 13 * ms);
  line.frame("0503000A0001");
  line.frame("0603000A0001");
  const UnitStats& five = line.decoder.unit(5);
  EXPECT_EQ(five.requests, 5u);
  EXPECT_EQ(five.replies, 3u);
  EXPECT_EQ(five.exceptions, 1u);
  EXPECT_EQ(five.noReply, 1u);
  EXPECT_EQ(five.responseMinNs, 4 * ms);
  EXPECT_EQ(five.responseMaxNs, 13 * ms);
  EXPECT_EQ(five.responseAvgNs(), 34 * ms / 4);
  EXPECT_EQ(line.decoder.unit(6).requests, 1u);
}

// 10,000 back-to-back pairs at 115200 baud (10 bits a character), the reply 1 ms after its
// request: none lost.
TEST(MonitorDecoder, ten_thousand_pairs_at_115200_baud_are_all_paired) {
  constexpr int count = 10'000;
  constexpr int64_t char115200 = 1'000'000'000 / 11'520;
  Line line;
  const std::string request = asciiFrame("0103000A0002");
  char hex[32];
  for (int i = 0; i < count; ++i) {
    line.chars(request, char115200, char115200);
    std::snprintf(hex, sizeof hex, "010304%04X%04X", i, count - i);
    line.chars(asciiFrame(hex), ms, char115200);
  }
  line.decoder.finish(line.now);
  ASSERT_EQ(line.seen.size(), 2u * count);
  for (int i = 0; i < count; ++i) {
    const Seen& reply = line.seen[2 * i + 1];
    ASSERT_EQ(reply.role, Role::reply) << i;
    ASSERT_EQ(reply.data[1] << 8 | reply.data[2], i);
  }
  EXPECT_EQ(line.decoder.unit(1).replies, static_cast<uint64_t>(count));
  EXPECT_EQ(line.decoder.unit(1).noReply, 0u);
  EXPECT_EQ(line.decoder.unit(1).responseMaxNs, ms);
}

}  // namespace
}  // namespace monitor
