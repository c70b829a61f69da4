// COM1 for a subcommand: how the board takes the line's options, the device tried before the
// first request, and the port opened as the menus' setupComm opens it.
#pragma once

#include <string>

#include "app/shell/lineoptions.h"
#include "platform/host/board/hostoptions.h"

namespace shell {

// How the board takes the line's options (computed once a run, by the start-up).
platform::HostOptions hostOptionsOf(const LineOptions& line);

// Whether the port driver has a code for the speed (57600 comes with a later driver).
bool speedSupported(int32_t baud);

// Whether COM1's host device can be had now: empty, or the notice why not ("cannot open PATH:
// in use by another program", "cannot connect to tcp://HOST:PORT: Connection refused").
std::string lineUnavailable(const platform::HostOptions& host);

// Opens COM1 at the line's speed and format and, with `raiseModem`, raises DTR and RTS as the
// menus' commands do (a line only listened to keeps them off); closes it again.
void openLine(const LineOptions& line, bool raiseModem = true);
void closeLine();

}  // namespace shell
