// COM1 opened to listen: the UART programmed at the line's speed and format through the port
// driver (so that its interrupt handler fills the receive ring), and nothing else. The modem
// control register keeps only OUT2, which gates the UART's interrupt onto IRQ4 on the PC: DTR and
// RTS stay off, and THR is never written.
#pragma once

#include "app/shell/lineoptions.h"

namespace monitor {

void openListening(const shell::LineOptions& line);

}  // namespace monitor
