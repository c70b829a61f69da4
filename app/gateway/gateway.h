// vorten gateway: a Modbus/TCP server in front of the Modbus ASCII line, on one thread: the main
// line, the emulated PC's, serves the network between transactions (server.h), takes the requests
// one at a time (linequeue.h) and runs each through the command mode's transaction, modCommand,
// on COM1, as the other subcommands do: the same driver, UART and checks.
//
// What a request gets back:
// - the slave's reply, or its exception reply, as it came;
// - 0x0B (gateway target device failed to respond) after a time-out or a reply that failed its
//   checks, once --retries resends of a read have failed too (a write, or any other function, is
//   never sent twice);
// - 0x0A (gateway path unavailable) while the line's device cannot be opened;
// - 0x06 (server busy) past --queue; and what request.h says the gateway answers itself.
// A broadcast (unit 0) is sent and nothing is answered.
#pragma once

#include <string_view>

namespace gateway {

inline constexpr const char* verb = "gateway";

inline bool isGateway(const char* word) {
  return word != nullptr && std::string_view(word) == verb;
}

// argv[0] is "gateway". The exit status: 0, 1 (a log or capture that cannot be opened), 2 (the
// command line), 7 (an address that cannot be listened on).
int runGateway(int argc, char** argv);

}  // namespace gateway
