// The 7-bit formats sent as 8N1 by a device that refuses 7 data bits: the byte each character
// becomes, what each received byte decodes to, and when the fallback is called for.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/host/lines/tty/charformat.h"
#include "tests/support/pty.h"

namespace {

using platform::CharFormat;
using platform::Decoded;

struct WireCase {
  // A 7-bit character; its top bit is clear in every row.
  uint8_t c;
  CharFormat format;
  uint8_t wire;  // the 8N1 byte
};

// ':' 0x3A has four ones, '1' 0x31 three, 'C' 0x43 three, CR 0x0D three, LF 0x0A two, NUL none.
const WireCase wireCases[] = {
    {':', CharFormat::n2, 0xBA},  {'1', CharFormat::n2, 0xB1},  {0x00, CharFormat::n2, 0x80},
    {0x7F, CharFormat::n2, 0xFF}, {':', CharFormat::e1, 0x3A},  {'1', CharFormat::e1, 0xB1},
    {'C', CharFormat::e1, 0xC3},  {'\r', CharFormat::e1, 0x8D}, {'\n', CharFormat::e1, 0x0A},
    {0x00, CharFormat::e1, 0x00}, {0x7F, CharFormat::e1, 0xFF}, {':', CharFormat::o1, 0xBA},
    {'1', CharFormat::o1, 0x31},  {'\n', CharFormat::o1, 0x8A}, {0x00, CharFormat::o1, 0x80},
    {0x7F, CharFormat::o1, 0x7F},
};

TEST(CharFormat, each_character_becomes_the_8n1_byte_of_the_same_waveform) {
  for (const WireCase& w : wireCases) {
    SCOPED_TRACE(testing::Message()
                 << platform::formatName(w.format) << " char 0x" << std::hex << int(w.c));
    EXPECT_EQ(platform::encode8n1(w.c, w.format), w.wire);
    // Bit 7 of the input is ignored, so a character given with it set yields the same byte.
    EXPECT_EQ(platform::encode8n1(static_cast<uint8_t>(w.c | 0x80), w.format), w.wire);
    EXPECT_EQ(platform::decode8n1(w.wire, w.format), (Decoded{w.c, false, false}));
  }
}

TEST(CharFormat, a_wrong_bit_7_is_a_parity_error_or_for_7n2_a_framing_error) {
  for (const WireCase& w : wireCases) {
    SCOPED_TRACE(testing::Message()
                 << platform::formatName(w.format) << " char 0x" << std::hex << int(w.c));
    const auto flipped = static_cast<uint8_t>(w.wire ^ 0x80);
    const bool n2 = w.format == CharFormat::n2;
    // The flags are parity error, then framing error. The character itself survives: 0x3A read as
    // 7N2 is still a colon, but a 0 stands where a stop bit belongs.
    EXPECT_EQ(platform::decode8n1(flipped, w.format), (Decoded{w.c, !n2, n2}));
  }
}

TEST(CharFormat, names_and_line_parameters) {
  const struct {
    const char* name;
    CharFormat format;
    platform::Parity parity;
    uint8_t stopBits;
  } cases[] = {
      {"7N2", CharFormat::n2, platform::Parity::none, 2},
      {"7E1", CharFormat::e1, platform::Parity::even, 1},
      {"7O1", CharFormat::o1, platform::Parity::odd, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(platform::formatName(c.format), c.name);
    EXPECT_EQ(platform::formatFromName(c.name), c.format);
    const platform::LineParams p = platform::formatParams(c.format, 9600);
    EXPECT_EQ(p, (platform::LineParams{9600, 7, c.parity, c.stopBits}));
  }
  // Letter case does not matter, but the whole name must match: a space at the end or a letter in
  // front is enough to reject it.
  EXPECT_EQ(platform::formatFromName("7e1"), CharFormat::e1);
  for (const char* bad : {"", "7N", "7N1", "8N1", "7E1 ", "x7O1"}) {
    EXPECT_EQ(platform::formatFromName(bad), std::nullopt) << bad;
  }
}

// Both sides of a comparison get the same CREAD and CLOCAL, so only the format flags can differ.
termios withFlags(tcflag_t cflag) {
  termios t{};
  t.c_cflag = cflag | CREAD | CLOCAL;
  return t;
}

TEST(CharFormat, the_fallback_is_called_for_when_the_format_did_not_stick) {
  // Losing any one part of a 7-bit format is enough, be it the size, the second stop bit, the
  // parity or just its kind.
  const struct {
    const char* name;
    tcflag_t asked;
    tcflag_t got;
    bool fallback;
  } cases[] = {
      {"7N2 taken", CS7 | CSTOPB, CS7 | CSTOPB, false},
      {"7N2 got CS8", CS7 | CSTOPB, CS8 | CSTOPB, true},
      {"7N2 got one stop bit", CS7 | CSTOPB, CS7, true},
      {"7E1 taken", CS7 | PARENB, CS7 | PARENB, false},
      {"7E1 got CS8 no parity", CS7 | PARENB, CS8, true},
      {"7E1 got no parity", CS7 | PARENB, CS7, true},
      {"7O1 got even", CS7 | PARENB | PARODD, CS7 | PARENB, true},
      {"8N1 asked", CS8, CS8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::needs8n1Fallback(withFlags(c.asked), withFlags(c.got)), c.fallback);
  }
  // Stop, parity and size bits must all be replaced, while CREAD and CLOCAL are kept.
  termios t = withFlags(CS7 | CSTOPB | PARENB | PARODD);
  platform::set8n1(t);
  EXPECT_EQ(t.c_cflag, CS8 | CREAD | CLOCAL);
}

// What a real kernel reads back: a pty keeps 8 data bits and no parity (the line leaves a pty's
// bytes alone: it is no wire).
TEST(CharFormat, a_pty_reads_back_8_bits_where_7e1_was_asked) {
  testpty::Pty pty;
  ASSERT_TRUE(pty.ok());
  const int fd = pty.openSlave();
  ASSERT_GE(fd, 0);
  termios asked{};
  ASSERT_EQ(tcgetattr(fd, &asked), 0);
  // CSIZE is a field of several bits and must be cleared first: on Linux, CS7 set over CS8 would
  // still read as CS8.
  asked.c_cflag = (asked.c_cflag & ~(CSIZE | CSTOPB | PARODD)) | CS7 | PARENB;
  // tcsetattr succeeds if any of the changes could be made, so only reading the settings back
  // shows which ones held.
  tcsetattr(fd, TCSANOW, &asked);
  termios got{};
  ASSERT_EQ(tcgetattr(fd, &got), 0);
  close(fd);
  EXPECT_EQ(got.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_TRUE(platform::needs8n1Fallback(asked, got));
}

}  // namespace
