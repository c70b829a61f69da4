#include "app/monitor/listenline.h"

#include "app/shell/line.h"
#include "platform/platform.h"

namespace monitor {

namespace {

// A listener asks for nothing, so all it hears is unasked, and all of it must be decoded: its
// receiver is paced as a 4 Mbaud line (the fastest USB serial adapters), some 20,000 short frames a
// second, not as the 115200 baud that bounds a flood at a prompt.
constexpr int32_t listenPaceBaud = 4'000'000;

}  // namespace

void openListening(const shell::LineOptions& line) {
  shell::openLine(line, false);  // OUT2 only: DTR and RTS stay off
  platform::receivePace(platform::uartBase[0], listenPaceBaud);
}

}  // namespace monitor
