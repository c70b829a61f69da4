// The board of the program's PC: which host line stands behind each COM port, the BIOS in the
// vector table, and the restorers for the ways out.
//
// COMn is wired to the device that VORTEN_COMn names, by default /dev/ttyS0 to /dev/ttyS3 (the
// same PC ports under Linux). The runner is made on the first use of the hardware; its lines
// open their host devices when the UART is first programmed.
#pragma once

#include <string>

#include "platform/host/runner.h"

namespace platform {

// The program's runner, made on first use.
Runner& hostRunner();
// Restores the host runner's devices if it was made (a way out of the program).
void shutdownHostRunner();
// The host device (or address) that COM port `com` (0 to 3) is wired to.
std::string comDevice(int com);

}  // namespace platform
