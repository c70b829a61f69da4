// What a host line tells the operator: a device that cannot be opened, a server that went away,
// a setting the far end refused. One path for every line: a notice goes to the console's error
// stream as one line ("VORTEN: COM1: text") and to the traffic log, with control characters shown
// as <hh>, so that a device path or a server's text cannot drive the reader's terminal.
//
// A notice is told once per cause (a key the line chooses, for example "open" or "dtr") until the
// line clears that cause, when the condition it reported has ended; telling the same cause again
// with another text tells the new text. However many causes come and go, at most `burst` notices
// are told in any second; the rest are counted and told as "N more notices suppressed" with the
// next notice that may be told, or at the next `flush`.
//
// Not thread-safe: each line calls its own from under the runner's device lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class LineLog;

class LineNotices {
 public:
  using Sink = std::function<void(const std::string& line)>;  // one whole line, "\r\n" ended
  static constexpr int burst = 4;                             // notices told in any second at most

  // `console` null: the console's error stream.
  LineNotices(std::string comName, LineLog* log, Sink console = nullptr);

  // Tells `text` unless `cause` was told with the same text and not cleared since.
  void tell(std::string_view cause, std::string_view text, int64_t nowNs);
  // The condition behind `cause` has ended: it is told again when it comes back.
  void clear(std::string_view cause);
  bool told(std::string_view cause) const;
  // Tells how many were suppressed, if any, once the second they fell in is over.
  void flush(int64_t nowNs);
  // Whether some were suppressed and wait to be told (flush then wants the time).
  bool holdsBack() const { return suppressed_ > 0; }

 private:
  struct Told {
    std::string cause;
    std::string text;
  };
  void emit(std::string_view text);
  bool roomAt(int64_t nowNs);

  std::string comName_;
  LineLog* log_;
  Sink console_;
  std::vector<Told> told_;  // a few causes per line: a list is enough
  int64_t windowStartNs_ = INT64_MIN;
  int inWindow_ = 0;
  int64_t suppressed_ = 0;
};

}  // namespace platform
