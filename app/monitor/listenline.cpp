#include "app/monitor/listenline.h"

#include <utility>

#include "modbus/modnet.h"

namespace monitor {

namespace {

// The port driver's code for a speed (serial/comport.h).
constexpr std::pair<int32_t, baudRate> speedCodes[] = {
    {1200, _1200},   {2400, _2400},   {4800, _4800},   {9600, _9600},
    {19200, _19200}, {38400, _38400}, {57600, _57600}, {115200, _115200},
};

baudRate speedCode(int32_t baud) {
  for (const auto& [speed, code] : speedCodes)
    if (speed == baud) return code;
  return _9600;  // the command line takes only the speeds above
}

// The driver's format flags from the format's name: data bits, parity, stop bits ("7E1").
int16_t formatFlags(command::LineFormat format) {
  const char* name = command::lineFormatName(format);
  int16_t flags = name[0] == '7' ? _7BIT : _8BIT;
  if (name[1] != 'N') flags |= PARITY;
  if (name[1] == 'E') flags |= EVEN;
  if (name[2] == '2') flags |= _2STOP;
  return flags;
}

}  // namespace

void openListening(const command::LineOptions& line) {
  com.Init(static_cast<int16_t>(COM1), formatFlags(line.format), speedCode(line.baud));
}

}  // namespace monitor
