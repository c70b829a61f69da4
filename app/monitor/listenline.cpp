#include "app/monitor/listenline.h"

#include "app/shell/line.h"

namespace monitor {

void openListening(const shell::LineOptions& line) {
  shell::openLine(line, false);  // OUT2 only: DTR and RTS stay off
}

}  // namespace monitor
