#include "app/command/line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "modbus/modnet.h"
#include "platform/host/board/board.h"
#include "platform/host/board/hostoptions.h"
#include "platform/host/lines/log/trafficlog.h"
#include "platform/host/lines/net/netaddress.h"
#include "platform/host/lines/tty/serialopen.h"

namespace command {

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

// A pty in wire mode (the board's wire:PATH): a terminal that can be opened now.
constexpr std::string_view wirePrefix = "wire:";

std::string wireUnavailable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
  const bool terminal = isatty(fd) == 1;
  ::close(fd);
  return terminal ? "" : "cannot open " + path + ": not a terminal";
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

void wireHost(const LineOptions& line) {
  platform::configureBoard(hostOptionsOf(line), platform::trafficLog());
}

bool speedSupported(int32_t baud) {
  return speedCode(baud) >= 0;
}

std::string lineUnavailable(const LineOptions& line) {
  const std::string path = platform::comDevice(hostOptionsOf(line), 0).path;
  if (path.starts_with(wirePrefix)) return wireUnavailable(path.substr(wirePrefix.size()));
  const platform::LineAddress address = platform::parseLineAddress(path);
  if (!address.ok()) return "bad line address " + address.text + ": " + address.error;
  if (address.network()) return "";
  const platform::SerialDevice device = platform::openSerialDevice(address.text, line.readOnly);
  if (device.status != platform::SerialStatus::opened) return device.notice();
  platform::releaseSerialDevice(device.fd);
  return "";
}

bool isPlainPty(const LineOptions& line) {
  // The kernel's pty slaves have majors 136 to 143 (/dev/pts/N; a link to one is followed).
  constexpr unsigned firstPtyMajor = 136, lastPtyMajor = 143;
  const std::string path = platform::comDevice(hostOptionsOf(line), 0).path;
  struct stat st {};
  if (path.starts_with(wirePrefix) || ::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
    return false;
  return major(st.st_rdev) >= firstPtyMajor && major(st.st_rdev) <= lastPtyMajor;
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

}  // namespace command
