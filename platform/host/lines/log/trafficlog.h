// The timed traffic log (--log FILE): what really went over each line, one line per event, for an
// engineer to read beside the screen.
//
//   2025-12-24 13:45:01.123456 +0100     12.345678  COM1 sent      :010300000001FB<0D><0A>
//   2025-12-24 13:45:01.141002 +0100     12.363124  COM1 received  :01030204D224<0D><0A>  (15 ...
//
// Each line carries the wall-clock time to the microsecond and the seconds since the log was
// opened (the program's start), then the port, the event and its text. Characters are shown as
// the screen shows a reply: control characters and bytes from 0x7F up as <hh>.
//
// A line reports what it sends as it leaves and what it receives as it arrives; the log assembles
// the received bytes into frames, from the first character to the LF, and gives each frame's
// duration and the largest gap between two of its characters. A ':' begins a frame afresh, as the
// ASCII protocols have it, so what came before it is logged as stale, and so is what has not
// ended by the time the next frame is sent: the receiver drops both. A frame that ends after a
// time-out is logged as late. The system above reports time-outs and refused replies; they
// belong to the line that sent last.
//
// Safe to call from any thread; every line is written whole. Write failures are ignored: the log
// never disturbs the program.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The log's two time bases.
class LogClock {
 public:
  virtual ~LogClock() = default;
  virtual int64_t monotonicNs() = 0;  // CLOCK_MONOTONIC, as the lines stamp what they receive
  virtual int64_t realtimeNs() = 0;   // CLOCK_REALTIME: nanoseconds since the epoch
};

// The host's clocks.
LogClock& hostLogClock();

class TrafficLog;

// The log of one port. The line calls it.
class LineLog {
 public:
  // Bytes as they are handed to the host device; a frame may come in pieces, and is logged
  // once, at the time its first byte left.
  void sent(std::span<const uint8_t> bytes);
  // Bytes as they came from the host device, at monotonic time `monotonicNs`.
  void received(std::span<const uint8_t> bytes, int64_t monotonicNs);
  // A notice about the device (it cannot be opened, it hung up, ...).
  void notice(std::string_view text);

  const std::string& name() const { return name_; }

 private:
  friend class TrafficLog;
  LineLog(TrafficLog& log, std::string name) : log_(log), name_(std::move(name)) {}

  void take(uint8_t byte, int64_t at);
  void endFrame(const char* event, const char* note);
  void dropPending(const char* event);
  void writeSent(const char* note);

  TrafficLog& log_;
  std::string name_;
  std::string frame_;  // the received frame being assembled
  int64_t frameStartNs_ = 0;
  int64_t lastCharNs_ = 0;
  int64_t largestGapNs_ = 0;
  std::string sending_;  // the frame being sent, up to its LF
  int64_t sendingNs_ = 0;
  std::string sinceSent_;  // what was received since the last frame began to leave
  int64_t sentNs_ = 0;
  bool timedOut_ = false;  // since the last frame was sent
};

class TrafficLog {
 public:
  // Writes to `out` (not closed by the log), the time since start counted from now.
  TrafficLog(std::FILE* out, LogClock& clock);
  ~TrafficLog();
  TrafficLog(const TrafficLog&) = delete;
  TrafficLog& operator=(const TrafficLog&) = delete;

  // Opens `path` to append, line-buffered; null with `error` set when it cannot be opened.
  static std::unique_ptr<TrafficLog> open(const std::string& path, std::string& error,
                                          LogClock& clock = hostLogClock());

  // The log of the port called `name` ("COM1"), made on first use; it lives as long as the log.
  LineLog& line(std::string_view name);

  // Reported by the system above, about the line that sent last.
  void timeOut();                         // no reply in time; logs what had arrived
  void refused(std::string_view reason);  // a reply that failed its checks
  // A notice that concerns no port in particular.
  void notice(std::string_view text);

  // Longest frame assembled; a longer run without LF is logged in pieces of this size.
  static constexpr std::size_t frameLimit = 1024;

 private:
  friend class LineLog;
  void write(int64_t atNs, std::string_view port, std::string_view event, std::string_view text);
  int64_t now() { return clock_.monotonicNs(); }

  std::FILE* out_;
  bool owned_ = false;
  LogClock& clock_;
  int64_t startNs_;
  std::mutex mutex_;  // the lines, the system above and the writes
  std::vector<std::unique_ptr<LineLog>> lines_;
  LineLog* lastSender_ = nullptr;
};

// Characters as the screen shows a reply: printable ASCII as it is, anything else as <hh>.
std::string shownText(std::string_view bytes);

// The program's log, if --log opened one.
bool startTrafficLog(const std::string& path, std::string& error);
TrafficLog* trafficLog();

}  // namespace platform
