#include "platform/host/ttyline.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/host/clock.h"

namespace platform {

namespace {

constexpr int64_t retryIntervalNs = 1000 * 1000 * 1000;  // a device that is down
constexpr int64_t stalledOutputNs = 1000 * 1000 * 1000;  // output the host stopped taking
constexpr int64_t sampleIntervalNs = 10 * 1000 * 1000;   // CTS, DSR, RI and DCD

struct Speed {
  int32_t baud;
  speed_t code;
};
constexpr Speed speeds[] = {
    {1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
};

speed_t nearestSpeed(int32_t baud) {
  const Speed* best = &speeds[0];
  for (const Speed& s : speeds) {
    if (std::abs(s.baud - baud) < std::abs(best->baud - baud)) best = &s;
  }
  return best->code;
}

constexpr tcflag_t sizeFlags[] = {CS5, CS6, CS7, CS8};  // 5 to 8 data bits

#ifdef CMSPAR
constexpr tcflag_t stickParity = CMSPAR;
#else
constexpr tcflag_t stickParity = 0;
#endif

// Indexed by Parity. Stick parity: PARODD gives a parity bit of 1 (mark), else 0 (space).
constexpr tcflag_t parityFlags[] = {
    0,                              // none
    PARENB | PARODD,                // odd
    PARENB,                         // even
    PARENB | PARODD | stickParity,  // mark
    PARENB | stickParity,           // space
};

constexpr tcflag_t formatFlags = CSIZE | CSTOPB | PARENB | PARODD | stickParity;
constexpr tcflag_t sizeAndParity = CSIZE | PARENB | PARODD | stickParity;

ModemInputs decodeModem(int bits) {
  return ModemInputs{.cts = (bits & TIOCM_CTS) != 0,
                     .dsr = (bits & TIOCM_DSR) != 0,
                     .ri = (bits & TIOCM_RNG) != 0,
                     .dcd = (bits & TIOCM_CAR) != 0};
}

bool tryAgainLater(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace

TtyLine::TtyLine(std::string comName, std::string path)
    : comName_(std::move(comName)), path_(std::move(path)) {}

TtyLine::~TtyLine() {
  release();
}

void TtyLine::activate() {
  if (retired_) return;
  wanted_ = true;
  if (fd_ < 0) open();
}

void TtyLine::report(int error) {
  if (reported_) return;
  reported_ = true;
  std::fprintf(stderr, "VORTEN: %s: cannot open %s: %s\r\n", comName_.c_str(), path_.c_str(),
               std::strerror(error));
}

void TtyLine::open() {
  const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    report(errno);
    nextRetryNs_ = hostMonotonicNs() + retryIntervalNs;
    return;
  }
  fd_ = fd;
  haveSaved_ = tcgetattr(fd_, &saved_) == 0;
  // At once: a fresh pty is cooked and would echo the request back.
  makeRaw();
  // A device that outlived an earlier run may still hold the reply that run never read.
  tcflush(fd_, TCIFLUSH);
  if (haveParams_) applyParams();
  int bits = 0;
  hasModemLines_ = ioctl(fd_, TIOCMGET, &bits) == 0;
  if (hasModemLines_) {
    inputs_ = decodeModem(bits);
    nextSampleNs_ = hostMonotonicNs() + sampleIntervalNs;
    applyModem();
  } else {
    inputs_ = ModemInputs{};  // a pty has no modem lines: CTS, DSR and DCD on, RI off
  }
}

void TtyLine::makeRaw() {
  termios t{};
  if (tcgetattr(fd_, &t) != 0) return;
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF | IXANY);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // CTS is the driver's business (it pauses on a change), not the host kernel's.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd_, TCSANOW, &t);
}

void TtyLine::setParams(const LineParams& params) {
  params_ = params;
  haveParams_ = true;
  if (fd_ >= 0) applyParams();
}

// A pty keeps CS8 and no parity, and refuses (EINVAL) a call in which they are the only change;
// speed and stop bits stick. The UART masks received characters to the word length anyway, so a
// difference in character size and parity is accepted; anything else is tried once more without
// them.
void TtyLine::applyParams() {
  termios want{};
  if (tcgetattr(fd_, &want) != 0) return;
  if (params_.baud > 0) {
    const speed_t speed = nearestSpeed(params_.baud);
    cfsetispeed(&want, speed);
    cfsetospeed(&want, speed);
  }
  want.c_cflag &= ~formatFlags;
  want.c_cflag |= sizeFlags[std::clamp<int>(params_.dataBits, 5, 8) - 5];
  if (params_.stopBits == 2) want.c_cflag |= CSTOPB;
  want.c_cflag |= parityFlags[static_cast<int>(params_.parity)];

  termios got{};
  const bool set = tcsetattr(fd_, TCSANOW, &want) == 0;
  const bool stuck = set && tcgetattr(fd_, &got) == 0 &&
                     (got.c_cflag & ~sizeAndParity) == (want.c_cflag & ~sizeAndParity) &&
                     cfgetospeed(&got) == cfgetospeed(&want);
  if (stuck) return;
  want.c_cflag = (want.c_cflag & ~sizeAndParity) | CS8;
  tcsetattr(fd_, TCSANOW, &want);
}

void TtyLine::setModem(bool dtr, bool rts) {
  dtr_ = dtr;
  rts_ = rts;
  applyModem();
}

void TtyLine::applyModem() {
  if (fd_ < 0 || !hasModemLines_) return;
  const int dtr = TIOCM_DTR;
  const int rts = TIOCM_RTS;
  ioctl(fd_, dtr_ ? TIOCMBIS : TIOCMBIC, &dtr);
  ioctl(fd_, rts_ ? TIOCMBIS : TIOCMBIC, &rts);
}

void TtyLine::sampleModem(int64_t now) {
  if (!hasModemLines_ || now < nextSampleNs_) return;
  nextSampleNs_ = now + sampleIntervalNs;
  int bits = 0;
  if (ioctl(fd_, TIOCMGET, &bits) == 0) {
    inputs_ = decodeModem(bits);
  } else if (errno == EIO) {
    hangUp();
  }
}

// What the host cannot take yet waits here; the line is busy only when that buffer is full.
bool TtyLine::send(uint8_t byte) {
  if (fd_ < 0) return true;  // nothing on the line: the character is lost
  if (outLen_ == sizeof out_) return false;
  if (outLen_ == 0) outSinceNs_ = hostMonotonicNs();
  out_[outLen_++] = byte;
  return outLen_ < static_cast<int>(sizeof out_);
}

int TtyLine::receive() {
  if (rxPos_ >= rxLen_) return -1;
  return rxBuf_[rxPos_++];
}

short TtyLine::events() const {
  if (fd_ < 0) return 0;
  short events = 0;
  if (rxPos_ >= rxLen_) events |= POLLIN;  // room for more only once the buffer is taken
  if (outLen_ > 0) events |= POLLOUT;
  return events;
}

void TtyLine::service(short revents) {
  const int64_t now = hostMonotonicNs();
  if (fd_ < 0) {
    if (wanted_ && now >= nextRetryNs_) open();
    return;
  }
  if (revents & POLLIN) readInput();
  if (fd_ >= 0 && (revents & POLLOUT)) flush();
  // A wire never stops the transmitter: output that the host has not taken for this long (the
  // far end of a pty that nobody reads) is lost, as a character is that nobody listens to.
  if (outLen_ > 0 && now - outSinceNs_ >= stalledOutputNs) outLen_ = 0;
  // A hung-up descriptor polls as ready for ever: it must leave the poll set.
  if (fd_ >= 0 && (revents & (POLLHUP | POLLERR | POLLNVAL))) hangUp();
  if (fd_ >= 0) sampleModem(now);
}

void TtyLine::readInput() {
  if (rxPos_ < rxLen_) return;
  const ssize_t n = ::read(fd_, rxBuf_, sizeof rxBuf_);
  if (n > 0) {
    rxLen_ = static_cast<int>(n);
    rxPos_ = 0;
  } else if (n == 0 || !tryAgainLater(errno)) {
    hangUp();  // end of file or EIO: the other end is gone
  }
}

void TtyLine::flush() {
  if (fd_ < 0 || outLen_ == 0) return;
  const ssize_t n = ::write(fd_, out_, static_cast<std::size_t>(outLen_));
  if (n > 0) {
    std::memmove(out_, out_ + n, static_cast<std::size_t>(outLen_ - n));
    outLen_ -= static_cast<int>(n);
    outSinceNs_ = hostMonotonicNs();
  } else if (n < 0 && !tryAgainLater(errno)) {
    if (errno == EIO) hangUp();
    outLen_ = 0;
  }
}

int64_t TtyLine::serviceIntervalNs() const {
  const int64_t now = hostMonotonicNs();
  if (fd_ >= 0 && outLen_ > 0) {
    const int64_t dropIn = std::max<int64_t>(0, outSinceNs_ + stalledOutputNs - now);
    return hasModemLines_ ? std::min(dropIn, std::max<int64_t>(0, nextSampleNs_ - now)) : dropIn;
  }
  if (fd_ >= 0) return hasModemLines_ ? std::max<int64_t>(0, nextSampleNs_ - now) : -1;
  if (wanted_) return std::max<int64_t>(0, nextRetryNs_ - now);
  return -1;
}

// Quiet until reopened: nothing is received, what is sent is lost, and nothing is polled.
void TtyLine::hangUp() {
  close();
  nextRetryNs_ = hostMonotonicNs() + retryIntervalNs;
}

void TtyLine::close() {
  if (fd_ < 0) return;
  if (haveSaved_) tcsetattr(fd_, TCSANOW, &saved_);
  ::close(fd_);
  fd_ = -1;
  haveSaved_ = false;
  outLen_ = 0;
  rxLen_ = 0;
  rxPos_ = 0;
}

void TtyLine::release() {
  retired_ = true;
  wanted_ = false;
  close();
}

}  // namespace platform
