// What a COM port is wired to, from its VORTEN_COMn text: tcp://HOST:PORT (a raw TCP
// connection to a serial device server), rfc2217://HOST:PORT (Telnet with the COM Port Control
// Option), or else a host device path. HOST is a name, an IPv4 address or an IPv6 address in
// brackets ([::1]); PORT is 1 to 65535. The scheme is case-insensitive, as in any URL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

enum class LineScheme : uint8_t { device, tcp, rfc2217 };

struct LineAddress {
  LineScheme scheme = LineScheme::device;
  std::string text;   // as given
  std::string host;   // without brackets
  uint16_t port = 0;  // 0 for a device
  std::string error;  // why a network address is malformed; empty when it is sound
  bool ok() const { return error.empty(); }
  bool network() const { return scheme != LineScheme::device; }
};

LineAddress parseLineAddress(std::string_view text);

}  // namespace platform
