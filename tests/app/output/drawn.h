// What a live table's draw puts on a terminal: how it begins and the lines it writes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace output::fixtures {

struct Drawn {
  std::string up;  // "\r\x1b[NA" back over the table drawn last, "\x1b[H\x1b[J" after a resize
  std::vector<std::string> lines;  // each without its clear to the end and its LF
};

inline Drawn linesOf(const std::string& text) {
  Drawn d;
  std::size_t at = 0;
  if (text.starts_with("\r\x1b[")) at = text.find('A') + 1;
  if (text.starts_with("\x1b[H\x1b[J")) at = 6;
  d.up = text.substr(0, at);
  for (std::size_t end; (end = text.find("\x1b[K\n", at)) != std::string::npos; at = end + 4)
    d.lines.push_back(text.substr(at, end - at));
  EXPECT_EQ(text.substr(at), "\x1b[J") << "what a longer table left below is cleared";
  return d;
}

}  // namespace output::fixtures
