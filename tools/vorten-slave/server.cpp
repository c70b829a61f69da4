#include "server.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mbascii/display.h"
#include "mbascii/pdu.h"

namespace vslave {

namespace {

using std::chrono::milliseconds;

// An endless reply sends one character this often, and stops after this many.
constexpr milliseconds kEndlessGap{2};
// With the 2 ms gap above, 5000 characters take about 10 s to send.
constexpr std::size_t kEndlessLength = 5000;
constexpr char kEndlessDigits[] = "0123456789ABCDEF0123456789abcdef";

// Stands in for the configured faults once faultCount requests have had them.
const Faults kNoFaults{};

constexpr std::chrono::nanoseconds kFrameSilence{mbascii::frameSilenceNs};

// In wire mode: how long no byte at all makes the line idle for a character that waits for more.
constexpr milliseconds kQuietLine{20};

// Call this only for a faulty character: what is neither a break nor a framing error is named a
// parity error.
const char* lineFault(const platform::wire::Received& r) {
  if (r.lineBreak) return "break";
  return r.framingError ? "framing error" : "parity error";
}

// The text as a log line shows it: no CR LF at the end, other control characters as <XX>.
std::string printable(std::string_view text) {
  if (text.ends_with("\r\n")) text.remove_suffix(2);
  return mbascii::shown(text);
}

std::string endlessText(const std::string& noise, const Bytes& message, bool lowerCase) {
  std::string text = noise + mbascii::frameStart + mbascii::hexText(message, lowerCase);
  const std::size_t half = lowerCase ? 16 : 0;
  for (std::size_t i = 0; text.size() < kEndlessLength; ++i) text += kEndlessDigits[half + i % 16];
  text.resize(kEndlessLength);
  return text;
}

}  // namespace

Server::Server(const Options& options, const Line& line, LogSink& log, int stopFd)
    : options_(options), line_(line), log_(log), stopFd_(stopFd) {
  // Unit 0 is the broadcast address, so the loop starts at 1 and models_[0] stays empty.
  for (std::size_t unit = 1; unit < models_.size(); ++unit) {
    if (options.units.test(unit)) models_[unit] = std::make_unique<DataModel>(options.range);
  }
  if (options.wire) receiver_.emplace(platform::wire::Settings{options.baud, options.format});
}

int Server::run() {
  for (;;) {
    pollfd fds[2] = {
        {line_.fd, static_cast<short>(POLLIN | (writeBlocked_ ? POLLOUT : 0)), 0},
        {stopFd_, POLLIN, 0},
    };
    // POLLOUT is asked for only while a write is blocked; a line with room would otherwise end
    // every poll at once.
    if (poll(fds, 2, pollTimeoutMs()) < 0) {
      if (errno == EINTR) continue;
      std::perror("vorten-slave: poll");
      return 1;
    }
    if (fds[1].revents != 0) return 0;
    // The idle time is handled before new input is read, so a character still waiting is settled
    // before later bytes reach the receiver.
    if (idleDue_ && Clock::now() >= *idleDue_) {
      receiver_->idle(heard_);
      takeHeard();
    }
    if (fds[0].revents & POLLOUT) writeBlocked_ = false;
    // Input is tested before hang-up, so bytes that came before the far end went away are still
    // read.
    if (fds[0].revents & POLLIN) {
      if (!takeInput()) return 1;
    } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      // A dead descriptor polls as ready for ever: stop rather than spin.
      std::fprintf(stderr, "vorten-slave: %s hung up\n", line_.path.c_str());
      return 1;
    }
    // Output comes last, so a reply queued by this round's input and already due leaves without
    // another poll.
    if (!pumpOutput()) return 1;
  }
}

// Gives the earlier of the idle deadline and the front reply's due time, or -1 to wait without
// limit. A blocked reply is left out: POLLOUT wakes the loop for it, and its past due time would
// give 0 again and again.
int Server::pollTimeoutMs() const {
  std::optional<Clock::time_point> due = idleDue_;
  if (!writeBlocked_ && !queue_.empty() && (!due || queue_.front().due < *due)) {
    due = queue_.front().due;
  }
  if (!due) return -1;
  const auto wait = *due - Clock::now();
  if (wait <= Clock::duration::zero()) return 0;
  // Rounded up, so 1.2 ms waits 2 ms; rounding down would wake the loop early and make it spin
  // until the time came.
  return static_cast<int>(std::chrono::ceil<milliseconds>(wait).count());
}

bool Server::takeInput() {
  char buf[512];
  const ssize_t n = read(line_.fd, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) {
    std::fprintf(stderr, "vorten-slave: reading %s: %s\n", line_.path.c_str(),
                 n == 0 ? "end of file" : std::strerror(errno));
    return false;
  }
  if (receiver_) {
    receiver_->take({reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n)},
                    heard_);
    takeHeard();
    return true;
  }
  // The master's line carries 7 data bits; a pty or an 8-bit line may hand over an eighth.
  for (ssize_t i = 0; i < n; ++i) takeChar(static_cast<char>(buf[i] & 0x7F));
  return true;
}

void Server::takeHeard() {
  for (const platform::wire::Received& r : heard_) {
    takeChar(static_cast<char>(r.c & 0x7F), r.faulty() ? lineFault(r) : nullptr);
  }
  heard_.clear();
  // Each batch restarts the quiet period, and it runs only while the receiver holds an unfinished
  // character.
  idleDue_.reset();
  if (receiver_->waiting()) idleDue_ = Clock::now() + kQuietLine;
}

// A silence of more than 1 s between two characters of a frame spoils it: a serial line's
// receiver takes the frame as broken, as the monitor does.
void Server::takeChar(char c, const char* fault) {
  const Clock::time_point now = Clock::now();
  const bool silence = lastChar_ && now - *lastChar_ > kFrameSilence;
  lastChar_ = now;
  if (silence && fault == nullptr && c != mbascii::frameStart && collector_.inFrame()) {
    fault = "silence of more than 1 s";
  }
  switch (collector_.take(c, fault)) {
    case FrameCollector::Event::frameStart:
      onFrameStart();
      break;
    case FrameCollector::Event::frameEnd:
      onFrame(collector_.body());
      break;
    case FrameCollector::Event::none:
      break;
  }
}

// In wire mode each character as its symbol: back to back, or after an idle line when gapped.
std::string Server::lineBytes(const std::string& text, bool gapped) const {
  // Outside wire mode the text is already what the line takes. In wire mode each character becomes
  // two bytes, which queueReply's charBytes must match.
  if (!receiver_) return text;
  const platform::wire::Settings settings{options_.baud, options_.format};
  std::string bytes;
  bytes.reserve(2 * text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto s =
        platform::wire::encode(settings, static_cast<std::uint8_t>(text[i]), i > 0 && !gapped);
    bytes += static_cast<char>(s.lead);
    bytes += static_cast<char>(s.tail);
  }
  return bytes;
}

// A new request ends an endless reply and drops what the master did not read of older ones.
void Server::onFrameStart() {
  // Ordinary replies stay queued, even one partly sent.
  std::erase_if(queue_, [](const Transmission& t) { return t.endless; });
  dropUnreadOutput(line_);
}

void Server::onFrame(const std::string& body) {
  const std::string shown = ":" + body;
  if (collector_.spoilt() != nullptr) {
    log("in", shown, collector_.spoilt());
    return;
  }
  const mbascii::CheckedLine frame = mbascii::checkDigits(body);
  if (frame.fault != mbascii::LineFault::none) {
    log("in", shown, faultNote(frame.fault));
    return;
  }
  const std::uint8_t unit = frame.message[0];
  const Bytes pdu(frame.message.begin() + 1, frame.message.end());
  if (unit == mbascii::broadcastUnit) {
    // A broadcast is carried out by every unit served when it writes, and never answered.
    const bool write = DataModel::isWrite(pdu[0]);
    for (auto& model : models_) {
      if (write && model) model->serve(pdu);
    }
    log("in", shown, write ? "broadcast" : "broadcast read, ignored");
    return;
  }
  DataModel* const model = models_[unit].get();
  if (model == nullptr) {
    log("in", shown, "other unit");
    return;
  }
  log("in", shown, "");
  ++requests_;
  const bool faulty = options_.faultCount < 0 || requests_ <= options_.faultCount;
  const Faults& faults = faulty ? options_.faults : kNoFaults;
  const Bytes reply = faults.exception != 0
                          ? Bytes{static_cast<std::uint8_t>(pdu[0] | mbascii::exceptionBit),
                                  static_cast<std::uint8_t>(faults.exception)}
                          : model->serve(pdu);
  if (faults.noReply) {
    log("out", "", "no reply");
    return;
  }
  queueReply(unit, reply, faults);
}

void Server::queueReply(std::uint8_t unit, const Bytes& pdu, const Faults& faults) {
  Bytes message(pdu.size() + 1);
  message[0] = static_cast<std::uint8_t>(faults.wrongUnit ? unit + 1 : unit);
  std::copy(pdu.begin(), pdu.end(), message.begin() + 1);
  std::uint8_t lrc = mbascii::lrcOf(message);
  if (faults.badLrc) ++lrc;

  Transmission t;
  t.due = Clock::now() + milliseconds(faults.delayMs + faults.lateMs);
  t.gap = milliseconds(faults.gapMs);
  if (faults.endless) {
    t.text = endlessText(faults.noise, message, faults.lowerCase);
    t.endless = true;
    if (t.gap == milliseconds::zero()) t.gap = kEndlessGap;
    t.logText = printable(std::string_view(t.text).substr(0, faults.noise.size() + 40)) + "...";
    t.logNote = "endless";
  } else {
    t.text = faults.noise + mbascii::makeFrame(message, lrc, faults.lowerCase);
    t.logText = printable(t.text);
  }
  t.text = lineBytes(t.text, t.gap > milliseconds::zero());
  t.charBytes = receiver_ ? 2 : 1;
  queue_.push_back(std::move(t));
}

// Sends from the front of the queue until it is empty, not yet due or blocked; false means the
// line failed. A later reply waits for the front one even if its own due time has passed.
bool Server::pumpOutput() {
  while (!queue_.empty() && !writeBlocked_) {
    Transmission& t = queue_.front();
    const auto now = Clock::now();
    if (t.due > now) return true;
    // Logged at the first write attempt and once only, since a gapped or blocked reply comes
    // through here many times.
    if (!t.logged) log("out", t.logText, t.logNote);
    t.logged = true;
    const std::size_t rest = t.text.size() - t.sent;
    const std::size_t chunk =
        t.gap > milliseconds::zero() ? std::min(rest, t.charBytes - t.sent % t.charBytes) : rest;
    const ssize_t n = write(line_.fd, t.text.data() + t.sent, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // The sent count is kept, so the reply resumes where it stopped once poll reports POLLOUT.
        writeBlocked_ = true;
        return true;
      }
      std::fprintf(stderr, "vorten-slave: writing %s: %s\n", line_.path.c_str(),
                   std::strerror(errno));
      return false;
    }
    t.sent += static_cast<std::size_t>(n);
    if (t.sent == t.text.size()) {
      queue_.pop_front();
    } else if (t.gap > milliseconds::zero()) {
      // Counted from this round's time and not from the old due time, so a late wake-up does not
      // make the following characters bunch up.
      t.due = now + t.gap;
    }
  }
  return true;
}

// One line per frame: monotonic seconds with microseconds, "in" or "out", the frame text, and a
// note in parentheses when the frame was not served the ordinary way.
void Server::log(std::string_view direction, std::string_view text, std::string_view note) const {
  if (!log_.isOpen()) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  char stamp[40];
  // The six-digit padding matters: 12 s and 3456000 ns print as 12.003456.
  std::snprintf(stamp, sizeof stamp, "%lld.%06ld ", static_cast<long long>(now.tv_sec),
                now.tv_nsec / 1000);
  std::string line = stamp;
  line += direction;
  if (!text.empty()) (line += ' ') += text;
  if (!note.empty()) ((line += " (") += note) += ')';
  line += '\n';
  log_.write(line);
}

}  // namespace vslave
