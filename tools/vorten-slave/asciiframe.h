// Modbus ASCII framing.
//
// A frame is ':' (0x3A), every byte of the message as two hex digits (high nibble first), the LRC
// byte the same way, then CR LF. The message is the unit address, the function code and its data.
// The LRC is the two's complement of the 8-bit sum of the message bytes, so message and LRC add up
// to 0 modulo 256. A receiver accepts hex digits of either case and starts over at every ':'.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vslave {

using Bytes = std::vector<std::uint8_t>;

std::uint8_t lrcOf(const Bytes& message);

// Two hex digits per byte, upper case unless lowerCase.
std::string hexText(const Bytes& bytes, bool lowerCase);

// ':' + hex(message) + hex(lrc) + CR LF. The LRC is a parameter so that a wrong one can be sent.
std::string frameText(const Bytes& message, std::uint8_t lrc, bool lowerCase);

enum class FrameFault { none, badHex, tooShort, badLrc };

struct DecodedFrame {
  FrameFault fault = FrameFault::none;
  Bytes message;  // without the LRC
};

// Decodes the text between ':' and CR LF. The shortest message is an address and a function code.
DecodedFrame decodeFrame(std::string_view body);

const char* faultName(FrameFault fault);

// Picks frames out of a stream of 7-bit characters. Anything outside a frame (line noise) is
// skipped; a ':' always starts a new frame; a frame ends at CR LF. A frame longer than the Modbus
// limit (513 characters in all) or with a stray CR is dropped.
class FrameCollector {
 public:
  enum class Event { none, frameStart, frameEnd };

  // fault: the character came with a line error ("parity error" ...), which spoils the frame it
  // belongs to; its end is still reported, with spoilt() saying why.
  Event take(char c, const char* fault = nullptr);
  // The text of the frame that the last frameEnd completed, without ':' and CR LF.
  const std::string& body() const { return body_; }
  // Why that frame is spoilt, or nullptr.
  const char* spoilt() const { return spoilt_; }

 private:
  enum class State { idle, inFrame, afterCr };
  static constexpr std::size_t kMaxBody = 510;

  State state_ = State::idle;
  std::string body_;
  const char* spoilt_ = nullptr;
};

}  // namespace vslave
