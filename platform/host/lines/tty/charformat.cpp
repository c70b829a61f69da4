/*
 * Converts between 7-bit characters and the 8N1 bytes that carry them, with one table tying each
 * format to its name, parity and stop bits. Encoding and decoding take bit 7 from the same helper,
 * so a byte decodes without error in the format it was encoded in. The termios functions compare
 * and rewrite only the format flags.
 */
#include "platform/host/lines/tty/charformat.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <iterator>

namespace platform {

namespace {

struct FormatInfo {
  CharFormat format;
  const char* name;
  Parity parity;
  uint8_t stopBits;
};

// Indexed by CharFormat.
constexpr FormatInfo formats[] = {
    {CharFormat::n2, "7N2", Parity::none, 2},
    {CharFormat::e1, "7E1", Parity::even, 1},
    {CharFormat::o1, "7O1", Parity::odd, 1},
};

// The enum value is the index, with no range check: the table must keep the enum's order.
const FormatInfo& infoOf(CharFormat format) {
  return formats[static_cast<int>(format)];
}

constexpr uint8_t bit7 = 0x80;
constexpr uint8_t low7 = 0x7F;

// What bit 7 of the 8N1 byte carries for character c.
bool bit7For(uint8_t c, CharFormat format) {
  // 'A' (0x41) has two ones, so 7E1 leaves bit 7 at 0 and 7O1 sets it, giving 0xC1.
  const bool oddOnes = (std::popcount(static_cast<unsigned>(c & low7)) & 1) != 0;
  switch (format) {
    case CharFormat::n2:
      return true;  // the first stop bit
    case CharFormat::e1:
      return oddOnes;  // makes the ones even
    case CharFormat::o1:
      return !oddOnes;  // makes the ones odd
  }
  return true;
}

constexpr tcflag_t formatFlags = CSIZE | CSTOPB | PARENB | PARODD;

}  // namespace

const char* formatName(CharFormat format) {
  return infoOf(format).name;
}

std::optional<CharFormat> formatFromName(std::string_view name) {
  const auto same = [name](const FormatInfo& info) {
    const std::string_view known = info.name;
    // Only the given name is upper-cased, so table names must be in capitals; a name of another
    // length never matches.
    return std::equal(name.begin(), name.end(), known.begin(), known.end(), [](char a, char b) {
      return std::toupper(static_cast<unsigned char>(a)) == b;
    });
  };
  const auto* found = std::find_if(std::begin(formats), std::end(formats), same);
  if (found == std::end(formats)) return std::nullopt;
  return found->format;
}

CharFormat uartFormat(const LineParams& params) {
  if (params.parity == Parity::even) return CharFormat::e1;
  if (params.parity == Parity::odd) return CharFormat::o1;
  return CharFormat::n2;
}

LineParams formatParams(CharFormat format, int32_t baud) {
  const FormatInfo& info = infoOf(format);
  return LineParams{.baud = baud, .dataBits = 7, .parity = info.parity, .stopBits = info.stopBits};
}

uint8_t encode8n1(uint8_t c, CharFormat format) {
  const uint8_t data = c & low7;
  return bit7For(data, format) ? static_cast<uint8_t>(data | bit7) : data;
}

Decoded decode8n1(uint8_t byte, CharFormat format) {
  Decoded d;
  d.c = byte & low7;
  const bool got = (byte & bit7) != 0;
  const bool wanted = bit7For(d.c, format);
  // 0xC1 received as 7E1 gives 'A' with a parity error: the character is returned even when the
  // check fails.
  if (got != wanted) {
    if (format == CharFormat::n2)
      d.framingError = true;
    else
      d.parityError = true;
  }
  return d;
}

bool needs8n1Fallback(const termios& asked, const termios& got) {
  if ((asked.c_cflag & CSIZE) != CS7) return false;
  // The flags read back are compared because tcsetattr reports success if it could make any of the
  // changes.
  return (asked.c_cflag & formatFlags) != (got.c_cflag & formatFlags);
}

void set8n1(termios& t) {
  t.c_cflag = (t.c_cflag & ~formatFlags) | CS8;
}

}  // namespace platform
