// The wire-mode codec: the symbols, and what a receiver of each format and speed makes of what a
// sender of each puts on the line, with literal expectations worked out by hand from the bits.
#include "platform/host/lines/wire/wire.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using platform::wire::encode;
using platform::wire::encodeBurst;
using platform::wire::Format;
using platform::wire::Received;
using platform::wire::Receiver;
using platform::wire::Settings;
using platform::wire::Symbol;

// Each character as hex digits with 'p' for a parity error and 'f' for a framing error; a break
// as "brk". Characters are separated by spaces; nothing received is "".
std::string shown(const std::vector<Received>& received) {
  std::string text;
  for (const Received& r : received) {
    if (!text.empty()) text += ' ';
    if (r.lineBreak) {
      text += "brk";
      continue;
    }
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", r.c);
    text += hex;
    if (r.parityError) text += 'p';
    if (r.framingError) text += 'f';
  }
  return text;
}

std::string heard(const Settings& sender, const Settings& receiver, const std::string& text) {
  const std::vector<uint8_t> bytes = encodeBurst(sender, text);
  return shown(platform::wire::receive(receiver, bytes));
}

constexpr Format kAll[] = {Format::f7E1, Format::f7O1, Format::f7N2, Format::f8N1,
                           Format::f8E1, Format::f8O1, Format::f8N2};

TEST(WireSymbol, carries_speed_frame_length_payload_and_pacing_as_documented) {
  struct Case {
    Settings sender;
    uint8_t c;
    bool backToBack;
    Symbol symbol;
  };
  static const Case kCases[] = {
      // 1 011 0 P8=0 P7=parity 1 B=0; the tail is the 7 data bits.
      {{9600, Format::f7E1}, '1', false, {0xB2, 0x31}},
      // P7 is the first stop bit of 7N2: 1; back to back.
      {{9600, Format::f7N2}, 'A', true, {0xB3, 0x41}},
      // 11 bits: P7 data bit 7 (0), P8 odd parity (0).
      {{115200, Format::f8O1}, '1', true, {0xF9, 0x31}},
      // 8N2 at 1200: P8 the first stop bit, P7 data bit 7.
      {{1200, Format::f8N2}, 0xFF, false, {0x8E, 0x7F}},
      // 8N1: bit 7 of the character is sent; a 7-bit format drops it.
      {{19200, Format::f8N1}, 0xB1, false, {0xC2, 0x31}},
      {{19200, Format::f7O1}, 0xB1, false, {0xC0, 0x31}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(platform::wire::formatName(c.sender.format)) + " " +
                 std::to_string(c.sender.baud) + " " + std::to_string(c.c));
    EXPECT_EQ(encode(c.sender, c.c, c.backToBack), c.symbol);
  }
}

// '1' (0x31, three ones) from each sender format, heard by each receiver format at the same
// speed. The senders put three different waveforms on the line: 7E1 and 7N2 send 0x31 then a 1
// where bit 7 goes; 7O1, 8N1, 8E1 and 8N2 send a 0 there and a 1 after it; 8O1 sends 0 in both.
TEST(WireFormats, each_receiver_format_hears_each_sender_format_as_a_uart_would) {
  struct Row {
    Format sender;
    const char* heard[7];  // by 7E1, 7O1, 7N2, 8N1, 8E1, 8O1, 8N2
  };
  static const Row kRows[] = {
      {Format::f7E1, {"31", "31p", "31", "B1", "B1p", "B1", "B1"}},
      {Format::f7O1, {"31p", "31", "31f", "31", "31", "31p", "31"}},
      {Format::f7N2, {"31", "31p", "31", "B1", "B1p", "B1", "B1"}},
      {Format::f8N1, {"31p", "31", "31f", "31", "31", "31p", "31"}},
      {Format::f8E1, {"31p", "31", "31f", "31", "31", "31p", "31"}},
      {Format::f8O1, {"31pf", "31f", "31f", "31f", "31p", "31", "31f"}},
      {Format::f8N2, {"31p", "31", "31f", "31", "31", "31p", "31"}},
  };
  for (const Row& row : kRows) {
    for (std::size_t r = 0; r < std::size(kAll); ++r) {
      SCOPED_TRACE(std::string(platform::wire::formatName(row.sender)) + " heard as " +
                   platform::wire::formatName(kAll[r]));
      EXPECT_EQ(heard({9600, row.sender}, {9600, kAll[r]}, "1"), row.heard[r]);
    }
  }
}

TEST(WireFormats, a_whole_request_crosses_unchanged_when_both_sides_agree) {
  const std::string request = ":010300000001FB\r\n";
  for (const Format format : kAll) {
    for (const int32_t baud : {1200, 9600, 115200}) {
      SCOPED_TRACE(std::string(platform::wire::formatName(format)) + " " + std::to_string(baud));
      const std::vector<uint8_t> bytes = encodeBurst({baud, format}, request);
      std::string got;
      for (const Received& r : platform::wire::receive({baud, format}, bytes)) {
        EXPECT_FALSE(r.faulty());
        got += static_cast<char>(r.c);
      }
      EXPECT_EQ(got, request);
    }
  }
}

// Sampled at the receiver's bit rate from the start edge, mid-bit; ':' is 0x3A, '0' 0x30.
TEST(WireSpeeds, a_receiver_at_another_speed_hears_shifted_bits_breaks_or_nothing) {
  struct Case {
    int32_t senderBaud;
    int32_t receiverBaud;
    Format format;
    const char* text;
    const char* heard;
  };
  static const Case kCases[] = {
      // Twice as fast: each sender bit is sampled twice; the idle line fills the second byte.
      {9600, 19200, Format::f8N1, ":", "98 F8"},
      // Back to back the second character's start bit lands in the first one's stop sample.
      {9600, 19200, Format::f8N1, ":0", "98 18f F8"},
      {9600, 19200, Format::f7E1, ":0", "18p 18f 78p"},
      // Half as fast: every other sender bit, then the idle line. Each sample falls on the edge
      // between two sender bits; the model takes the later bit.
      {9600, 4800, Format::f8N1, ":", "FA"},
      {19200, 9600, Format::f7E1, ":0", "4Ap"},
      // Twelve times as fast: each run of 0s is a whole character of 0s: a break.
      {9600, 115200, Format::f8N1, ":", "brk brk brk"},
      {9600, 115200, Format::f7E1, "1", "brk brk brk"},
      // Twelve times as slow: a lone character is too short for a start bit: nothing at all. A
      // stream of them gives a few characters of bits picked from far apart.
      {115200, 9600, Format::f8N1, ":", ""},
      {115200, 9600, Format::f8N1, ":010300000001FB\r\n", "A5 FC"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.senderBaud) + " heard at " + std::to_string(c.receiverBaud) +
                 " " + platform::wire::formatName(c.format) + " '" + c.text + "'");
    EXPECT_EQ(heard({c.senderBaud, c.format}, {c.receiverBaud, c.format}, c.text), c.heard);
  }
}

TEST(WireReceiver, bytes_split_anywhere_give_what_one_burst_gives) {
  const Settings sender{9600, Format::f8N1};
  const Settings receiver{19200, Format::f8N1};
  const std::vector<uint8_t> bytes = encodeBurst(sender, ":0");
  Receiver r(receiver);
  std::vector<Received> got;
  for (const uint8_t b : bytes) r.take({&b, 1}, got);
  // The last character's samples run past the last symbol: they wait for the line to go idle.
  EXPECT_EQ(shown(got), "98 18f");
  EXPECT_TRUE(r.waiting());
  r.idle(got);
  EXPECT_FALSE(r.waiting());
  EXPECT_EQ(shown(got), "98 18f F8");
}

TEST(WireReceiver, a_pause_before_a_symbol_lets_the_receiver_start_afresh) {
  const Settings sender{9600, Format::f8N1};
  const Settings receiver{19200, Format::f8N1};
  std::vector<uint8_t> bytes = encodeBurst(sender, ":");
  const std::vector<uint8_t> again = encodeBurst(sender, ":");  // its first symbol after idle
  bytes.insert(bytes.end(), again.begin(), again.end());
  EXPECT_EQ(shown(platform::wire::receive(receiver, bytes)), "98 F8 98 F8");
}

TEST(WireReceiver, a_stray_tail_or_a_lead_without_its_tail_is_skipped) {
  const Settings settings{9600, Format::f7E1};
  std::vector<uint8_t> bytes = {0x31};  // a tail whose lead was flushed away
  const std::vector<uint8_t> text = encodeBurst(settings, "AB");
  bytes.push_back(0xB2);  // a lead, then another lead: the first is dropped
  bytes.insert(bytes.end(), text.begin(), text.end());
  EXPECT_EQ(shown(platform::wire::receive(settings, bytes)), "41 42");
}

TEST(WireNames, formats_go_by_their_names_in_either_case) {
  for (const Format format : kAll) {
    EXPECT_EQ(platform::wire::formatFromName(platform::wire::formatName(format)), format);
  }
  EXPECT_EQ(platform::wire::formatFromName("8e1"), Format::f8E1);
  EXPECT_EQ(platform::wire::formatFromName("8E"), std::nullopt);
  EXPECT_EQ(platform::wire::formatFromName("9N1"), std::nullopt);
  EXPECT_TRUE(platform::wire::isWireSpeed(57600));
  EXPECT_FALSE(platform::wire::isWireSpeed(14400));
}

}  // namespace
