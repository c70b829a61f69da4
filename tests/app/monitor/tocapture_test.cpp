// Watched traffic through the monitor into a capture, read back by tshark: the monitor's pairs are
// the capture's, and what it refused or could not pair is there raw with why. Skipped without
// tshark, unless VORTEN_CI is set.
#include "app/monitor/tocapture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/host/capture/pcapngwriter.h"
#include "tests/platform/host/capture/asciiframe.h"
#include "tests/platform/host/capture/tshark.h"

namespace monitor {
namespace {

using testing_frames::asciiFrame;

constexpr int64_t ms = 1'000'000;

TEST(MonitorToCapture, pairs_refusals_and_the_unanswered_read_back) {
  VORTEN_REQUIRE_TSHARK();
  const std::string path = "/tmp/vorten-monitor-" + std::to_string(getpid()) + ".pcapng";
  {
    platform::capture::PcapngWriter writer(path,
                                           [](std::string_view text) { ADD_FAILURE() << text; });
    Decoder decoder([&writer](const Record& record) {
      toCapture(record, "COM3", 1'766'668'800'000'000'000, writer);
    });
    int64_t now = 0;
    const auto line = [&](const std::string& chars) {
      now += 5 * ms;
      for (const char c : chars) decoder.feed(static_cast<uint8_t>(c), now += ms);
    };
    std::string badLrc = asciiFrame("0103020001");
    badLrc[badLrc.size() - 3] = badLrc[badLrc.size() - 3] == '0' ? '1' : '0';
    line(asciiFrame("0103000A0002"));    // 1: request
    line(asciiFrame("01030400010002"));  // 2: its reply
    line(asciiFrame("0203000A0001"));    // 3: request, unanswered
    line(asciiFrame("0103000A0001"));    // 4: the note, then 5: the request
    line(badLrc);                        // 6: refused
    line(asciiFrame("0203020001"));      // 7: a reply of a unit not asked: unmatched
    decoder.finish(now);                 // 8: the note for request 5
  }
  const auto got = testing_tshark::fields(
      path, {"frame.interface_name", "mbtcp.trans_id", "modbus.request_frame", "frame.comment"});
  std::filesystem::remove(path);
  const testing_tshark::Rows expected = {
      {"COM3", "1", "", ""},
      {"COM3", "1", "1", ""},
      {"COM3", "2", "", ""},
      {"COM3", "", "", "no reply from unit 2 to function 3 (next request)"},
      {"COM3", "3", "", ""},
      {"COM3", "", "", "bad LRC (15 characters in 14.000 ms)"},
      {"COM3", "", "", "unmatched (15 characters in 14.000 ms)"},
      {"COM3", "", "", "no reply from unit 1 to function 3 (end of input)"},
  };
  EXPECT_EQ(got, expected);
}

// A request with an illegal value and its exception 3 are a Modbus/TCP pair, as any other.
TEST(MonitorToCapture, request_with_an_illegal_value_and_its_exception_read_back_as_a_pair) {
  VORTEN_REQUIRE_TSHARK();
  const std::string path = "/tmp/vorten-monitor-illegal-" + std::to_string(getpid()) + ".pcapng";
  const char* const pairs[][2] = {
      {"0103000A0000", "018303"},       {"0101001307D1", "018103"},
      {"010500AC1234", "018503"},       {"01100001000203000A01", "019003"},
      {"011000010002040001", "019003"},
  };
  {
    platform::capture::PcapngWriter writer(path,
                                           [](std::string_view text) { ADD_FAILURE() << text; });
    Decoder decoder([&writer](const Record& record) {
      toCapture(record, "COM3", 1'766'668'800'000'000'000, writer);
    });
    int64_t now = 0;
    for (const auto& pair : pairs) {
      for (const char* hex : pair) {
        now += 5 * ms;
        for (const char c : asciiFrame(hex)) decoder.feed(static_cast<uint8_t>(c), now += ms);
      }
    }
    decoder.finish(now);
  }
  const auto got = testing_tshark::fields(
      path, {"mbtcp.trans_id", "modbus.func_code", "modbus.exception_code", "frame.comment"});
  std::filesystem::remove(path);
  testing_tshark::Rows expected;
  for (std::size_t i = 0; i < std::size(pairs); ++i) {
    const std::string id = std::to_string(i + 1);
    const std::string function =
        std::to_string(std::stoi(std::string(pairs[i][0], 2, 2), nullptr, 16));
    expected.push_back({id, function, "", ""});
    expected.push_back({id, function, "3", ""});
  }
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace monitor
