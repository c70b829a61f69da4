// How a host call on a non-blocking descriptor failed: an error that is no failure.
#pragma once

#include <cerrno>

namespace platform {

// The call would have blocked or was interrupted: nothing is wrong, try again later.
inline bool tryAgainLater(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace platform
