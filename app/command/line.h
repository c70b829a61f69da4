// COM1 for a subcommand: its host device and format on the board, the device tried before the
// first request, and the port opened as the menus' setupComm opens it.
#pragma once

#include "platform/host/board/hostoptions.h"

#include <string>

#include "app/command/cmdline.h"

namespace command {

// Configures the board with the line's device and format, logging to the traffic log if one was
// opened. The one place that knows how the board takes them; once, before the line is used.
void wireHost(const LineOptions& line);
// How the board takes the line's options.
platform::HostOptions hostOptionsOf(const LineOptions& line);

// Whether the port driver has a code for the speed (57600 comes with a later driver).
bool speedSupported(int32_t baud);

// Whether COM1's host device can be had now: empty, or the notice why not ("cannot open PATH:
// in use by another program"). A network line is tried by the requests themselves.
std::string lineUnavailable(const LineOptions& line);

// Whether COM1's host device is a plain pseudo-terminal (a pty slave, not wire:PATH): one that
// carries bytes whatever speed and format are set.
bool isPlainPty(const LineOptions& line);

// Opens COM1 at the line's speed and format and, with `raiseModem`, raises DTR and RTS as the
// menus' commands do (a line only listened to keeps them off); closes it again.
void openLine(const LineOptions& line, bool raiseModem = true);
void closeLine();

}  // namespace command
