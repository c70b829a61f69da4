// Byte strings for the network line tests: written as numbers or text, joined, shown as hex; and
// what a COM Port Control server and client say to each other.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>

#include "platform/host/lines/net/telnet.h"

namespace netbytes {

using platform::telnet::Bytes;

inline Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

inline Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::string hex(const Bytes& b) {
  std::string out;
  char buf[4];
  for (uint8_t byte : b) {
    std::snprintf(buf, sizeof buf, "%02x ", byte);
    out += buf;
  }
  return out;
}

// ---- COM Port Control talk --------------------------------------------------------------------

// A server reply: IAC SB COM-PORT-OPTION (command + 100) value IAC SE, the value escaped.
inline Bytes reply(platform::telnet::ComCommand command, const Bytes& value) {
  Bytes out;
  platform::telnet::appendComCommand(
      out,
      static_cast<platform::telnet::ComCommand>(static_cast<int>(command) +
                                                platform::telnet::serverReplyOffset),
      value);
  return out;
}

inline Bytes modemState(uint8_t bits) {
  return reply(platform::telnet::ComCommand::notifyModemState, bytes({bits}));
}

// What a real server (ser2net) opens with: SGA both ways, no echo, BINARY, COM-PORT-OPTION.
inline const Bytes greeting = bytes(
    {255, 251, 3, 255, 253, 3, 255, 251, 1, 255, 254, 1, 255, 253, 0, 255, 251, 0, 255, 253, 44});
// What the client opens with: WILL BINARY, SGA and COM-PORT-OPTION; DO BINARY and SGA.
inline const Bytes opening =
    bytes({255, 251, 0, 255, 251, 3, 255, 251, 44, 255, 253, 0, 255, 253, 3});
// The client's answer to the greeting: it wants no echo.
inline const Bytes noEcho = bytes({255, 254, 1});

// What the client sends once the server took the option: the settings, no flow control, the
// modem-state mask, DTR and RTS, the purge of the server's receive buffer.
inline Bytes takenCommands(const platform::LineParams& wire, bool dtr, bool rts) {
  using platform::telnet::ComControl;
  namespace t = platform::telnet;
  return t::lineSettings(wire) + t::setControl(ComControl::noFlowControl) +
         t::setModemStateMask(0xFF) + t::setControl(dtr ? ComControl::dtrOn : ComControl::dtrOff) +
         t::setControl(rts ? ComControl::rtsOn : ComControl::rtsOff) +
         t::purgeData(t::ComPurge::receiveBuffer);
}

}  // namespace netbytes
