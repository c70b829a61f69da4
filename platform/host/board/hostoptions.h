// How the emulated PC meets the host, as the command line gave it: the host device of each COM
// port, the character format, the traffic log, RS-485. Main hands it to the board once
// (board.h), which wires the ports from it. The defaults are the PC as designed: each
// port on the device VORTEN_COMn names, else /dev/ttyS0 to /dev/ttyS3, in 7N2, with no log.
#pragma once

#include <array>
#include <string>

#include "platform/host/lines/tty/charformat.h"
#include "platform/pc/ports.h"

namespace platform {

struct HostOptions {
  std::array<std::string, comPorts> comDevice;  // --comN; empty: not given
  CharFormat format = CharFormat::n2;           // --format
  bool formatFromUart = false;                  // the subcommands program the UART's own
  bool readOnly = false;                        // the monitor: COM1 only listened to
  std::string logPath;                          // --log; empty: no log
  std::string capturePath;                      // --pcap; empty: no capture
  bool rs485 = false;                           // --rs485
  bool echo = false;                            // --echo
};

// Where the host device of a COM port was named.
enum class DeviceSource { option, environment, builtIn };

struct ComDevice {
  std::string path;
  DeviceSource source = DeviceSource::builtIn;
};

// The host device of COM port `com` (0 for COM1): the --comN option, else the variable
// VORTEN_COMn, else /dev/ttySn-1.
ComDevice comDevice(const HostOptions& options, int com);

// "--com1", "VORTEN_COM1" or "default", for the port's listing.
std::string sourceName(int com, DeviceSource source);

}  // namespace platform
