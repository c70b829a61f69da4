#include "platform/host/lines/log/showntext.h"

#include "platform/platform.h"

namespace platform {

std::string shownText(std::string_view bytes) {
  std::string shown;
  shown.reserve(bytes.size());
  char one[4];
  for (const char ch : bytes) shown.append(one, showCharacter(static_cast<unsigned char>(ch), one));
  return shown;
}

}  // namespace platform
