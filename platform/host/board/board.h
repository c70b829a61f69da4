// The board of the program's PC: which host line stands behind each COM port, the BIOS in the
// vector table, and the restorers for the ways out.
//
// COMn is wired to the device that --comN or VORTEN_COMn names, by default /dev/ttyS0 to
// /dev/ttyS3 (the same PC ports under Linux), with the character format, RS-485, echo and log
// choices of the command line (hostoptions.h). The program configures the board once, at the
// start of main and before it touches the hardware; the lines open their host devices only when
// the UART is first programmed. Nothing below calls back up to rewire it.
#pragma once

#include "platform/host/board/hostoptions.h"
#include "platform/run/runner.h"

namespace platform {

class TrafficLog;

// Makes the program's host runner with the lines `options` name (each logging to `log`, if
// any), installs it with the BIOS in its vector table, and registers its restore on every way
// out. Once per process: a second call is a fault and ends the program.
Runner& configureBoard(const HostOptions& options, TrafficLog* log = nullptr);
// Restores the host runner's devices if the board was configured (a way out of the program).
void shutdownHostRunner();

}  // namespace platform
