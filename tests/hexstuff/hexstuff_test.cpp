// Hex text conversion and the LRC: value tables for each operation, and the round trip of
// addChecksum into checkBuffer.
#include "modbus/hexstuff.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(H2i, reads_hex_text_of_the_given_count) {
  struct Case {
    const char* text;
    int cnt;
    int16_t value;
  };
  const Case kCases[] = {
      {"FB", 2, 251},
      {"04D2", 4, 1234},
      {"FFFF", 4, -1},
      {"8000", 4, -32768},
      {"7FFF", 4, 32767},
      {"fb", 2, 251},                               // lower case reads like upper case
      {"aBcD", 4, -21555},                          // 0xABCD, mixed case
      {"04D2FF", 6, static_cast<int16_t>(0xD2FF)},  // only the last four characters decide
      {"12345", 5, 0x2345},
      {"0", 1, 0},
      {"9", 1, 9},
      {"A", 1, 10},
      {"F", 1, 15},
      {"G", 1, 0x10},   // not validated: 'G' - 0x37 spills into the next nibble
      {"2G", 2, 0x30},  // 0x20 | 0x10
      {"!", 1, 0xF1},   // 0x21 - 0x30 in 8 bits
      {"FB", 0, 0},     // count 0 reads nothing
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " cnt " + std::to_string(c.cnt));
    EXPECT_EQ(h2i(c.text, static_cast<char>(c.cnt)), c.value);
  }
}

TEST(H2i, count_is_taken_as_unsigned) {
  // A count above 127 arrives as a negative char and must still read that many characters.
  std::string text(200, '0');
  text[199] = '7';
  EXPECT_EQ(h2i(text.c_str(), static_cast<char>(200)), 7);
}

TEST(I2h, writes_exactly_cnt_digits_and_returns_the_nul) {
  struct Case {
    int16_t value;
    int cnt;
    const char* text;
  };
  const Case kCases[] = {
      {251, 2, "FB"},        {0x1234, 2, "34"},   {5, 4, "0005"},     {-1, 2, "FF"},
      {-1, 4, "FFFF"},       {-32768, 4, "8000"}, {0x0ABC, 3, "ABC"}, {1234, 4, "04D2"},
      {0x1234, 6, "001234"}, {7, 0, ""},          {7, -1, ""},        {7, -128, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.value) + " cnt " + std::to_string(c.cnt));
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    char* end = i2h(buf, c.value, static_cast<char>(c.cnt));
    const auto len = std::strlen(c.text);
    EXPECT_EQ(end, buf + len);
    EXPECT_EQ(*end, '\0');
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(buf[len + 1], '#') << "wrote past the NUL";
  }
}

TEST(I2h, chains_fields) {
  char buf[16];
  char* p = i2h(buf, 1, 2);
  p = i2h(p, 3, 2);
  p = i2h(p, 0x0001, 4);
  EXPECT_STREQ(buf, "01030001");
  EXPECT_EQ(p, buf + 8);
}

TEST(Nbl2asc, gives_the_upper_case_digit_of_either_half) {
  struct Case {
    nibble n;
    int c;
    char digit;
  };
  const Case kCases[] = {
      {HIGH, 0x5D, '5'}, {LOW, 0x5D, 'D'},  {HIGH, 0xF0, 'F'},
      {LOW, 0xF0, '0'},  {HIGH, 0x9A, '9'}, {LOW, 0x9A, 'A'},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.n) + " of " + std::to_string(c.c));
    EXPECT_EQ(nbl2asc(c.n, static_cast<char>(c.c)), c.digit);
  }
}

TEST(Nbl2asc, agrees_with_contable_for_every_byte) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(nbl2asc(HIGH, static_cast<char>(b)), contable[b >> 4]);
    EXPECT_EQ(nbl2asc(LOW, static_cast<char>(b)), contable[b & 0x0F]);
  }
}

TEST(AddChecksum, appends_the_lrc_digits_and_etx) {
  struct Case {
    const char* text;
    char etx;
    const char* result;
  };
  const Case kCases[] = {
      {"abc", '\n', "abcDA\n"},
      {"", '\r', "00\r"},
      {"\x01", '!',
       "\x01"
       "FF!"},
      {"010300000001", '\n', "010300000001BB\n"},  // characters, not bytes: 0x36 summed
      {"\xFF\x01", '#',
       "\xFF\x01"
       "00#"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    char buf[32];
    std::memset(buf, '#', sizeof buf);
    std::strcpy(buf, c.text);
    addChecksum(buf, c.etx);
    EXPECT_STREQ(buf, c.result);
  }
}

TEST(CheckBuffer, judges_frames) {
  struct Case {
    const char* frame;
    char etx;
    int16_t bad;
  };
  const Case kCases[] = {
      {":abcDA\n", '\n', 0}, {":abdDA\n", '\n', 1},  // one character changed
      {":bbcDA\n", '\n', 1}, {":abcDB\n", '\n', 1},  // LRC changed
      {"x\n", '\n', 0},                              // one character before etx
      {"xy\n", '\n', 1},                             // two
      {"\n", '\n', 1},                               // none
      {":00\n", '\n', 0},                            // empty text
      {":abcda\n", '\n', 0},                         // lower-case LRC digits read like capitals
      {":abcDA", '\n', 1},                           // no etx before the NUL
      {":abcDA", '\0', 0},                           // the NUL itself as etx
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(checkBuffer(c.frame, c.etx), c.bad);
  }
}

TEST(CheckBuffer, checks_127_characters_before_etx_and_no_more) {
  // A start character, a text, two LRC digits: 127 and 128 characters before etx.
  for (const int textLength : {124, 125}) {
    SCOPED_TRACE(textLength);
    char frame[160] = ":";
    std::memset(frame + 1, 'a', textLength);
    frame[1 + textLength] = '\0';
    addChecksum(frame + 1, '\n');
    ASSERT_EQ(std::strlen(frame), static_cast<std::size_t>(textLength + 4));
    EXPECT_EQ(checkBuffer(frame, '\n'), textLength == 124 ? 0 : 1);
  }
}

TEST(AddChecksum, round_trips_through_check_buffer) {
  const char* kTexts[] = {"", "abc", "010300000001", "Hello, world", "\x7F\x7F\x7F"};
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    char frame[64] = ":";
    std::strcat(frame, text);
    addChecksum(frame + 1, '\n');
    EXPECT_EQ(checkBuffer(frame, '\n'), 0);
    frame[1] = static_cast<char>(frame[1] ^ 0x01);
    EXPECT_EQ(checkBuffer(frame, '\n'), 1);
  }
}

}  // namespace
