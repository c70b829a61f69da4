// The host side of one emulated UART: what the wire does, in line terms, not registers.
// The UART model calls it; only the tty implementation knows termios.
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

class Line {
 public:
  virtual ~Line() = default;

  // The UART is being programmed (divisor latch opened): open the host device if it is not open.
  virtual void activate() {}
  virtual void setParams(const LineParams& params) = 0;
  // Hands one character to the wire. true: the line can take the next one at once; false: the
  // character is held and the line is busy until service() has passed it on (then txBusy()
  // turns false).
  virtual bool send(uint8_t byte) = 0;
  virtual bool txBusy() const { return false; }
  // While corked, the line may keep what it is sent and pass it on together when uncorked.
  virtual void cork() {}
  virtual void uncork() {}
  // Ends a cork but leaves what waits to the next uncork or service() (the device side's pass).
  virtual void uncorkLater() {}
  virtual void setModem(bool dtr, bool rts) = 0;
  virtual ModemInputs modemInputs() const = 0;
  // The next received character, -1 when none is waiting.
  virtual int receive() = 0;

  // Device-thread side. A line that has a descriptor to wait on names it and the poll events it
  // wants now (none while it is down or has no room); service() runs after poll with what came.
  virtual int pollFd() const { return -1; }
  virtual short pollEvents() const { return 0; }
  virtual void service(short revents) { (void)revents; }
  // Nanoseconds until the line wants service() again without an event (retrying a device that
  // is down, sampling modem lines); -1 for never.
  virtual int64_t serviceIntervalNs() const { return -1; }
  // Restores the host device as it was found and closes it (every way out of the program).
  virtual void release() {}
};

}  // namespace platform
