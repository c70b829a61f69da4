// What `vorten --list` says of a network line: whether the server is there now, found within a
// short bound by the same steps the line takes (the lookup, a connect to each address in turn),
// and for rfc2217:// whether it takes the COM port option (WILL COM-PORT-OPTION, then the
// server's DO or DONT). Blocks for at most the bound; the connection is closed again.
#pragma once

#include <cstdint>
#include <string>

#include "platform/host/lines/net/netaddress.h"

namespace platform {

// "listening", "listening; takes the COM port option", "Connection refused", "cannot resolve
// HOST: ...", "no answer within 1 s", ...
std::string probeNetLine(const LineAddress& address, int64_t boundNs = 1'000'000'000);

}  // namespace platform
