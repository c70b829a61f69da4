#include "mbascii/display.h"

namespace mbascii {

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
