#include "platform/host/lines/log/trafficlog.h"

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

std::mutex startMutex;
std::atomic<TrafficLog*> programLog{nullptr};  // never destroyed: lines may log to the very end

}  // namespace

LogClock& hostLogClock() {
  static HostLogClock clock;
  return clock;
}

std::string shownText(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string shown;
  shown.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F) {
      shown += '<';
      shown += digits[c >> 4];
      shown += digits[c & 0x0F];
      shown += '>';
    } else {
      shown += ch;
    }
  }
  return shown;
}

// ---- One port ---------------------------------------------------------------------------------

void LineLog::sent(std::span<const uint8_t> bytes) {
  const std::lock_guard lock(log_.mutex_);
  for (const uint8_t b : bytes) {
    if (sending_.empty()) {
      // A new frame leaves: whatever is still unended will never be read.
      if (!frame_.empty()) dropPending("stale");
      sendingNs_ = log_.now();
      sentNs_ = sendingNs_;
      sinceSent_.clear();
      timedOut_ = false;
      log_.lastSender_ = this;
    }
    sending_.push_back(static_cast<char>(b));
    if (b == frameEnd)
      writeSent("");
    else if (sending_.size() == TrafficLog::frameLimit)
      writeSent("  (no LF yet)");
  }
}

void LineLog::writeSent(const char* note) {
  log_.write(sendingNs_, name_, "sent", shownText(sending_) + note);
  sending_.clear();
}

void LineLog::received(std::span<const uint8_t> bytes, int64_t monotonicNs) {
  const std::lock_guard lock(log_.mutex_);
  for (const uint8_t b : bytes) take(b, monotonicNs);
}

void LineLog::take(uint8_t byte, int64_t at) {
  appendBounded(sinceSent_, byte);
  if (byte == frameStart && !frame_.empty()) dropPending("stale");
  if (frame_.empty()) {
    frameStartNs_ = at;
    largestGapNs_ = 0;
  } else {
    largestGapNs_ = std::max(largestGapNs_, at - lastCharNs_);
  }
  lastCharNs_ = at;
  frame_.push_back(static_cast<char>(byte));
  if (byte == frameEnd)
    endFrame(timedOut_ ? "late" : "received", "");
  else if (frame_.size() == TrafficLog::frameLimit)
    endFrame("received", ", no LF yet");
}

void LineLog::endFrame(const char* event, const char* note) {
  std::string text = shownText(frame_) + "  (" + characters(frame_.size());
  if (frame_.size() > 1) {
    text += " in " + millis(lastCharNs_ - frameStartNs_) + ", largest gap " + millis(largestGapNs_);
  }
  log_.write(frameStartNs_, name_, event, text + note + ")");
  frame_.clear();
}

void LineLog::dropPending(const char* event) {
  log_.write(frameStartNs_, name_, event,
             shownText(frame_) + "  (" + characters(frame_.size()) + " dropped)");
  frame_.clear();
}

void LineLog::notice(std::string_view text) {
  const std::lock_guard lock(log_.mutex_);
  log_.write(log_.now(), name_, "notice", text);
}

// ---- The log ---------------------------------------------------------------------------------

TrafficLog::TrafficLog(std::FILE* out, LogClock& clock)
    : out_(out), clock_(clock), startNs_(clock.monotonicNs()) {}

TrafficLog::~TrafficLog() {
  if (owned_) std::fclose(out_);
}

std::unique_ptr<TrafficLog> TrafficLog::open(const std::string& path, std::string& error,
                                             LogClock& clock) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::FILE* out = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (out == nullptr) {
    error = std::strerror(errno);
    if (fd >= 0) close(fd);
    return nullptr;
  }
  setvbuf(out, nullptr, _IOLBF, 0);
  auto log = std::make_unique<TrafficLog>(out, clock);
  log->owned_ = true;
  return log;
}

LineLog& TrafficLog::line(std::string_view name) {
  const std::lock_guard lock(mutex_);
  for (const auto& known : lines_) {
    if (known->name() == name) return *known;
  }
  lines_.push_back(std::unique_ptr<LineLog>(new LineLog(*this, std::string(name))));
  return *lines_.back();
}

void TrafficLog::timeOut() {
  const std::lock_guard lock(mutex_);
  const int64_t at = now();
  if (lastSender_ == nullptr) {
    write(at, "-", "time-out", "nothing was sent");
    return;
  }
  LineLog& line = *lastSender_;
  line.timedOut_ = true;
  std::string text = "after " + millis(at - line.sentNs_) + "; ";
  text += line.sinceSent_.empty() ? "nothing had arrived"
                                  : "had arrived: " + shownText(line.sinceSent_);
  write(at, line.name(), "time-out", text);
}

void TrafficLog::refused(std::string_view reason) {
  const std::lock_guard lock(mutex_);
  write(now(), lastSender_ != nullptr ? std::string_view(lastSender_->name()) : "-", "refused",
        reason);
}

void TrafficLog::notice(std::string_view text) {
  const std::lock_guard lock(mutex_);
  write(now(), "-", "notice", text);
}

void TrafficLog::write(int64_t atNs, std::string_view port, std::string_view event,
                       std::string_view text) {
  // The wall-clock time of the moment, read now: a clock set meanwhile shifts no earlier line.
  const int64_t wall = clock_.realtimeNs() - (clock_.monotonicNs() - atNs);
  std::fprintf(out_, "%s %12s  %-5.*s %-9.*s %.*s\n", wallText(wall).c_str(),
               secondsText(atNs - startNs_).c_str(), static_cast<int>(port.size()), port.data(),
               static_cast<int>(event.size()), event.data(), static_cast<int>(text.size()),
               text.data());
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

}  // namespace platform

namespace platform {

void logTimeOut() {
  if (TrafficLog* const log = trafficLog()) log->timeOut();
}

void logRefusedReply(const char* reason) {
  if (TrafficLog* const log = trafficLog()) log->refused(reason);
}

}  // namespace platform
