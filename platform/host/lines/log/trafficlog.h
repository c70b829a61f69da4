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
// ASCII protocols have it, so what came before it is stale, and so is what has not ended by the
// time the next frame is sent: the receiver drops both. A frame that ends after a time-out is
// logged as late. The system above reports time-outs and refused replies; they belong to the line
// that sent last. A frame handed to a line that has nothing on it (its device is down) is logged
// as unsent, and begins an exchange all the same: its time-out tells that nothing left.
//
// A flood costs bounded disk. The first frame after each request (its reply) is always shown in
// full, further ones up to a number of bytes a second; what is stale, and any further frame, is
// counted, with a sample of its first characters, and logged as one "stale" line before the
// port's next line, or once a second:
//
//   ... COM1  stale     :01?x<8F>... (4032 more)  (4096 chars in 37 runs dropped)
//
// Notices are shown as frames are: nothing written can drive the reader's terminal.
//
// A capture (--pcap), when one is attached, gets every frame as the log assembles it, whatever
// the log shows of it: each frame sent, each frame received (a late one as late), and what was
// stale or noise as raw bytes with the reason; time-outs and refusals as notes.
//
// Safe to call from any thread; every line is written whole. One lock order: the log's lock, then
// the capture's, then the writer's queue; nothing is told to anyone under any of them but through
// the log. A capture that stops while the log hands it a frame tells so from under the log's lock
// (its notice comes back as a notice to the log): a notice given on the thread that holds the lock
// waits, and is written as soon as the lock is released. The program's log is written by a
// thread of its own (logwriter.h): no caller waits for the file, and a file that falls behind
// loses lines, counted, and says so once it takes lines again. A write that fails stops the log.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/lines/log/showntext.h"

namespace platform {

namespace capture {
class FrameSink;
enum class Direction : uint8_t;
}  // namespace capture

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
class LogWriter;

// The log of one port. The line calls it.
class LineLog {
 public:
  // Bytes as they are handed to the host device; a frame may come in pieces, and is logged
  // once, at the time its first byte left.
  void sent(std::span<const uint8_t> bytes);
  // Bytes handed to a line with nothing on it: lost, not sent. Logged as `sent` is.
  void unsent(std::span<const uint8_t> bytes);
  // Bytes as they came from the host device, at monotonic time `monotonicNs`.
  void received(std::span<const uint8_t> bytes, int64_t monotonicNs);
  // A notice about the device (it cannot be opened, it hung up, ...).
  void notice(std::string_view text);
  // The settings the device was given ("9600 baud, 7E1").
  void settings(std::string_view text);

  // Frames shown in full after each request: the reply, and an adapter's echo before it.
  static constexpr int shownFramesPerRequest = 2;
  // Log bytes of received frames shown in any second at most; beyond, they are counted as stale.
  static constexpr std::size_t shownBytesPerSecond = 16 * 1024;
  // Characters of a stale run shown as its sample.
  static constexpr std::size_t sampleLimit = 64;

  const std::string& name() const { return name_; }

 private:
  friend class TrafficLog;
  LineLog(TrafficLog& log, std::string name) : log_(log), name_(std::move(name)) {}

  void leave(std::span<const uint8_t> bytes, bool reached);
  void beginExchange(bool reached);
  void take(uint8_t byte, int64_t at);
  void endFrame();
  bool roomToShow(std::size_t bytes, int64_t at);
  // What ends a received run before its LF: the capture names it.
  enum class Cut : uint8_t { byColon, byRequest, byLimit };
  void dropPending(Cut cut);
  void drop(std::string_view text, int64_t at, bool newRun);
  void flushDropped();
  void writeSent();
  void write(int64_t atNs, std::string_view event, std::string_view text);
  void capture(capture::Direction direction, std::string_view bytes, int64_t firstNs,
               int64_t lastNs, std::string_view fault);
  void captureNoise(char c, int64_t at);
  void flushNoise();

  TrafficLog& log_;
  std::string name_;
  std::string frame_;  // the received frame being assembled
  int64_t frameStartNs_ = 0;
  int64_t lastCharNs_ = 0;
  int64_t largestGapNs_ = 0;
  std::string sending_;  // the frame being sent, up to its LF
  int64_t sendingNs_ = 0;
  std::string noise_;  // the rest of an overlong run, for the capture
  int64_t noiseStartNs_ = 0;
  int64_t noiseLastNs_ = 0;
  bool overlong_ = false;  // the received run outgrew a frame: the rest of it, up to LF, is stale
  std::string sinceSent_;  // what was received since the last frame began to leave
  int64_t sentNs_ = 0;
  bool reached_ = true;               // the last frame left (false: the line was down)
  bool timedOut_ = false;             // since the last frame was sent
  int framesShown_ = 0;               // since the last frame was sent
  int64_t shownSinceNs_ = INT64_MIN;  // the second the bytes shown are counted in
  std::size_t shownInSecond_ = 0;
  struct Dropped {
    std::string sample;  // the first sampleLimit characters
    uint64_t chars = 0;
    uint64_t runs = 0;
    int64_t firstNs = 0;
  } dropped_;  // stale characters not logged yet
};

class TrafficLog {
 public:
  // Writes to `out` (not closed by the log) at once, the time since start counted from now.
  TrafficLog(std::FILE* out, LogClock& clock);
  // Writes through `writer`, which no caller waits for; a null writer writes nothing (a log that
  // only assembles the frames for a capture).
  TrafficLog(std::unique_ptr<LogWriter> writer, LogClock& clock);
  ~TrafficLog();
  TrafficLog(const TrafficLog&) = delete;
  TrafficLog& operator=(const TrafficLog&) = delete;

  // Opens `path` to append, through a writer of its own (logwriter.h); null with `error` set
  // when it cannot be opened. The writer's thread is started with the caller's signal mask.
  static std::unique_ptr<TrafficLog> open(const std::string& path, std::string& error,
                                          LogClock& clock = hostLogClock());

  // The log of the port called `name` ("COM1"), made on first use; it lives as long as the log.
  LineLog& line(std::string_view name);

  // Reported by the system above, about the line that sent last.
  void timeOut();                         // no reply in time; logs what had arrived
  void refused(std::string_view reason);  // a reply that failed its checks
  // A notice that concerns no port in particular.
  void notice(std::string_view text);
  // A word from the program about the port called `port` ("COM1"): a note in the log and a
  // comment in the capture (detect's settings, say).
  void annotate(std::string_view port, std::string_view text);
  // The first line of a run: the program and how its ports are wired.
  void header(std::string_view text);
  // Logs what the lines still hold back (stale characters), then waits up to `timeoutMs` for
  // the writer to have written everything; true when it has.
  bool finish(int timeoutMs);

  // The file opened afresh at `path`, as after a rotation: what was queued for the old file is
  // still written there. false, with `error`, when it cannot be opened or the log has no file
  // (the old file stays).
  bool reopen(const std::string& path, std::string& error);

  // Every frame from now on also goes to `sink` (not owned; null: none).
  void setCapture(capture::FrameSink* sink);

  // Longest frame assembled; a longer run without LF is logged in pieces of this size.
  static constexpr std::size_t frameLimit = 1024;

 private:
  friend class LineLog;
  void write(int64_t atNs, std::string_view port, std::string_view event, std::string_view text);
  std::string formatLine(int64_t atNs, std::string_view port, std::string_view event,
                         std::string_view text);
  void put(std::string line);
  int64_t now() { return clock_.monotonicNs(); }
  int64_t wallNs(int64_t monotonicNs) {
    return clock_.realtimeNs() - (clock_.monotonicNs() - monotonicNs);
  }
  void note(std::string_view port, std::string_view text);

  class Hold;
  struct Deferred {
    LineLog* line;  // null: the log's own
    std::string text;
  };
  // A notice given by a callback that runs under the log's lock: kept for when it is released.
  bool defer(LineLog* line, std::string_view text);

  std::FILE* out_ = nullptr;
  std::unique_ptr<LogWriter> writer_;
  int64_t droppedLines_ = 0;  // not taken by the writer since it last took one
  LogClock& clock_;
  int64_t startNs_;
  std::mutex mutex_;  // the lines, the system above and the writes
  std::vector<std::unique_ptr<LineLog>> lines_;
  LineLog* lastSender_ = nullptr;
  capture::FrameSink* capture_ = nullptr;
  std::vector<Deferred> deferred_;
};

// The program's log, if --log opened one, or a log without a file that a capture needs.
bool startTrafficLog(const std::string& path, std::string& error);
TrafficLog* trafficLog();
// The program's capture (--pcap): every line's frames go to `sink` from now on; the program's
// log is made without a file for it if --log opened none. Once; the sink lives to the end.
void startCapture(std::unique_ptr<capture::FrameSink> sink);
// The program's log written out as far as it goes within a moment (a way out of the program).
void finishTrafficLog();

}  // namespace platform
