#include "mbascii/display.h"

namespace mbascii {

std::size_t showByte(unsigned char c, char out[4]) {
  if (c >= 0x20 && c < 0x7F) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  constexpr char digits[] = "0123456789ABCDEF";
  out[0] = '<';
  out[1] = digits[c >> 4];
  out[2] = digits[c & 0x0F];
  out[3] = '>';
  return 4;
}

void appendShown(std::string& out, std::string_view bytes) {
  char one[4];
  for (const char c : bytes) out.append(one, showByte(static_cast<unsigned char>(c), one));
}

std::string shown(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  appendShown(text, bytes);
  return text;
}

}  // namespace mbascii
