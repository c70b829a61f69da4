/*
 * Writes log lines through a non-blocking descriptor, so that a reader that is slow or absent
 * costs lines, tallied in dropped_, and not the caller's time.
 */
#include "logsink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vslave {

LogSink::~LogSink() {
  if (fd_ >= 0) close(fd_);
}

bool LogSink::open(const std::string& path, std::string& error) {
  path_ = path;
  fd_ =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0644);
  // ENXIO: a FIFO without a reader, which a non-blocking open for writing only refuses.
  if (fd_ < 0 && errno == ENXIO) fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) error = path + ": " + std::strerror(errno);
  return fd_ >= 0;
}

void LogSink::write(std::string_view line) {
  // Without an open log, lines are ignored and do not count as dropped.
  if (fd_ < 0) return;
  ssize_t n = 0;
  // A write that fails with EINTR has transferred nothing, so repeating it cannot duplicate text.
  do {
    n = ::write(fd_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(line.size())) return;
  if (dropped_++ == 0) {
    std::fprintf(stderr,
                 "vorten-slave: log %s: %s; lines that cannot be written at once are dropped\n",
                 path_.c_str(), n < 0 ? std::strerror(errno) : "short write");
  }
}

}  // namespace vslave
