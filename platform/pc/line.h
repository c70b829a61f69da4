// What stands behind one emulated UART, in line terms, not registers. Two small interfaces:
//
// - Wire: what the UART model uses. Speed and character format, characters out and in, modem
//   outputs and inputs. The UART decodes its registers and calls the wire only when something
//   changes; after its RBR is read it asks the wire for the next character itself.
// - HostPort: what the runner uses. The host descriptor to wait on and the events wanted, the
//   service after a wait, a timed service (retries, modem sampling), passing on what the wire
//   was sent, and the release on the way out.
//
// A Line is both. NullLine is a line with nothing on it: characters sent are lost, none arrive,
// the modem inputs stand still (CTS, DSR and DCD on).
//
// Threads and locks. Every call, on either interface, is made with the machine's device lock
// held, so a line needs no lock of its own for its state. Wire calls come from whichever thread
// runs the bus or a device step: the main line (a port access, or a wait in which it serves its
// own lines) or the device thread (while the main line is busy elsewhere). HostPort calls come
// from the runner on either of those threads, never both at once. Only release() may also be
// called without the lock, from the normal way out, after the device thread has stopped.
#pragma once

#include <cstdint>

namespace platform {

enum class Parity : uint8_t { none, odd, even, mark, space };

struct LineParams {
  int32_t baud = 0;  // 115200 / divisor; 0 for a divisor of 0
  uint8_t dataBits = 8;
  Parity parity = Parity::none;
  uint8_t stopBits = 1;
  bool operator==(const LineParams&) const = default;
};

struct ModemInputs {
  bool cts = true;
  bool dsr = true;
  bool ri = false;
  bool dcd = true;
  bool operator==(const ModemInputs&) const = default;
};

inline constexpr int rxParityError = 0x100;
inline constexpr int rxFramingError = 0x200;

class Wire {
 public:
  virtual ~Wire() = default;

  // The UART is being programmed (divisor latch opened): open the host side if it is not open.
  virtual void activate() = 0;
  virtual void setParams(const LineParams& params) = 0;
  // Queues one character for the wire; the host port passes queued characters on at its next
  // flush(), so that what one pass of the device side sends leaves together. true: the line can
  // take the next one at once; false: it is full until the host has taken some (txBusy()).
  virtual bool send(uint8_t byte) = 0;
  virtual bool txBusy() const = 0;
  virtual void setModem(bool dtr, bool rts) = 0;
  virtual ModemInputs modemInputs() const = 0;
  // The next received character, -1 when none is waiting. A character that arrived with a
  // parity or framing error carries rxParityError or rxFramingError above its 8 bits.
  virtual int receive() = 0;
  // The program dropped what the port had received as stale (before a request): whatever the
  // host side still holds for the receiver is stale too. A device server is asked to drop its
  // own; a local device keeps its input, which the traffic log is still to record.
  virtual void dropReceived() {}
};

class HostPort {
 public:
  virtual ~HostPort() = default;

  // The descriptor to wait on (-1 for none) and the poll events wanted now: POLLIN while there
  // is room for input, POLLOUT while queued output waits for the host. None while the line is
  // down.
  virtual int fd() const = 0;
  virtual short events() const = 0;
  // After a wait, with what it reported for fd() (0 when only time passed).
  virtual void service(short revents) = 0;
  // Nanoseconds until the port wants service(0) without an event (retrying a device that is
  // down, sampling modem lines, dropping stalled output); -1 for never.
  virtual int64_t serviceIntervalNs() const = 0;
  // Passes queued output on to the host, as far as it takes it now.
  virtual void flush() = 0;
  // Restores the host side as it was found and closes it (every way out of the program).
  virtual void release() = 0;
};

class Line : public Wire, public HostPort {};

class NullLine final : public Line {
 public:
  void activate() override {}
  void setParams(const LineParams&) override {}
  bool send(uint8_t) override { return true; }
  bool txBusy() const override { return false; }
  void setModem(bool, bool) override {}
  ModemInputs modemInputs() const override { return {}; }
  int receive() override { return -1; }
  int fd() const override { return -1; }
  short events() const override { return 0; }
  void service(short) override {}
  int64_t serviceIntervalNs() const override { return -1; }
  void flush() override {}
  void release() override {}
};

}  // namespace platform
