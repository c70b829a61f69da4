// Module HEXSTUFF: hexadecimal text and the LRC of a text.
//
// Ranges outside what the callers pass:
// - h2i with a count of 0 reads nothing and returns 0.
// - i2h with a negative count (a char holds -128 to 127, so this is every count outside 0 to
//   127) writes only the NUL and returns dst, as a count of 0 does.
// - checkBuffer stops at the text's NUL or after 127 characters; a frame with no etx before
//   either of them is bad (1).
#include "modbus/hexstuff.h"

#include <cstdint>

const char contable[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                           '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

namespace {

// The longest run of characters checkBuffer counts before its etx (its count is a signed byte).
constexpr int maxFrameChars = 127;

// The digit value of one hex character, in 8-bit arithmetic. Characters above '9' are taken as
// letters (code - 0x37); lower-case a to f read as their capitals. No character is refused:
// anything else contributes its code less 0x30 or 0x37, spilling into the next nibble.
uint8_t digitValue(char c) {
  const auto code = static_cast<uint8_t>(c);
  if (code >= 'a' && code <= 'f') return static_cast<uint8_t>(code - 'a' + 10);
  if (code > '9') return static_cast<uint8_t>(code - 0x37);
  return static_cast<uint8_t>(code - 0x30);
}

uint8_t sumOf(const char* s, int count) {
  uint8_t sum = 0;
  for (int i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(s[i]));
  return sum;
}

// The number of characters before the first etx, or -1 when the text ends (NUL) or
// maxFrameChars characters pass without one.
int charsBeforeEtx(const char* s, char etx) {
  for (int i = 0; i <= maxFrameChars; ++i) {
    if (s[i] == etx) return i;
    if (s[i] == '\0') return -1;
  }
  return -1;
}

}  // namespace

int16_t h2i(const char* src, char cnt) {
  uint16_t result = 0;
  const auto count = static_cast<uint8_t>(cnt);
  for (int i = 0; i < count; ++i) {
    result = static_cast<uint16_t>((result << 4) | digitValue(src[i]));
  }
  return static_cast<int16_t>(result);
}

char* i2h(char* dst, int16_t val, char cnt) {
  const int count = cnt < 0 ? 0 : cnt;
  auto bits = static_cast<uint16_t>(val);
  for (int i = count - 1; i >= 0; --i) {
    dst[i] = contable[bits & 0x0F];
    bits = static_cast<uint16_t>(bits >> 4);
  }
  dst[count] = '\0';
  return dst + count;
}

char nbl2asc(nibble n, char c) {
  const auto byte = static_cast<uint8_t>(c);
  const uint8_t value = n == HIGH ? byte >> 4 : byte & 0x0F;
  return static_cast<char>(value <= 9 ? value + 0x30 : value + 0x37);
}

void addChecksum(char* s, char etx) {
  int length = 0;
  while (s[length] != '\0') ++length;
  const auto checksum = static_cast<uint8_t>(-sumOf(s, length));
  char* end = i2h(s + length, checksum, 2);
  end[0] = etx;
  end[1] = '\0';
}

int16_t checkBuffer(const char* rxBuf, char etx) {
  const int rxCount = charsBeforeEtx(rxBuf, etx);
  if (rxCount < 0) return 1;
  if (rxCount == 1) return 0;
  if (rxCount == 0 || rxCount == 2) return 1;
  // The start character (index 0) is not summed; the two characters before etx are the LRC.
  const auto total =
      static_cast<uint8_t>(sumOf(rxBuf + 1, rxCount - 3) + h2i(rxBuf + rxCount - 2, 2));
  return total == 0 ? 0 : 1;
}
