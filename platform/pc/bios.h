// The little of the PC's BIOS that the emulated machine needs: the timer tick's service in
// vector 8, which, reduced to what the hardware needs, ends the interrupt at the 8259. (The tick
// count itself comes from the host clock: biostime in platform.h.)
#pragma once

#include "platform/pc/machine.h"

namespace platform {

// The service the BIOS leaves in vector 8.
void biosTickService();
// Puts the BIOS's vectors into a new machine.
void installBios(Machine& machine);

}  // namespace platform
