#include "platform/host/lines/tty/ttyline.h"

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
#include <vector>

#include "platform/host/lines/log/trafficlog.h"
#include "platform/host/lines/tty/serialopen.h"
#include "platform/host/process/exitpath.h"
#include "platform/host/process/retry.h"
#include "platform/run/clock.h"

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

}  // namespace

TtyLine::TtyLine(std::string comName, std::string path, TtyOptions options)
    : comName_(std::move(comName)),
      path_(std::move(path)),
      options_(options),
      slot_(reserveDeviceSlot()),
      notices_(comName_, options.log) {}

TtyLine::~TtyLine() {
  release();
  releaseDeviceSlot(slot_);
}

void TtyLine::activate() {
  if (state_ == State::released) return;
  if (fd_ < 0) open();
}

// Only the log: the console hears of a device when it cannot be used.
void TtyLine::logNotice(const std::string& text) {
  if (options_.log != nullptr) options_.log->notice(text);
}

// The device is held for VORTEN alone (serialopen.h). One that is in use or cannot be opened is
// tried again every second; a path that is no serial device at all is left alone from then on.
// Why it cannot be opened is told once for each reason, and again after it was open.
void TtyLine::open() {
  const int64_t now = hostMonotonicNs();
  const SerialDevice device = openSerialDevice(path_, options_.readOnly);
  if (device.fd < 0) {
    notices_.tell("open", device.notice(), now);
    state_ = device.status == SerialStatus::notSerial ? State::givenUp : State::retrying;
    nextRetryNs_ = now + retryIntervalNs;
    return;
  }
  fd_ = device.fd;
  state_ = State::open;
  notices_.clear("open");
  logNotice("opened " + path_);
  echo_.reset();
  haveSaved_ = tcgetattr(fd_, &saved_) == 0;
  // A fatal signal puts it back from now on, and gives up the exclusive mode (serialopen.h).
  if (haveSaved_) armDeviceSlot(slot_, fd_, saved_, Exclusive::held);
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
  if (options_.rs485) {
    rs485_ = enableRs485(fd_, path_);
    if (!rs485_.enabled) notices_.tell("rs485", rs485_.notice, hostMonotonicNs());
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
// speed and stop bits stick. A pty is no wire: its bytes pass as they are (the UART masks
// received characters to the word length anyway). A real device that will not take the 7-bit
// format gets the same waveform as 8N1 (charformat.h).
void TtyLine::applyParams() {
  LineParams params = params_;
  sevenBitFormat_ = options_.formatFromUart ? uartFormat(params) : options_.format;
  if (params.dataBits == 7) params = formatParams(sevenBitFormat_, params.baud);
  termios want{};
  if (tcgetattr(fd_, &want) != 0) return;
  if (params.baud > 0) {
    const speed_t speed = nearestSpeed(params.baud);
    cfsetispeed(&want, speed);
    cfsetospeed(&want, speed);
  }
  want.c_cflag &= ~formatFlags;
  want.c_cflag |= sizeFlags[std::clamp<int>(params.dataBits, 5, 8) - 5];
  if (params.stopBits == 2) want.c_cflag |= CSTOPB;
  want.c_cflag |= parityFlags[static_cast<int>(params.parity)];
  // A parity error is marked in the stream (0xFF 0x00 before the character) for the UART's LSR.
  if (params.parity != Parity::none) want.c_iflag |= INPCK | PARMRK;
  applyWireFormat(want);
  logSettings(params);
}

// "9600 baud, 7N2", and how a 7-bit format travels when the device refused it.
void TtyLine::logSettings(const LineParams& given) {
  if (options_.log == nullptr) return;
  static constexpr char parityLetters[] = {'N', 'O', 'E', 'M', 'S'};  // indexed by Parity
  char format[48];
  std::snprintf(format, sizeof format, ": %d baud, %d%c%d%s", static_cast<int>(given.baud),
                given.dataBits, parityLetters[static_cast<int>(given.parity)], given.stopBits,
                eightBitWire_ ? ", on the wire as 8N1" : "");
  const std::string text = path_ + format;
  if (loggedSettings_ == text) return;
  loggedSettings_ = text;
  options_.log->settings(text);
}

void TtyLine::applyWireFormat(const termios& asked) {
  termios got{};
  const bool set = tcsetattr(fd_, TCSANOW, &asked) == 0;
  parmrk_ = (asked.c_iflag & PARMRK) != 0;
  const bool read = tcgetattr(fd_, &got) == 0;
  const bool wire = options_.ptyIsWire || !isPseudoTerminal(fd_);
  const bool sevenBits = (asked.c_cflag & CSIZE) == CS7;
  eightBitWire_ = wire && sevenBits && (!set || !read || needs8n1Fallback(asked, got));
  termios fallback = asked;
  if (eightBitWire_) {
    set8n1(fallback);
  } else if (set && read && (got.c_cflag & ~sizeAndParity) == (asked.c_cflag & ~sizeAndParity) &&
             cfgetospeed(&got) == cfgetospeed(&asked)) {
    return;
  } else {
    fallback.c_cflag = (fallback.c_cflag & ~sizeAndParity) | CS8;
  }
  fallback.c_iflag &= ~static_cast<tcflag_t>(INPCK | PARMRK);
  tcsetattr(fd_, TCSANOW, &fallback);
  parmrk_ = false;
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
  ioctl(fd_, dtr_ && !options_.readOnly ? TIOCMBIS : TIOCMBIC, &dtr);
  ioctl(fd_, rts_ && !options_.readOnly ? TIOCMBIS : TIOCMBIC, &rts);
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
  if (options_.readOnly) return true;  // a line the program only listens to: never sent
  if (fd_ < 0) {                       // nothing on the line: the character is lost
    if (options_.log != nullptr) options_.log->unsent({&byte, 1});
    return true;
  }
  if (outLen_ == sizeof out_) return false;
  if (outLen_ == 0) outSinceNs_ = hostMonotonicNs();
  out_[outLen_++] = eightBitWire_ ? encode8n1(byte, sevenBitFormat_) : byte;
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
  // The clock only for what is timed: a notice held back, a retry, output waiting, modem lines.
  const bool timed = notices_.holdsBack() || fd_ < 0 || outLen_ > 0 || hasModemLines_;
  const int64_t now = timed ? hostMonotonicNs() : 0;
  notices_.flush(now);
  if (fd_ < 0) {
    if (state_ == State::retrying && now >= nextRetryNs_) open();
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
  uint8_t bytes[sizeof rxBuf_ / sizeof rxBuf_[0]];
  const ssize_t n = ::read(fd_, bytes, sizeof bytes);
  rxLen_ = 0;
  rxPos_ = 0;
  if (n > 0) {
    if (options_.log != nullptr) {
      options_.log->received({bytes, static_cast<std::size_t>(n)}, hostMonotonicNs());
    }
    takeReceived(bytes, static_cast<int>(n));
  } else if (n == 0 || !tryAgainLater(errno)) {
    hangUp();  // end of file or EIO: the other end is gone
  }
}

// Into the receive buffer: the adapter's echo of the request left out, a character the kernel
// marked (PARMRK: 0xFF 0x00 c) or one that came as 8N1 with a bad parity or stop bit flagged.
void TtyLine::takeReceived(const uint8_t* bytes, int count) {
  std::vector<uint8_t> kept;
  if (options_.echo) {
    echo_.received({bytes, static_cast<std::size_t>(count)}, kept);
    bytes = kept.data();
    count = static_cast<int>(kept.size());
  }
  for (int i = 0; i < count; ++i) {
    int c = bytes[i];
    if (parityMark_ == ParityMark::afterFF) {  // 0xFF again is a data 0xFF, 0x00 marks an error
      parityMark_ = c == 0 ? ParityMark::afterFF00 : ParityMark::none;
      if (c != 0) rxBuf_[rxLen_++] = c;
      continue;
    }
    if (parityMark_ == ParityMark::afterFF00) {
      parityMark_ = ParityMark::none;
      c |= rxParityError;
    } else if (c == 0xFF && parmrk_) {
      parityMark_ = ParityMark::afterFF;
      continue;
    }
    if (eightBitWire_) {
      const Decoded d = decode8n1(static_cast<uint8_t>(c), sevenBitFormat_);
      c = d.c | (d.parityError ? rxParityError : 0) | (d.framingError ? rxFramingError : 0);
    }
    rxBuf_[rxLen_++] = c;
  }
}

void TtyLine::flush() {
  if (fd_ < 0 || outLen_ == 0) return;
  const ssize_t n = ::write(fd_, out_, static_cast<std::size_t>(outLen_));
  if (n > 0) {
    const std::span<const uint8_t> left(out_, static_cast<std::size_t>(n));
    if (options_.log != nullptr) options_.log->sent(left);
    if (options_.echo) echo_.sent(left);
    std::memmove(out_, out_ + n, static_cast<std::size_t>(outLen_ - n));
    outLen_ -= static_cast<int>(n);
    outSinceNs_ = hostMonotonicNs();
  } else if (n < 0 && !tryAgainLater(errno)) {
    if (errno == EIO) hangUp();
    outLen_ = 0;
  }
}

int64_t TtyLine::serviceIntervalNs() const {
  if (fd_ >= 0 && outLen_ == 0 && !hasModemLines_) return -1;  // nothing timed: no clock read
  const int64_t now = hostMonotonicNs();
  if (fd_ >= 0 && outLen_ > 0) {
    const int64_t dropIn = std::max<int64_t>(0, outSinceNs_ + stalledOutputNs - now);
    return hasModemLines_ ? std::min(dropIn, std::max<int64_t>(0, nextSampleNs_ - now)) : dropIn;
  }
  if (fd_ >= 0) return hasModemLines_ ? std::max<int64_t>(0, nextSampleNs_ - now) : -1;
  // A path that is no serial device is not retried: nothing to wake for.
  if (state_ == State::retrying) return std::max<int64_t>(0, nextRetryNs_ - now);
  return -1;
}

// Quiet until reopened: nothing is received, what is sent is lost, and nothing is polled.
void TtyLine::hangUp() {
  close();
  state_ = State::retrying;
  logNotice(path_ + " hung up");
  nextRetryNs_ = hostMonotonicNs() + retryIntervalNs;
}

void TtyLine::close() {
  if (fd_ < 0) return;
  // False: a fatal signal's way out has restored and closed the device already.
  if (disarmDeviceSlot(slot_)) {
    if (haveSaved_) tcsetattr(fd_, TCSANOW, &saved_);
    if (rs485_.haveSaved) restoreRs485(fd_, rs485_);
    releaseSerialDevice(fd_);
  }
  rs485_ = Rs485Mode{};
  echo_.reset();
  parityMark_ = ParityMark::none;
  fd_ = -1;
  haveSaved_ = false;
  outLen_ = 0;
  rxLen_ = 0;
  rxPos_ = 0;
}

void TtyLine::release() {
  state_ = State::released;
  close();
}

}  // namespace platform
