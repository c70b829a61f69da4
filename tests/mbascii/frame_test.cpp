#include "mbascii/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using mbascii::Bytes;
using mbascii::LineFault;

TEST(MbasciiFrame, hex_digits_of_either_case_and_nothing_else) {
  const struct {
    char c;
    int value;
  } cases[] = {{'0', 0},  {'9', 9},   {'A', 10}, {'F', 15},  {'a', 10},
               {'f', 15}, {'G', -1},  {'g', -1}, {':', -1},  {'/', -1},
               {'@', -1}, {'\0', -1}, {' ', -1}, {'\r', -1}, {'\x80', -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.c));
    EXPECT_EQ(mbascii::hexValue(c.c), c.value);
  }
  EXPECT_EQ(mbascii::hexPair('F', 'e'), 0xFE);
  EXPECT_EQ(mbascii::hexPair('0', '7'), 0x07);
  EXPECT_EQ(mbascii::hexPair('G', '0'), -1);
  EXPECT_EQ(mbascii::hexPair('0', 'x'), -1);
}

TEST(MbasciiFrame, frames_are_made_with_the_lrc_and_cr_lf) {
  const struct {
    Bytes message;
    bool lowerCase;
    std::string frame;
  } cases[] = {
      {{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, false, ":01030000000AF2\r\n"},
      {{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, false, ":1103006B00037E\r\n"},
      {{0xF7, 0x10, 0xAB, 0xCD}, true, ":f710abcd81\r\n"},
      {{0x00, 0x00}, false, ":000000\r\n"},
      {{0xFF, 0x01}, false, ":FF0100\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(mbascii::makeFrame(c.message, c.lowerCase), c.frame);
  }
  EXPECT_EQ(mbascii::makeFrame(Bytes{0x01, 0x03}, 0x00, false), ":010300\r\n");
}

TEST(MbasciiFrame, a_received_line_is_checked_in_order) {
  const struct {
    std::string line;
    LineFault fault;
    Bytes message;
  } cases[] = {
      {":1103006B00037E\r\n", LineFault::none, {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}},
      {":1103006b00037e\r\n", LineFault::none, {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}},
      {":000000\r\n", LineFault::none, {0x00, 0x00}},
      {"", LineFault::noStart, {}},
      {"1103006B00037E\r\n", LineFault::noStart, {}},
      {":1103006B00037E\n", LineFault::noCrLf, {}},
      {":1103006B00037E\r", LineFault::noCrLf, {}},
      {":1103006B00037E", LineFault::noCrLf, {}},
      {":\r", LineFault::noCrLf, {}},
      {":\r\n", LineFault::tooShort, {}},
      {":11030G6B00037E\r\n", LineFault::badHex, {}},
      {":1103 06B00037E\r\n", LineFault::badHex, {}},
      {":11\r03006B00037E\r\n", LineFault::badHex, {}},
      {":1103006B00037\r\n", LineFault::oddLength, {}},
      {":1103G\r\n", LineFault::badHex, {}},  // hex before length
      {":0101\r\n", LineFault::tooShort, {}},
      {":1103006B00037F\r\n", LineFault::badLrc, {}},
      {":" + std::string(510, '0') + "\r\n", LineFault::none, Bytes(254, 0)},
      {":" + std::string(512, '0') + "\r\n", LineFault::tooLong, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const mbascii::CheckedLine checked = mbascii::checkLine(c.line);
    EXPECT_EQ(checked.fault, c.fault) << mbascii::faultText(checked.fault);
    EXPECT_EQ(checked.message, c.message);
  }
}

TEST(MbasciiFrame, every_byte_survives_the_round_trip_and_every_fault_has_a_text) {
  Bytes message{0x01};
  for (unsigned b = 0; b < 256; ++b) message.push_back(static_cast<uint8_t>(b));
  for (const bool lowerCase : {false, true}) {
    const std::string frame = mbascii::makeFrame(std::span(message).first(200), lowerCase);
    EXPECT_EQ(mbascii::checkLine(frame).message, Bytes(message.begin(), message.begin() + 200));
  }
  EXPECT_EQ(mbascii::checkLine(mbascii::makeFrame(message)).fault, LineFault::tooLong);
  for (auto f = static_cast<int>(LineFault::noStart); f <= static_cast<int>(LineFault::badLrc);
       ++f) {
    EXPECT_FALSE(mbascii::faultText(static_cast<LineFault>(f)).empty());
  }
}

}  // namespace
