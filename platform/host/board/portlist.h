// vorten --list: each COM port with the host device it is wired to, where that was named, and
// whether VORTEN could have it now; then the serial devices the system names by their identity.
#pragma once

#include <array>
#include <string>

#include "platform/host/board/hostoptions.h"

namespace platform {

// The listing, as text. `byIdDir` is where udev links the serial devices by identity.
std::string portList(const HostOptions& options, const std::string& byIdDir = "/dev/serial/by-id");

}  // namespace platform
