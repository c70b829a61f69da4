#include "platform/pc/bios.h"

#include "platform/pc/ports.h"

namespace platform {

// Runs as an interrupt handler: its port I/O goes to the machine that delivered the tick.
void biosTickService() {
  if (Machine* const machine = Machine::serving()) machine->out(picCommand, picEoi);
}

void installBios(Machine& machine) {
  machine.setBiosTickService(biosTickService);
  machine.setvect(tickVector, biosTickService);
}

}  // namespace platform
