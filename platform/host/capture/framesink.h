// Where the lines report every Modbus ASCII frame as it went over the wire: what a capture (a
// pcapng file for a protocol analyser) is written from. A frame is reported once, whole, after
// its last character (its LF, or what the receiver took as its end).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace platform::capture {

// Who put the frame on the wire. On a line this program masters, `sent` frames are its requests;
// on a line it only watches, the requests of the master it watches.
enum class Direction : uint8_t { sent, received };

struct WireFrame {
  Direction direction = Direction::sent;
  std::string_view port;           // "COM1"; each port is an interface of its own
  std::span<const uint8_t> bytes;  // as they went on the wire: ':' ... CR LF, or whatever came
  int64_t firstNs = 0;             // wire time of the first character, CLOCK_REALTIME
  int64_t lastNs = 0;              // and of the last
  std::string_view fault;          // empty for a frame that passed its checks, else why not
};

// Implementations are safe to call from any thread and never block the caller.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void frame(const WireFrame& frame) = 0;
  // An event on `port` with no frame of its own ("no reply within 1000 ms"), at `atNs`
  // (CLOCK_REALTIME).
  virtual void note(std::string_view port, std::string_view text, int64_t atNs) = 0;
};

}  // namespace platform::capture
