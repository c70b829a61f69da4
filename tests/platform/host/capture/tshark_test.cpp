// Captures read back by tshark as it comes (default settings, no profile): every good frame
// decodes as Modbus/TCP with its unit, function, addresses, counts and values, replies paired with
// their requests; a refused frame shows its bytes and its reason. Skipped without tshark, unless
// VORTEN_CI is set.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/host/capture/pcapngwriter.h"
#include "tests/platform/host/capture/asciiframe.h"
#include "tests/platform/host/capture/tshark.h"

namespace platform::capture {
namespace {

using testing_frames::asciiFrame;
using testing_frames::bytesOf;

// Writes captures with PcapngWriter and checks what tshark makes of them. A test feeds frames
// through the fixture's frame(), which stamps them on an artificial clock, then calls fields(),
// which closes the writer and returns one row of text per packet. Rows come in the order of
// writing, so tests compare them by index, while tshark numbers its frames from 1. Ids,
// acknowledgements and pairing depend on all the frames before, so a frame added in the middle of
// a test shifts the expectations after it.
constexpr int64_t start = 1'766'668'800'000'000'000;  // 2025-12-25 13:20 UTC
// Each frame lasts 1 ms on the line, which is where the "1.000 ms" in a refused frame's comment
// comes from.
constexpr int64_t frameNs = 1'000'000;
// The distance between frame starts. It is longer than a frame, so frames do not overlap and times
// rise steadily.
constexpr int64_t stepNs = 10'000'000;

// Owns one capture file per test and the writer that fills it. The writer is made at the first
// frame or note and destroyed by fields(), so all writing has to come before the one call of
// fields().
class TsharkReadBack : public testing::Test {
 protected:
  // The macro skips or fails by returning, so it has to stand in SetUp itself; googletest then
  // leaves out the test's body.
  void SetUp() override { VORTEN_REQUIRE_TSHARK(); }
  // Also runs after a skip, when no file was made; remove() then just returns false.
  void TearDown() override { std::filesystem::remove(path_); }

  // Messages from the writer become test failures but do not end the test. The reference is good
  // only until fields() destroys the writer.
  PcapngWriter& writer() {
    if (!writer_)
      writer_ = std::make_unique<PcapngWriter>(
          path_, [](std::string_view text) { ADD_FAILURE() << text; });
    return *writer_;
  }

  // The clock moves on whatever the port, so the n-th frame, counted from 0, starts at start + n *
  // 10 ms.
  void frame(Direction direction, const std::string& wire, std::string_view fault = {},
             std::string_view port = "COM1") {
    writer().frame({direction, port, bytesOf(wire), time_, time_ + frameNs, fault});
    time_ += stepNs;
  }

  testing_tshark::Rows fields(const std::vector<std::string>& names,
                              const std::string& options = "") {
    // The writer must be gone before tshark opens the path, so that the file is read only when
    // nothing more is to be written.
    writer_.reset();
    return testing_tshark::fields(path_, names, options);
  }

 private:
  // Process id and test name keep tests that run side by side out of each other's files. A fixture
  // is constructed while its test is the current one, so current_test_info() is not null here.
  std::string path_ = "/tmp/vorten-tshark-" + std::to_string(getpid()) + "-" +
                      testing::UnitTest::GetInstance()->current_test_info()->name() + ".pcapng";
  std::unique_ptr<PcapngWriter> writer_;
  int64_t time_ = start;
};

// One frame to write and the cells tshark must show for it.
struct Row {
  Direction direction;
  std::string hex;
  // Empty for a good frame. Otherwise the reason given to the writer, and the loop below also
  // spoils the frame's LRC.
  std::string fault;
  // trans_id, unit, function, reference, count, values, data, exception, request frame
  std::vector<std::string> expected;
};

// The order fixes the columns of every expected row: 13 cells, with the packet comment at index 11
// and raw bytes at 12. A field that a packet lacks comes back as an empty cell.
const std::vector<std::string> modbusFields = {
    "mbtcp.trans_id", "mbtcp.unit_id",         "modbus.func_code",     "modbus.reference_num",
    "modbus.bit_cnt", "modbus.word_cnt",       "modbus.regval_uint16", "modbus.bitval",
    "modbus.data",    "modbus.exception_code", "modbus.request_frame", "frame.comment",
    "data.data"};

constexpr auto sent = Direction::sent;
constexpr auto received = Direction::received;

// Requests and replies alternate at first, so the n-th request is packet 2n - 1, and its reply
// names that number as the request frame: 1, 3, 5 up to 15.
TEST_F(TsharkReadBack, every_function_decodes_with_its_fields_and_replies_pair) {
  // Bits arrive lowest first: CD is 1100 1101 and reads 1,0,1,1,0,0,1,1. A reply does not say how
  // many bits were asked for, so showing 19 values and not 24 takes the paired request.
  const Row rows[] = {
      // Read coils 19 from 19: CD 6B 05.
      {sent, "010100130013", "", {"1", "1", "1", "19", "19", "", "", "", "", "", "", "", ""}},
      {received,
       "010103CD6B05",
       "",
       {"1", "1", "1", "", "", "", "", "1,0,1,1,0,0,1,1,1,1,0,1,0,1,1,0,1,0,1", "", "", "1", "",
        ""}},
      // Read discrete inputs 22 from 196: AC DB 35.
      {sent, "010200C40016", "", {"2", "1", "2", "196", "22", "", "", "", "", "", "", "", ""}},
      {received,
       "010203ACDB35",
       "",
       {"2", "1", "2", "", "", "", "", "0,0,1,1,0,1,0,1,1,1,0,1,1,0,1,1,1,0,1,0,1,1", "", "", "3",
        "", ""}},
      // Read 3 holding registers from 107.
      {sent, "0103006B0003", "", {"3", "1", "3", "107", "", "3", "", "", "", "", "", "", ""}},
      {received,
       "010306022B00000064",
       "",
       {"3", "1", "3", "", "", "", "555,0,100", "", "", "", "5", "", ""}},
      // Read 1 input register from 8, at unit 17.
      {sent, "110400080001", "", {"4", "17", "4", "8", "", "1", "", "", "", "", "", "", ""}},
      {received, "110402000A", "", {"4", "17", "4", "", "", "", "10", "", "", "", "7", "", ""}},
      // Force coil 172 on; its echo.
      {sent, "010500ACFF00", "", {"5", "1", "5", "172", "", "", "", "", "ff00", "", "", "", ""}},
      {received,
       "010500ACFF00",
       "",
       {"5", "1", "5", "172", "", "", "", "", "ff00", "", "9", "", ""}},
      // Write register 1 with 3; its echo.
      {sent, "010600010003", "", {"6", "1", "6", "1", "", "", "", "", "0003", "", "", "", ""}},
      {received,
       "010600010003",
       "",
       {"6", "1", "6", "1", "", "", "", "", "0003", "", "11", "", ""}},
      // Force 10 coils from 19 (the analyser shows their bytes as data).
      {sent,
       "010F0013000A02CD01",
       "",
       {"7", "1", "15", "19", "10", "", "", "", "cd01", "", "", "", ""}},
      {received,
       "010F0013000A",
       "",
       {"7", "1", "15", "19", "10", "", "", "", "", "", "13", "", ""}},
      // Write 2 registers from 1.
      {sent,
       "01100001000204000A0102",
       "",
       {"8", "1", "16", "1", "", "2", "10,258", "", "", "", "", "", ""}},
      {received, "011000010002", "", {"8", "1", "16", "1", "", "2", "", "", "", "", "15", "", ""}},
      // An exception: illegal data address (the function is shown without 0x80, beside the
      // exception code).
      {sent, "010300000002", "", {"9", "1", "3", "0", "", "2", "", "", "", "", "", "", ""}},
      {received, "018302", "", {"9", "1", "3", "", "", "", "", "", "", "2", "", "", ""}},
      // A broadcast: no reply.
      {sent, "00060001000A", "", {"10", "0", "6", "1", "", "", "", "", "000a", "", "", "", ""}},
      // A reply refused for its LRC: raw bytes and the reason.
      {sent, "010300000001", "", {"11", "1", "3", "0", "", "1", "", "", "", "", "", "", ""}},
      {received,
       "0103020001",
       "bad LRC",
       {"", "", "", "", "", "", "", "", "", "", "", "bad LRC (15 characters in 1.000 ms)",
        "3a3031303330323030303146300d0a"}},
  };
  for (const Row& row : rows) {
    std::string wire = asciiFrame(row.hex);
    // The third character from the end is the LRC's last digit, before CR and LF. For the refused
    // reply the LRC F9 becomes F0, seen as 46 30 in the expected raw bytes.
    if (!row.fault.empty()) wire[wire.size() - 3] = wire[wire.size() - 3] == '0' ? '9' : '0';
    frame(row.direction, wire, row.fault);
  }
  // The note becomes a packet of its own. Its time lies after the 21 frames, the last of which
  // starts at 20 steps.
  writer().note("COM1", "no reply within 1000 ms", start + 30 * stepNs);
  const auto got = fields(modbusFields);
  // Must be an assertion that stops the test: the lines below index into got and would run past
  // its end if packets were missing.
  ASSERT_EQ(got.size(), std::size(rows) + 1);
  EXPECT_EQ(got.back()[11], "no reply within 1000 ms");
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i + 1) + ": " + rows[i].hex);
    EXPECT_EQ(got[i], rows[i].expected);
  }
}

// Empty analysis flags and severity mean that tshark found no gap, repeat or wrong acknowledgement
// in the TCP stream built from the three frames.
TEST_F(TsharkReadBack, requests_and_responses_are_told_apart_with_valid_checksums) {
  frame(sent, asciiFrame("0103000A0002"));
  frame(received, asciiFrame("01030400010002"));
  frame(sent, asciiFrame("0106000A0003"));
  // The checksums are verified on demand only; the rest is as by default.
  const auto got = fields({"tcp.dstport", "ip.checksum.status", "tcp.checksum.status",
                           "tcp.analysis.flags", "_ws.expert.severity"},
                          "-o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE");
  const std::vector<std::vector<std::string>> good = {
      // status 1: good; no expert remarks
      {"502", "1", "1", "", ""},
      {"49152", "1", "1", "", ""},
      {"502", "1", "1", "", ""},
  };
  EXPECT_EQ(got, good);
}

// The noise has 3000 bytes and 14 of Ethernet header, so its length is 3014, while 1024 + 14 =
// 1038 are kept. The request after it still gets id 1, because a raw packet uses none.
TEST_F(TsharkReadBack, endless_noise_is_cut_and_its_length_kept) {
  frame(received, std::string(3000, '\x7F'), "noise");
  frame(sent, asciiFrame("0103000A0002"));
  const auto got = fields({"frame.len", "frame.cap_len", "mbtcp.trans_id"});
  const testing_tshark::Rows expected = {{"3014", "1038", ""}, {"66", "66", "1"}};
  EXPECT_EQ(got, expected);
}

// Each reply carries its own index as the register value, so a reply paired with the wrong request
// shows. For i = 5 the request is packet 11, the id is 6 and the value 5.
TEST_F(TsharkReadBack, a_thousand_pairs_all_decode_and_pair) {
  constexpr int pairs = 1000;
  char hex[32];
  for (int i = 0; i < pairs; ++i) {
    frame(sent, asciiFrame("010300000001"));
    // Four hex digits keep the register at two bytes, as the byte count 02 says; 999 is 03E7.
    std::snprintf(hex, sizeof hex, "010302%04X", i);
    frame(received, asciiFrame(hex));
  }
  const auto got = fields(
      {"mbtcp.trans_id", "modbus.func_code", "modbus.request_frame", "modbus.regval_uint16"});
  ASSERT_EQ(got.size(), 2u * pairs);
  for (int i = 0; i < pairs; ++i) {
    const auto& reply = got[2 * i + 1];
    SCOPED_TRACE("pair " + std::to_string(i));
    EXPECT_EQ(got[2 * i][0], std::to_string(i + 1));
    EXPECT_EQ(reply[0], std::to_string(i + 1));
    EXPECT_EQ(reply[1], "3");
    EXPECT_EQ(reply[2], std::to_string(2 * i + 1));
    EXPECT_EQ(reply[3], std::to_string(i));
  }
}

// The two ports' exchanges are nested: COM2's reply comes before COM1's, yet each finds its own
// request, packet 2 and packet 1. The client ports 49152 and 49153 keep the two TCP streams apart.
TEST_F(TsharkReadBack, ports_are_interfaces_of_their_own_with_their_own_pairs) {
  frame(sent, asciiFrame("0103000A0002"), {}, "COM1");
  frame(sent, asciiFrame("0203000A0001"), {}, "COM2");
  frame(received, asciiFrame("02030200FF"), {}, "COM2");
  frame(received, asciiFrame("01030400010002"), {}, "COM1");
  const auto got =
      fields({"frame.interface_name", "mbtcp.unit_id", "modbus.request_frame", "tcp.srcport"});
  const std::vector<std::vector<std::string>> expected = {
      {"COM1", "1", "", "49152"},
      {"COM2", "2", "", "49153"},
      {"COM2", "2", "2", "502"},
      {"COM1", "1", "1", "502"},
  };
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace platform::capture
