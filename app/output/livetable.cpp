/*
 * Makes the escape sequences and cut lines that redraw a table in place; the caller writes the
 * returned text. Each draw() relies on the line count and size kept from the one before, so its
 * text must reach the terminal in order.
 */
#include "app/output/livetable.h"

#include <algorithm>

namespace output {

namespace {

constexpr int unknownColumns = 80;
constexpr int unknownRows = 24;

bool continuesCharacter(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string_view cutToWidth(std::string_view line, int columns) {
  const int width = (columns > 1 ? columns : unknownColumns) - 1;
  int used = 0;
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (continuesCharacter(line[at])) continue;
    // Tested before the character is counted, so the cut falls on the first byte of the one that
    // no longer fits: at 80 columns, the 80th.
    if (used == width) return line.substr(0, at);
    ++used;
  }
  return line;
}

std::size_t tableRoom(TerminalSize size) {
  // A terminal of one row still gets one line.
  return static_cast<std::size_t>(std::max(1, (size.rows > 0 ? size.rows : unknownRows) - 1));
}

std::string LiveTable::draw(std::span<const std::string> lines, TerminalSize size) {
  const bool resized = size.rows != drawnAt_.rows || size.columns != drawnAt_.columns;
  std::string text;
  if (drawnLines_ > 0)
    text += resized ? "\x1b[H\x1b[J" : "\r\x1b[" + std::to_string(drawnLines_) + "A";
  const std::size_t shown = std::min(lines.size(), tableRoom(size));
  for (std::size_t i = 0; i < shown; ++i) {
    text += cutToWidth(lines[i], size.columns);
    text += "\x1b[K\n";
  }
  text += "\x1b[J";
  drawnLines_ = static_cast<int>(shown);
  drawnAt_ = size;
  return text;
}

}  // namespace output
