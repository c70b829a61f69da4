// 2-wire RS-485 on a host serial device.
//
// On a 2-wire bus the adapter's driver must be switched to transmit while a frame leaves and back
// to receive at once after its last stop bit. Drivers that can do it themselves take the kernel's
// RS-485 mode (TIOCSRS485): RTS is raised for each transmission and dropped after it. Adapters
// that switch by themselves need nothing. Many adapters also hear their own transmission, so the
// request comes back before the reply: EchoFilter drops it.
#pragma once

#include <linux/serial.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

namespace platform {

struct Rs485Mode {
  bool enabled = false;  // the driver took RS-485 mode with RTS on send
  bool haveSaved = false;
  serial_rs485 saved{};  // the driver's settings as found, put back by restoreRs485
  std::string notice;    // one line when the driver did not take it
};

// Puts `fd` into RS-485 mode, RTS on while sending and off after it, and reads it back. `path`
// names the device in the notice.
Rs485Mode enableRs485(int fd, const std::string& path);

// Puts the driver's RS-485 settings back as enableRs485 found them.
void restoreRs485(int fd, const Rs485Mode& mode);

// Drops the echo of what was sent. The bytes sent are expected back, in order; received bytes
// that match are held until the whole echo has come, then dropped. Stray bytes before the echo
// (a bus turning round) pass on and the echo is still awaited. An echo that breaks off lets the
// held bytes pass on and is given up (unless the breaking byte begins it afresh), so a line
// without an echo loses nothing but a reply that is exactly the request. A reply equal to its
// request (force coil, write register) comes after the echo and is kept. The ASCII protocols end
// each frame with LF: once a whole frame is expected, the next bytes sent begin a new frame, and
// an echo that never came is no longer awaited.
class EchoFilter {
 public:
  // Bytes as they leave for the wire.
  void sent(std::span<const uint8_t> bytes);
  // Bytes as they arrive; what is not echo is appended to `passOn`, in order.
  void received(std::span<const uint8_t> bytes, std::vector<uint8_t>& passOn);
  // Forgets any echo still expected (the port is opened afresh or released).
  void reset();
  // Bytes of the echo still expected.
  std::size_t expected() const { return expected_.size() - matched_; }

  // Bound on the echo kept; beyond it the oldest expectation is given up.
  static constexpr std::size_t limit = 4096;

 private:
  void hold();

  std::deque<uint8_t> expected_;
  std::size_t matched_ = 0;  // leading bytes of expected_ received and held back
};

}  // namespace platform
