#include "app/shell/line.h"

#include "modbus/modnet.h"
#include "platform/host/board/hostoptions.h"
#include "platform/host/board/linekinds.h"
#include "platform/host/lines/log/trafficlog.h"

namespace shell {

namespace {

struct FormatInfo {
  int16_t flags;                   // dataFmt
  platform::CharFormat sevenBits;  // how the host line carries a 7-bit format
};

// In the order of LineFormat: 7E1 7O1 7N2 8N1 8E1 8O1 8N2.
constexpr FormatInfo formats[] = {
    {_7BIT | PARITY | EVEN, platform::CharFormat::e1}, {_7BIT | PARITY, platform::CharFormat::o1},
    {_7BIT | _2STOP, platform::CharFormat::n2},        {_8BIT, platform::CharFormat::n2},
    {_8BIT | PARITY | EVEN, platform::CharFormat::n2}, {_8BIT | PARITY, platform::CharFormat::n2},
    {_8BIT | _2STOP, platform::CharFormat::n2},
};

struct SpeedInfo {
  int32_t baud;
  int16_t code;
};
constexpr SpeedInfo speedCodes[] = {
    {1200, _1200},   {2400, _2400},   {4800, _4800},   {9600, _9600},
    {19200, _19200}, {38400, _38400}, {57600, _57600}, {115200, _115200},
};

int16_t speedCode(int32_t baud) {
  for (const SpeedInfo& s : speedCodes)
    if (s.baud == baud) return s.code;
  return -1;
}

const FormatInfo& formatInfo(LineFormat format) {
  return formats[static_cast<std::size_t>(format)];
}

}  // namespace

platform::HostOptions hostOptionsOf(const LineOptions& line) {
  platform::HostOptions host;
  host.comDevice[0] = line.device;
  host.format = formatInfo(line.format).sevenBits;
  host.formatFromUart = true;  // each request programs the UART with the line's own format
  host.logPath = line.logPath;
  host.capturePath = line.capturePath;
  host.readOnly = line.readOnly;
  host.rs485 = line.rs485;
  host.echo = line.echo;
  return host;
}

bool speedSupported(int32_t baud) {
  return speedCode(baud) >= 0;
}

std::string lineUnavailable(const platform::HostOptions& host) {
  const std::string path = platform::comDevice(host, 0).path;
  constexpr int64_t connectBoundNs = 1'000'000'000;
  return platform::lineAvailability(platform::parseLineName(path),
                                    {.readOnly = host.readOnly, .probeNs = connectBoundNs})
      .notice;
}

void openLine(const LineOptions& line, bool raiseModem) {
  com.Init(static_cast<int16_t>(COM1), formatInfo(line.format).flags, speedCode(line.baud));
  if (!raiseModem) return;
  com.ModemControlOn(1);
  com.ModemControlOn(2);
}

void closeLine() {
  com.Disable();
}

}  // namespace shell
