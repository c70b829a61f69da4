// The frame log. A line that cannot be written at once is dropped: a log that is full, too big,
// on a full disk or a pipe nobody reads never holds the slave up or ends it.
#pragma once

#include <string>
#include <string_view>

namespace vslave {

class LogSink {
 public:
  LogSink() = default;
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;
  ~LogSink();

  // Truncates path and opens it for appending, without waiting. A FIFO that has no reader yet is
  // held open for reading as well, so that its lines wait there for a reader that comes later.
  bool open(const std::string& path, std::string& error);
  bool isOpen() const { return fd_ >= 0; }

  // One write() per line, so that a reader never sees half a line. The first line dropped is
  // told on standard error; the rest are only counted.
  void write(std::string_view line);
  long dropped() const { return dropped_; }

 private:
  int fd_ = -1;
  std::string path_;
  long dropped_ = 0;
};

}  // namespace vslave
