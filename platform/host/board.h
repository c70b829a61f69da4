// The board of the program's PC: which host line stands behind each COM port, the BIOS in the
// vector table, and the restorers for the ways out.
//
// COMn is wired to the device that --comN or VORTEN_COMn names, by default /dev/ttyS0 to
// /dev/ttyS3 (the same PC ports under Linux), with the character format, RS-485, echo and log
// choices of the command line (hostoptions.h). The runner is made on the first use of the
// hardware, which may come before main (a static timer takes the interrupt flag), so the lines
// are made again when the command line's choices arrive; they open their host devices only when
// the UART is first programmed.
#pragma once

#include <string>

#include "platform/host/runner.h"

namespace platform {

// The program's runner, made on first use.
Runner& hostRunner();
// Restores the host runner's devices if it was made (a way out of the program).
void shutdownHostRunner();
// The command line's choices have changed: the lines are made again (before any was opened).
void rewireBoard();

}  // namespace platform
