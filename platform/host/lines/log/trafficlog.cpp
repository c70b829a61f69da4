#include "platform/host/lines/log/trafficlog.h"

#include "platform/host/capture/framesink.h"
#include "platform/host/lines/log/logwriter.h"
#include "platform/platform.h"
#include "platform/run/clock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <utility>

namespace platform {

namespace {

constexpr int64_t nsPerUs = 1000;
constexpr int64_t nsPerS = 1000 * 1000 * 1000;
constexpr char frameStart = ':';
constexpr char frameEnd = '\n';

class HostLogClock : public LogClock {
 public:
  int64_t monotonicNs() override { return hostMonotonicNs(); }
  int64_t realtimeNs() override { return read(CLOCK_REALTIME); }

 private:
  static int64_t read(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * nsPerS + ts.tv_nsec;
  }
};

// "2025-12-24 13:45:01.123456 +0100": local time, to the microsecond.
std::string wallText(int64_t realtimeNs) {
  const time_t seconds = static_cast<time_t>(realtimeNs / nsPerS);
  const auto micros = static_cast<long>((realtimeNs % nsPerS) / nsPerUs);
  tm local{};
  localtime_r(&seconds, &local);
  char date[32];
  char zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  char text[64];
  std::snprintf(text, sizeof text, "%s.%06ld %s", date, micros, zone);
  return text;
}

// Seconds to the microsecond, cut like the wall time (not rounded).
std::string secondsText(int64_t ns) {
  const int64_t us = ns / nsPerUs;
  const int64_t magnitude = us < 0 ? -us : us;
  char text[32];
  std::snprintf(text, sizeof text, "%s%" PRId64 ".%06" PRId64, us < 0 ? "-" : "",
                magnitude / 1000000, magnitude % 1000000);
  return text;
}

std::string millis(int64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(ns) / 1e6);
  return text;
}

std::string characters(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " char" : " chars");
}

void appendBounded(std::string& to, uint8_t byte) {
  if (to.size() < TrafficLog::frameLimit) to.push_back(static_cast<char>(byte));
}

thread_local const TrafficLog* heldHere = nullptr;  // the log whose lock this thread holds

std::mutex startMutex;
std::atomic<TrafficLog*> programLog{nullptr};  // never destroyed: lines may log to the very end

}  // namespace

LogClock& hostLogClock() {
  static HostLogClock clock;
  return clock;
}

// ---- The lock ----------------------------------------------------------------------------------

// The log's lock, and what was given under it: notices deferred while it was held are written as
// soon as it is released, each under the lock again.
class TrafficLog::Hold {
 public:
  explicit Hold(TrafficLog& log) : log_(log), outer_(heldHere) {
    log_.mutex_.lock();
    heldHere = &log_;
  }
  ~Hold() {
    std::vector<Deferred> later = std::exchange(log_.deferred_, {});
    heldHere = outer_;
    log_.mutex_.unlock();
    for (const Deferred& notice : later) {
      if (notice.line != nullptr) {
        notice.line->notice(notice.text);
      } else {
        log_.notice(notice.text);
      }
    }
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  TrafficLog& log_;
  const TrafficLog* outer_;
};

bool TrafficLog::defer(LineLog* line, std::string_view text) {
  if (heldHere != this) return false;
  deferred_.push_back({line, std::string(text)});
  return true;
}

// ---- One port ---------------------------------------------------------------------------------

void LineLog::sent(std::span<const uint8_t> bytes) {
  leave(bytes, true);
}

void LineLog::unsent(std::span<const uint8_t> bytes) {
  leave(bytes, false);
}

void LineLog::leave(std::span<const uint8_t> bytes, bool reached) {
  const TrafficLog::Hold hold(log_);
  for (const uint8_t b : bytes) {
    if (sending_.empty()) beginExchange(reached);
    sending_.push_back(static_cast<char>(b));
    if (b == frameEnd || sending_.size() == TrafficLog::frameLimit) writeSent();
  }
}

// A new frame leaves: whatever is still unended will never be read.
void LineLog::beginExchange(bool reached) {
  if (!frame_.empty()) dropPending(Cut::byRequest);
  overlong_ = false;
  flushDropped();
  sendingNs_ = log_.now();
  sentNs_ = sendingNs_;
  sinceSent_.clear();
  reached_ = reached;
  timedOut_ = false;
  framesShown_ = 0;
  log_.lastSender_ = this;
}

void LineLog::writeSent() {
  capture(capture::Direction::sent, sending_, sendingNs_, log_.now(),
          reached_ ? "" : "not sent: the line is down");
  std::string text = shownText(sending_);
  if (sending_.back() != frameEnd) text += "  (no LF yet)";
  if (!reached_) text += "  (nothing left: the line is down)";
  write(sendingNs_, reached_ ? "sent" : "unsent", text);
  sending_.clear();
}

void LineLog::received(std::span<const uint8_t> bytes, int64_t monotonicNs) {
  const TrafficLog::Hold hold(log_);
  for (const uint8_t b : bytes) take(b, monotonicNs);
  if (dropped_.chars > 0 && monotonicNs - dropped_.firstNs >= nsPerS) flushDropped();
}

void LineLog::take(uint8_t byte, int64_t at) {
  appendBounded(sinceSent_, byte);
  if (overlong_ && byte != frameStart) {
    const char c = static_cast<char>(byte);
    drop({&c, 1}, at, false);
    captureNoise(c, at);
    overlong_ = byte != frameEnd;
    if (!overlong_) flushNoise();
    return;
  }
  if (overlong_) flushNoise();
  overlong_ = false;
  if (byte == frameStart && !frame_.empty()) dropPending(Cut::byColon);
  if (frame_.empty()) {
    frameStartNs_ = at;
    largestGapNs_ = 0;
  } else {
    largestGapNs_ = std::max(largestGapNs_, at - lastCharNs_);
  }
  lastCharNs_ = at;
  frame_.push_back(static_cast<char>(byte));
  if (byte == frameEnd) {
    endFrame();
  } else if (frame_.size() == TrafficLog::frameLimit) {
    dropPending(Cut::byLimit);  // longer than any frame: noise, up to its end
    overlong_ = true;
  }
}

// The first frames after a request are shown, the reply and an echo before it (a frame after
// the first one shown only if it begins as a frame does); any further one is counted as stale.
void LineLog::endFrame() {
  capture(capture::Direction::received, frame_, frameStartNs_, lastCharNs_,
          timedOut_ ? "late" : "");
  std::string text = shownText(frame_) + "  (" + characters(frame_.size());
  // The first frame after a request (its reply, if one came) is shown whatever the byte bound:
  // the requests bound those, as they bound the frames sent.
  const bool first = framesShown_ == 0;
  const bool shown =
      first || (framesShown_ < shownFramesPerRequest && frame_.front() == frameStart);
  if (!shown || (!roomToShow(text.size(), frameStartNs_) && !first)) {
    drop(frame_, frameStartNs_, true);  // shown as stale, captured as it came
    frame_.clear();
    return;
  }
  ++framesShown_;
  if (frame_.size() > 1) {
    text += " in " + millis(lastCharNs_ - frameStartNs_) + ", largest gap " + millis(largestGapNs_);
  }
  write(frameStartNs_, timedOut_ ? "late" : "received", text + ")");
  frame_.clear();
}

bool LineLog::roomToShow(std::size_t bytes, int64_t at) {
  if (shownSinceNs_ == INT64_MIN || at - shownSinceNs_ >= nsPerS) {
    shownSinceNs_ = at;
    shownInSecond_ = 0;
  }
  if (shownInSecond_ + bytes > shownBytesPerSecond) return false;
  shownInSecond_ += bytes;
  return true;
}

// The capture's reason for a run dropped before its LF: a frame begun (':') and cut short, or
// characters that never began one, and what ended it.
void LineLog::dropPending(Cut cut) {
  const bool begun = frame_.front() == frameStart;
  constexpr std::string_view reasons[][2] = {
      // begun with ':'                              // not
      {"stale: cut short by the next ':'", "noise before a frame"},
      {"stale: unended at the next request", "noise: unended at the next request"},
      {"noise: no LF within 1024 characters", "noise: no LF within 1024 characters"},
  };
  capture(capture::Direction::received, frame_, frameStartNs_, lastCharNs_,
          reasons[static_cast<std::size_t>(cut)][begun ? 0 : 1]);
  drop(frame_, frameStartNs_, true);
  frame_.clear();
}

void LineLog::capture(capture::Direction direction, std::string_view bytes, int64_t firstNs,
                      int64_t lastNs, std::string_view fault) {
  capture::FrameSink* const sink = log_.capture_;
  if (sink == nullptr || bytes.empty()) return;
  capture::WireFrame frame;
  frame.direction = direction;
  frame.port = name_;
  frame.bytes = {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
  frame.firstNs = log_.wallNs(firstNs);
  frame.lastNs = log_.wallNs(lastNs);
  frame.fault = fault;
  sink->frame(frame);
}

// The rest of an overlong run goes to the capture in pieces of a frame's limit.
void LineLog::captureNoise(char c, int64_t at) {
  if (log_.capture_ == nullptr) return;
  if (noise_.empty()) noiseStartNs_ = at;
  noise_.push_back(c);
  noiseLastNs_ = at;
  if (noise_.size() == TrafficLog::frameLimit) flushNoise();
}

void LineLog::flushNoise() {
  capture(capture::Direction::received, noise_, noiseStartNs_, noiseLastNs_, "noise");
  noise_.clear();
}

void LineLog::drop(std::string_view text, int64_t at, bool newRun) {
  if (dropped_.chars == 0) dropped_.firstNs = at;
  const std::size_t room = sampleLimit - std::min(sampleLimit, dropped_.sample.size());
  dropped_.sample.append(text.substr(0, room));
  dropped_.chars += text.size();
  if (newRun) ++dropped_.runs;
}

void LineLog::flushDropped() {
  if (dropped_.chars == 0) return;
  const Dropped d = std::exchange(dropped_, Dropped{});
  std::string text = shownText(d.sample);
  if (d.chars > d.sample.size())
    text += "... (" + std::to_string(d.chars - d.sample.size()) + " more)";
  text += "  (" + characters(d.chars);
  if (d.runs > 1) text += " in " + std::to_string(d.runs) + " runs";
  log_.write(d.firstNs, name_, "stale", text + " dropped)");
}

// Every other line of the port: what it still holds back as stale comes first.
void LineLog::write(int64_t atNs, std::string_view event, std::string_view text) {
  flushDropped();
  log_.write(atNs, name_, event, text);
}

void LineLog::notice(std::string_view text) {
  if (log_.defer(this, text)) return;
  const TrafficLog::Hold hold(log_);
  write(log_.now(), "notice", shownText(text));
}

void LineLog::settings(std::string_view text) {
  const TrafficLog::Hold hold(log_);
  write(log_.now(), "settings", shownText(text));
}

// ---- The log ---------------------------------------------------------------------------------

TrafficLog::TrafficLog(std::FILE* out, LogClock& clock)
    : out_(out), clock_(clock), startNs_(clock.monotonicNs()) {}

TrafficLog::TrafficLog(std::unique_ptr<LogWriter> writer, LogClock& clock)
    : writer_(std::move(writer)), clock_(clock), startNs_(clock.monotonicNs()) {}

TrafficLog::~TrafficLog() = default;

std::unique_ptr<TrafficLog> TrafficLog::open(const std::string& path, std::string& error,
                                             LogClock& clock) {
  std::unique_ptr<LogWriter> writer = LogWriter::open(path, error);
  if (writer == nullptr) return nullptr;
  return std::make_unique<TrafficLog>(std::move(writer), clock);
}

bool TrafficLog::reopen(const std::string& path, std::string& error) {
  std::unique_ptr<LogWriter> fresh = LogWriter::open(path, error);
  if (fresh == nullptr) return false;
  const std::lock_guard lock(mutex_);
  if (writer_ == nullptr) {
    error = "the log has no file";
    return false;
  }
  writer_.swap(fresh);  // the old writer, let go, finishes its queue on its own thread
  return true;
}

LineLog& TrafficLog::line(std::string_view name) {
  const Hold hold(*this);
  for (const auto& known : lines_) {
    if (known->name() == name) return *known;
  }
  lines_.push_back(std::unique_ptr<LineLog>(new LineLog(*this, std::string(name))));
  return *lines_.back();
}

void TrafficLog::timeOut() {
  const Hold hold(*this);
  const int64_t at = now();
  if (lastSender_ == nullptr) {
    write(at, "-", "time-out", "nothing was sent");
    return;
  }
  LineLog& line = *lastSender_;
  line.timedOut_ = true;
  std::string text = "after " + millis(at - line.sentNs_) + "; ";
  if (!line.reached_) text += "nothing was sent: the line is down; ";
  text += line.sinceSent_.empty() ? "nothing had arrived"
                                  : "had arrived: " + shownText(line.sinceSent_);
  line.write(at, "time-out", text);
  note(line.name(), "time-out " + text);
}

void TrafficLog::refused(std::string_view reason) {
  const Hold hold(*this);
  if (lastSender_ == nullptr) {
    write(now(), "-", "refused", shownText(reason));
    return;
  }
  lastSender_->write(now(), "refused", shownText(reason));
  note(lastSender_->name(), "refused: " + std::string(reason));
}

void TrafficLog::setCapture(capture::FrameSink* sink) {
  const Hold hold(*this);
  capture_ = sink;
}

void TrafficLog::note(std::string_view port, std::string_view text) {
  if (capture_ != nullptr) capture_->note(port, text, clock_.realtimeNs());
}

void TrafficLog::notice(std::string_view text) {
  if (defer(nullptr, text)) return;
  const Hold hold(*this);
  write(now(), "-", "notice", shownText(text));
}

void TrafficLog::annotate(std::string_view port, std::string_view text) {
  const Hold hold(*this);
  write(now(), port, "note", shownText(text));
  note(port, text);
}

void TrafficLog::header(std::string_view text) {
  const Hold hold(*this);
  write(now(), "-", "start", shownText(text));
}

bool TrafficLog::finish(int timeoutMs) {
  {
    const Hold hold(*this);
    for (const auto& line : lines_) line->flushDropped();
  }
  if (writer_ != nullptr) return writer_->drain(timeoutMs);
  return out_ == nullptr || std::fflush(out_) == 0;
}

std::string TrafficLog::formatLine(int64_t atNs, std::string_view port, std::string_view event,
                                   std::string_view text) {
  // The wall-clock time of the moment, read now: a clock set meanwhile shifts no earlier line.
  const int64_t wall = clock_.realtimeNs() - (clock_.monotonicNs() - atNs);
  char head[128];
  const int n = std::snprintf(head, sizeof head, "%s %12s  %-5.*s %-9.*s ", wallText(wall).c_str(),
                              secondsText(atNs - startNs_).c_str(), static_cast<int>(port.size()),
                              port.data(), static_cast<int>(event.size()), event.data());
  std::string line(head, static_cast<std::size_t>(std::clamp(n, 0, int{sizeof head - 1})));
  line.append(text);
  line += '\n';
  return line;
}

void TrafficLog::write(int64_t atNs, std::string_view port, std::string_view event,
                       std::string_view text) {
  if (writer_ == nullptr && out_ == nullptr) return;  // a log only for a capture
  put(formatLine(atNs, port, event, text));
}

// A writer that fell behind is told how many lines it lost before the first it takes again.
void TrafficLog::put(std::string line) {
  if (writer_ == nullptr) {
    if (out_ != nullptr) std::fputs(line.c_str(), out_);
    return;
  }
  if (droppedLines_ > 0) {
    const std::string lost = formatLine(
        now(), "-", "notice",
        std::to_string(droppedLines_) + " lines dropped: the log's file did not take them");
    if (!writer_->hasRoom(lost.size() + line.size())) {
      ++droppedLines_;
      return;
    }
    writer_->put(lost);
    droppedLines_ = 0;
  }
  if (!writer_->put(std::move(line)) && !writer_->stopped()) ++droppedLines_;
}

// ---- The program's log -------------------------------------------------------------------------

bool startTrafficLog(const std::string& path, std::string& error) {
  const std::lock_guard lock(startMutex);
  if (programLog.load() != nullptr) {
    error = "a log is already open";
    return false;
  }
  std::unique_ptr<TrafficLog> log = TrafficLog::open(path, error);
  if (log == nullptr) return false;
  programLog.store(log.release());
  return true;
}

TrafficLog* trafficLog() {
  return programLog.load();
}

void startCapture(std::unique_ptr<capture::FrameSink> sink) {
  const std::lock_guard lock(startMutex);
  if (programLog.load() == nullptr)
    programLog.store(new TrafficLog(std::unique_ptr<LogWriter>(), hostLogClock()));
  programLog.load()->setCapture(sink.release());  // lives to the end, as the log does
}

void finishTrafficLog() {
  constexpr int moment = 300;  // ms: a file that takes nothing holds the way out no longer
  if (TrafficLog* const log = trafficLog()) log->finish(moment);
}

}  // namespace platform

namespace platform {

void logTimeOut() {
  if (TrafficLog* const log = trafficLog()) log->timeOut();
}

void logRefusedReply(const char* reason) {
  if (TrafficLog* const log = trafficLog()) log->refused(reason);
}

}  // namespace platform
