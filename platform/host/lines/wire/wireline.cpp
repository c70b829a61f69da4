#include "platform/host/lines/wire/wireline.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/host/lines/log/trafficlog.h"
#include "platform/host/process/exitpath.h"
#include "platform/run/clock.h"

namespace platform {

namespace {

constexpr int64_t stalledOutputNs = 1000 * 1000 * 1000;  // output nobody reads is lost
constexpr int32_t wireSpeeds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

struct FormatMatch {
  uint8_t dataBits;
  Parity parity;
  uint8_t stopBits;
  wire::Format format;
};

constexpr FormatMatch formatMatches[] = {
    {7, Parity::even, 1, wire::Format::f7E1}, {7, Parity::odd, 1, wire::Format::f7O1},
    {7, Parity::none, 2, wire::Format::f7N2}, {7, Parity::none, 1, wire::Format::f7N2},
    {7, Parity::mark, 1, wire::Format::f7N2}, {8, Parity::none, 1, wire::Format::f8N1},
    {8, Parity::even, 1, wire::Format::f8E1}, {8, Parity::odd, 1, wire::Format::f8O1},
    {8, Parity::none, 2, wire::Format::f8N2},
};

// One character's time on the line at the settings, in nanoseconds.
int64_t characterNs(const wire::Settings& s) {
  const bool longFrame = s.format == wire::Format::f8E1 || s.format == wire::Format::f8O1 ||
                         s.format == wire::Format::f8N2;
  return (longFrame ? 11 : 10) * int64_t{1000000000} / s.baud;
}

bool tryAgainLater(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace

wire::Settings wireSettingsOf(const LineParams& params) {
  wire::Settings settings;
  settings.baud = wireSpeeds[0];
  for (const int32_t speed : wireSpeeds)
    if (std::abs(speed - params.baud) < std::abs(settings.baud - params.baud))
      settings.baud = speed;
  settings.format = wire::Format::f8N1;
  for (const FormatMatch& m : formatMatches)
    if (m.dataBits == params.dataBits && m.parity == params.parity && m.stopBits == params.stopBits)
      settings.format = m.format;
  return settings;
}

int openWirePty(const std::string& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  if (isatty(fd) == 1) return fd;
  ::close(fd);
  why = "not a terminal";
  return -1;
}

WireLine::WireLine(std::string comName, std::string path, LineLog* log,
                   std::optional<wire::Format> sevenBits)
    : comName_(std::move(comName)),
      path_(std::move(path)),
      log_(log),
      sevenBits_(sevenBits),
      slot_(reserveDeviceSlot()) {}

WireLine::~WireLine() {
  release();
  releaseDeviceSlot(slot_);
}

void WireLine::activate() {
  if (!retired_ && fd_ < 0) open();
}

void WireLine::open() {
  std::string why;
  fd_ = openWirePty(path_, why);
  if (fd_ < 0) {
    const std::string notice = "cannot open " + path_ + " in wire mode: " + why;
    if (log_ != nullptr) log_->notice(notice);
    if (!reported_) std::fprintf(stderr, "VORTEN: %s: %s\r\n", comName_.c_str(), notice.c_str());
    reported_ = true;
    return;
  }
  haveSaved_ = tcgetattr(fd_, &saved_) == 0;
  if (haveSaved_) {
    armDeviceSlot(slot_, fd_, saved_);
    termios raw = saved_;
    cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(fd_, TCSANOW, &raw);
  }
  tcflush(fd_, TCIFLUSH);
  receiver_ = wire::Receiver(settings_);
}

// A new setting starts a new receiver: what the old one had half heard is gone, as a UART's
// shift register loses it when reprogrammed.
void WireLine::setParams(const LineParams& params) {
  wire::Settings settings = wireSettingsOf(params);
  if (sevenBits_ && params.dataBits == 7) settings.format = *sevenBits_;
  if (settings == settings_) return;
  settings_ = settings;
  receiver_ = wire::Receiver(settings_);
  idleDueNs_.reset();
}

// Back to back when the character before it would still be on the line: the transmitter had
// this one waiting.
bool WireLine::send(uint8_t byte) {
  if (fd_ < 0) return true;  // nothing on the line: the character is lost
  if (out_.size() >= outLimit) return false;
  const int64_t now = hostMonotonicNs();
  const bool backToBack = lastSentNs_ != 0 && now - lastSentNs_ < characterNs(settings_);
  lastSentNs_ = now;
  const wire::Symbol symbol = wire::encode(settings_, byte, backToBack);
  if (out_.empty()) outSinceNs_ = now;
  out_.push_back(symbol.lead);
  out_.push_back(symbol.tail);
  if (log_ != nullptr) log_->sent({&byte, 1});
  return out_.size() < outLimit;
}

int WireLine::receive() {
  if (inPos_ >= in_.size()) return -1;
  return in_[inPos_++];
}

short WireLine::events() const {
  if (fd_ < 0) return 0;
  short events = 0;
  if (inPos_ >= in_.size()) events |= POLLIN;  // more only once the UART has taken these
  if (!out_.empty()) events |= POLLOUT;
  return events;
}

void WireLine::service(short revents) {
  if (fd_ < 0) return;
  const int64_t now = hostMonotonicNs();
  if ((revents & POLLIN) != 0) readInput(now);
  if (idleDueNs_ && now >= *idleDueNs_) {
    std::vector<wire::Received> heard;
    receiver_.idle(heard);
    idleDueNs_.reset();
    deliver(heard);
  }
  if ((revents & POLLOUT) != 0) flush();
  if (!out_.empty() && now - outSinceNs_ >= stalledOutputNs) out_.clear();
  if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (revents & POLLIN) == 0) close();
}

void WireLine::readInput(int64_t now) {
  if (inPos_ < in_.size()) return;
  std::array<uint8_t, readChunk> bytes{};
  const ssize_t n = ::read(fd_, bytes.data(), bytes.size());
  if (n <= 0) {
    if (n == 0 || !tryAgainLater(errno)) close();  // the other end is gone
    return;
  }
  std::vector<wire::Received> heard;
  receiver_.take({bytes.data(), static_cast<std::size_t>(n)}, heard);
  idleDueNs_.reset();
  if (receiver_.waiting()) idleDueNs_ = now + quietLineNs;
  deliver(heard);
}

// Appended to what the UART has still to take (the characters an idle line finishes come while
// some may wait).
void WireLine::deliver(const std::vector<wire::Received>& heard) {
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(inPos_));
  inPos_ = 0;
  for (const wire::Received& r : heard) {
    const bool framing = r.framingError || r.lineBreak;
    in_.push_back(r.c | (r.parityError ? rxParityError : 0) | (framing ? rxFramingError : 0));
    if (log_ != nullptr) log_->received({&r.c, 1}, hostMonotonicNs());
  }
}

void WireLine::flush() {
  if (fd_ < 0 || out_.empty()) return;
  const ssize_t n = ::write(fd_, out_.data(), out_.size());
  if (n > 0) {
    out_.erase(out_.begin(), out_.begin() + n);
    outSinceNs_ = hostMonotonicNs();
  } else if (n < 0 && !tryAgainLater(errno)) {
    out_.clear();
  }
}

int64_t WireLine::serviceIntervalNs() const {
  if (fd_ < 0) return -1;
  const int64_t now = hostMonotonicNs();
  int64_t next = -1;
  if (idleDueNs_) next = std::max<int64_t>(0, *idleDueNs_ - now);
  if (!out_.empty()) {
    const int64_t dropIn = std::max<int64_t>(0, outSinceNs_ + stalledOutputNs - now);
    next = next < 0 ? dropIn : std::min(next, dropIn);
  }
  return next;
}

void WireLine::close() {
  if (fd_ < 0) return;
  if (disarmDeviceSlot(slot_)) {  // false: a fatal signal's way out has taken the pty
    if (haveSaved_) tcsetattr(fd_, TCSANOW, &saved_);
    ::close(fd_);
  }
  fd_ = -1;
  haveSaved_ = false;
  out_.clear();
  in_.clear();
  inPos_ = 0;
  idleDueNs_.reset();
}

void WireLine::release() {
  retired_ = true;
  close();
}

}  // namespace platform
