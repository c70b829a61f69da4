// The end of standard input, for a subcommand that runs until its input ends (a poll, the
// monitor) when that input is a pipe or a socket: a terminal or a file is not watched.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace command {

class InputEnd {
 public:
  // `watch` false: never reached.
  explicit InputEnd(bool watch = true) {
    struct stat info {};
    watched_ = watch && fstat(0, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
  }

  // Whether the input has ended: what waits is read and dropped, without waiting.
  bool reached() {
    if (!watched_ || ended_) return ended_;
    pollfd input{0, POLLIN, 0};
    while (!ended_ && poll(&input, 1, 0) > 0) {
      char scratch[256];
      ended_ = ::read(0, scratch, sizeof scratch) <= 0;
    }
    return ended_;
  }

 private:
  bool watched_ = false;
  bool ended_ = false;
};

}  // namespace command
