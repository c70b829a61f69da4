// A table redrawn in place on a terminal (poll's values, scan's progress, the monitor's view):
// each draw goes back up to the first line drawn last and draws every line again over it.
//
// How it works
// - Every line is cut to one column less than the terminal's width, so that no line wraps and
//   none leaves the cursor pending at the last column: the cursor goes up exactly the lines
//   that were written.
// - Every line is cleared to its end as it is drawn; what a longer table drawn last left below
//   is cleared at the end.
// - A line is kept free below the table for the cursor, so that drawing never scrolls: at most
//   rows - 1 lines are drawn (23 when the height is not known).
// - After a resize the lines drawn at the old width may have been wrapped again by the terminal,
//   so the count of lines to go up is no longer known: the table is drawn again from the top of
//   the screen, which is cleared.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/output/terminal.h"

namespace output {

// `line` cut to `columns` - 1 columns (79 when the width is not known). A column is a UTF-8
// character; a line is never cut inside one.
std::string_view cutToWidth(std::string_view line, int columns);

// How many lines a table may have on a terminal of `size`.
std::size_t tableRoom(TerminalSize size);

class LiveTable {
 public:
  // The text that draws `lines` (no LF in them; those past the room are left out) over the
  // table drawn last, on a terminal of `size`.
  std::string draw(std::span<const std::string> lines, TerminalSize size);
  // Whether a table was drawn (the next draw goes back up over it).
  bool drawn() const { return drawnLines_ > 0; }

 private:
  int drawnLines_ = 0;
  TerminalSize drawnAt_{};
};

}  // namespace output
