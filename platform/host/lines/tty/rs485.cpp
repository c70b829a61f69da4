/*
 * Switches a serial driver's RS-485 mode on and back, and filters a transmission's own echo out of
 * the received bytes. The filter queues what is sent and counts how many leading bytes of that
 * queue have come back. Those bytes are held until the echo completes or breaks off, so sent()
 * must see bytes before their echo reaches received().
 */
#include "platform/host/lines/tty/rs485.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace platform {

Rs485Mode enableRs485(int fd, const std::string& path) {
  Rs485Mode mode;
  mode.haveSaved = ioctl(fd, TIOCGRS485, &mode.saved) == 0;
  serial_rs485 wanted = mode.haveSaved ? mode.saved : serial_rs485{};
  wanted.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
  wanted.flags &= ~static_cast<uint32_t>(SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX);
  serial_rs485 got{};
  if (ioctl(fd, TIOCSRS485, &wanted) != 0) {
    mode.notice = path + ": the driver has no RS-485 mode (" + std::strerror(errno) +
                  "); the adapter must switch the direction itself";
    return mode;
  }
  // A driver may accept the call yet adjust the flags, so only the settings read back count.
  const bool taken = ioctl(fd, TIOCGRS485, &got) == 0 && (got.flags & SER_RS485_ENABLED) != 0 &&
                     (got.flags & SER_RS485_RTS_ON_SEND) != 0;
  if (!taken) {
    mode.notice = path + ": the driver did not take RS-485 mode with RTS on send; the adapter " +
                  "must switch the direction itself";
    return mode;
  }
  mode.enabled = true;
  return mode;
}

void restoreRs485(int fd, const Rs485Mode& mode) {
  if (!mode.enabled || !mode.haveSaved) return;
  serial_rs485 saved = mode.saved;
  ioctl(fd, TIOCSRS485, &saved);
}

namespace {
constexpr uint8_t lineEnd = '\n';
}  // namespace

void EchoFilter::sent(std::span<const uint8_t> bytes) {
  // Only the last byte queued by earlier calls is tested, so a frame leaving in several writes
  // stays one expectation.
  if (!expected_.empty() && expected_.back() == lineEnd) reset();  // a new frame
  for (const uint8_t b : bytes) {
    if (expected_.size() == limit) {
      // matched_ counts from the front, so it drops with the byte removed there.
      if (matched_ > 0) --matched_;
      expected_.pop_front();
    }
    expected_.push_back(b);
  }
}

void EchoFilter::received(std::span<const uint8_t> bytes, std::vector<uint8_t>& passOn) {
  for (const uint8_t b : bytes) {
    if (matched_ < expected_.size() && expected_[matched_] == b) {
      hold();
      continue;
    }
    if (matched_ == 0) {
      passOn.push_back(b);  // a stray byte before the echo; the echo may still come
      continue;
    }
    // The echo broke off: what was held passes on, and the echo is given up unless this byte
    // begins it afresh.
    passOn.insert(passOn.end(), expected_.begin(),
                  expected_.begin() + static_cast<std::ptrdiff_t>(matched_));
    matched_ = 0;
    // With ":01" expected, ":0:" passes on ":0" and holds the second ':' as a new start. matched_
    // was above 0, so expected_ has a front.
    if (expected_.front() == b) {
      hold();
    } else {
      passOn.push_back(b);
      reset();
    }
  }
}

// The held byte needs no buffer of its own: it equals expected_[matched_], from which received()
// can pass it on.
void EchoFilter::hold() {
  if (++matched_ == expected_.size()) reset();  // the whole echo came: it is dropped
}

void EchoFilter::reset() {
  expected_.clear();
  matched_ = 0;
}

}  // namespace platform
