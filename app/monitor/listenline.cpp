#include "app/monitor/listenline.h"

#include "app/command/line.h"

namespace monitor {

void openListening(const command::LineOptions& line) {
  command::openLine(line, false);  // OUT2 only: DTR and RTS stay off
}

}  // namespace monitor
