// How bytes from outside (a line, a peer, a register) are shown on a terminal or in a log:
// printable ASCII (0x20 to 0x7E) as it is, every other byte as '<', two upper-case hex digits,
// '>' (CR is <0D>). The menus show a reply's characters the same way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mbascii {

// One byte into out: 1 character, or 4 for <hh>; the number written. Inline, for the console's
// and the log's platform::showCharacter.
inline std::size_t showByte(unsigned char c, char out[4]) {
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

void appendShown(std::string& out, std::string_view bytes);
std::string shown(std::string_view bytes);

}  // namespace mbascii
