// The simulator's reading of Modbus ASCII frames from its line (the frame itself, its hex digits
// and its LRC are mbascii's).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mbascii/frame.h"

namespace vslave {

using Bytes = mbascii::Bytes;

// The note the log gives a frame that fails its check: "bad hex" (a character that is not a hex
// digit, or an odd number of them), "too short", "bad LRC"; empty for a good one.
std::string_view faultNote(mbascii::LineFault fault);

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
  // Whether a frame has begun and not yet ended.
  bool inFrame() const { return state_ != State::idle; }

 private:
  enum class State { idle, inFrame, afterCr };
  static constexpr std::size_t kMaxBody = mbascii::frameLimit - 3;  // less ':' and CR LF

  State state_ = State::idle;
  std::string body_;
  const char* spoilt_ = nullptr;
};

}  // namespace vslave
