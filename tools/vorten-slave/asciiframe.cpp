/*
 * Builds colon-framed hex text from messages, and cuts such frames out of a character stream to
 * turn them back into messages. For sending, frameText runs hexText over the message and over an
 * LRC the caller supplies. For receiving, FrameCollector::take is fed one character at a time;
 * once it returns frameEnd, body() holds the text that decodeFrame accepts. That text must be used
 * before the next ':' is fed in, which clears it.
 */
#include "asciiframe.h"

#include <numeric>

namespace vslave {

namespace {

constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char kLowerDigits[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::uint8_t lrcOf(const Bytes& message) {
  // 01 03 00 00 00 0A sums to 0x0E, which gives LRC 0xF2. When the low byte of the sum is 0, the
  // cast below turns 0x100 into 0.
  const unsigned sum = std::accumulate(message.begin(), message.end(), 0u);
  return static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
}

std::string hexText(const Bytes& bytes, bool lowerCase) {
  const char* digits = lowerCase ? kLowerDigits : kUpperDigits;
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 0x0F];
  }
  return text;
}

std::string frameText(const Bytes& message, std::uint8_t lrc, bool lowerCase) {
  std::string text = ":";
  text += hexText(message, lowerCase);
  text += hexText(Bytes{lrc}, lowerCase);
  text += "\r\n";
  return text;
}

DecodedFrame decodeFrame(std::string_view body) {
  DecodedFrame frame;
  if (body.size() % 2 != 0) {
    frame.fault = FrameFault::badHex;
    return frame;
  }
  Bytes bytes;
  for (std::size_t i = 0; i < body.size(); i += 2) {
    const int high = hexValue(body[i]);
    const int low = hexValue(body[i + 1]);
    if (high < 0 || low < 0) {
      frame.fault = FrameFault::badHex;
      return frame;
    }
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  if (bytes.size() < 3) {
    frame.fault = FrameFault::tooShort;
    return frame;
  }
  // The LRC is still the last element, so an intact frame sums to 0 modulo 256, as 0x0E + 0xF2
  // does.
  if ((std::accumulate(bytes.begin(), bytes.end(), 0u) & 0xFF) != 0) {
    frame.fault = FrameFault::badLrc;
    return frame;
  }
  bytes.pop_back();
  frame.message = std::move(bytes);
  return frame;
}

const char* faultName(FrameFault fault) {
  switch (fault) {
    case FrameFault::none:
      return "ok";
    case FrameFault::badHex:
      return "bad hex";
    case FrameFault::tooShort:
      return "too short";
    case FrameFault::badLrc:
      return "bad LRC";
  }
  return "?";
}

FrameCollector::Event FrameCollector::take(char c, const char* fault) {
  if (c == ':') {
    body_.clear();
    // Assigned rather than reset, as a ':' that came with a line error spoils the frame it opens.
    spoilt_ = fault;
    state_ = State::inFrame;
    return Event::frameStart;
  }
  if (state_ != State::idle && spoilt_ == nullptr) spoilt_ = fault;
  switch (state_) {
    case State::idle:
      break;
    case State::inFrame:
      if (c == '\r') {
        state_ = State::afterCr;
      } else if (c == '\n' || body_.size() == kMaxBody) {
        // A bare LF, or a character beyond kMaxBody, abandons the frame without a frameEnd; what
        // follows is skipped until the next ':'.
        state_ = State::idle;
      } else {
        body_ += c;
      }
      break;
    case State::afterCr:
      state_ = State::idle;
      if (c == '\n') return Event::frameEnd;
      break;
  }
  return Event::none;
}

}  // namespace vslave
