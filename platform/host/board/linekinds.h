// The kinds of line a COM port can be wired to, told apart by the name of its device, in one
// table (linekinds.cpp) that the board, --list and the subcommands all read:
//
//   wire:PATH            a pty in wire mode, a test facility        platform/host/lines/wire/
//   tcp://HOST:PORT      a raw TCP connection to a device server    platform/host/lines/net/
//   rfc2217://HOST:PORT  Telnet with the COM Port Control Option    platform/host/lines/net/
//   anything else        a host device path                         platform/host/lines/tty/
//
// The prefixes are case-insensitive, as URL schemes are. A new kind of line is one row of the
// table and one folder under platform/host/lines/.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/host/board/hostoptions.h"
#include "platform/host/lines/net/netaddress.h"
#include "platform/pc/line.h"

namespace platform {

class LineLog;

enum class LineKind : uint8_t { device, wire, tcp, rfc2217 };

// A line's name taken apart: its kind and what the line opens.
struct LineName {
  LineKind kind = LineKind::device;
  std::string text;     // as given
  std::string path;     // a device or a wire: what is opened
  LineAddress network;  // tcp:// and rfc2217://: host and port, or why the address is malformed
};

LineName parseLineName(std::string_view text);

// Why `text` cannot wire a COM port, for the command line to refuse it: a malformed tcp:// or
// rfc2217:// address, a wire: that names no pty, or a URL scheme of no kind ("no such kind of
// line: udp:// (tcp:// or rfc2217://)"); empty for a sound name and for any device path.
std::string lineNameError(std::string_view text);

// How hard to try a line for its availability.
struct LineTrial {
  bool readOnly = false;  // a device only listened to (the monitor)
  int64_t probeNs = 0;    // a network line's server is asked within this; 0: not asked
};

struct Availability {
  std::string said;    // for --list: "can be opened", "listening", or why not
  std::string notice;  // for a refusal: "cannot open PATH: why", empty when the line may be used
};

// Whether the line could be had now, each kind tried as it will open.
Availability lineAvailability(const LineName& name, const LineTrial& trial = {});

// The line of COM port `comName` that `name` wires it to, with the command line's choices;
// logging to `log`, if any. Nothing is opened yet.
std::unique_ptr<Line> makeLine(const LineName& name, const HostOptions& options,
                               const std::string& comName, LineLog* log);

}  // namespace platform
