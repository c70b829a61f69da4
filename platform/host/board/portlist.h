// vorten --list: each COM port with the host device it is wired to, where that was named, and
// whether VORTEN could have it now (for a network line: whether its server listens, and for
// rfc2217:// whether it takes the COM port option, each found within `probeNs`); then the serial
// devices the system names by their identity.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/host/board/hostoptions.h"

namespace platform {

// The listing, as text. `byIdDir` is where udev links the serial devices by identity.
std::string portList(const HostOptions& options, const std::string& byIdDir = "/dev/serial/by-id",
                     int64_t probeNs = 1'000'000'000);

}  // namespace platform
