// The traffic log's way to its file. Lines go into a bounded queue and a thread of the log's own
// writes them out, so that no caller ever waits for the file: a FIFO whose reader stopped
// reading, a stalled file system or a FIFO that has no reader yet holds that thread alone.
//
// - A queue that is full takes no more: the line is dropped and counted (dropped()), and the
//   caller tells the log's reader once there is room again. The console is told at the first
//   line dropped in the run ("VORTEN: the log FILE falls behind: ...").
// - A write that fails (a file-size limit, a full disk, an I/O error, a reader that went away)
//   stops the log for good, with one line on the console ("VORTEN: the log FILE stopped: why");
//   everything given to it later is let go without a word.
// - The thread blocks every signal but those of a fault in the program: the program's signals
//   are the main line's, and a write to a FIFO whose reader left fails (EPIPE) rather than
//   raising SIGPIPE at the program.
//
// Thread-safe. The thread is never joined: one that waits in a write for ever ends with the
// process, and so does one still writing when the process ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

class LogWriter {
 public:
  using Console = std::function<void(const std::string& line)>;  // "\r\n" ended
  static constexpr std::size_t queueLimit = 256 * 1024;          // bytes waiting, at most

  // Writes to fd, taken over (closed when the thread ends). `name` is how the console's notice
  // calls the file; `console` null: the console's error stream.
  LogWriter(int fd, std::string name, Console console = nullptr);
  // Opens `path` to append without waiting: a FIFO that has no reader yet is opened by the thread
  // once one comes. A symbolic link at the path is not followed. Null with `error` set when the
  // path cannot be opened.
  static std::unique_ptr<LogWriter> open(const std::string& path, std::string& error,
                                         Console console = nullptr);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues `line` for the file: false when it was dropped (the queue is full, or the log stopped).
  bool put(std::string line);
  // Whether a line of `bytes` would be taken now.
  bool hasRoom(std::size_t bytes) const;
  // Waits up to `timeoutMs` for everything queued to be written; true when it was.
  bool drain(int timeoutMs) const;
  bool stopped() const;
  int64_t dropped() const;

  struct State;

 private:
  LogWriter(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive the writer
};

// Writes `line` to the console's error stream in one call (the default console of a writer).
void writeToStandardError(const std::string& line);

}  // namespace platform
