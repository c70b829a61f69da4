// The terminal that a live table is drawn on: its size, and whether it was resized (SIGWINCH)
// since it was last asked.
#pragma once

#include <cstdint>

namespace output {

struct TerminalSize {
  int rows = 0;  // 0: not known
  int columns = 0;
};

// The size of the terminal on `fd` (both 0 when it is none, or its size is not known).
TerminalSize terminalSizeOf(int fd);

// Catches SIGWINCH for as long as the program runs (its default action is to ignore it, so the
// handler changes nothing else); the handler only counts.
void watchResizes();
// How many resizes there were since the watch began (0 before it).
uint32_t resizesSeen();

}  // namespace output
