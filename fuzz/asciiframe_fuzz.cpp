// The simulator's Modbus ASCII framing. The first byte of the input picks the check:
// stream: the rest is a line's characters. The collector must report a frame start at every ':'
//   and a frame end exactly where a reading made here finds one: a CR LF after a ':' with at most
//   510 characters, none of them CR or LF, since the last ':'; the body it gives is those
//   characters. Each body decodes to what the framing rules make of it: bad hex for a character
//   that is no hex digit, odd length for an odd number of them, too short under three bytes, a
//   bad LRC unless the bytes add up to 0; a good one gives the message, which framed again reads
//   back the same.
// roundTrip: the rest is a message (up to 252 bytes). Framed with its LRC, in either case, it is
//   collected and decoded back; with any other LRC it is refused (bad LRC, or too short).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mbascii/frame.h"
#include "tools/vorten-slave/asciiframe.h"

namespace {

using mbascii::Bytes;
using mbascii::LineFault;
using vslave::FrameCollector;
using DecodedFrame = mbascii::CheckedLine;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "asciiframe_fuzz: %s\n", what);
  std::abort();
}

void check(bool holds, const char* what) {
  if (!holds) fail(what);
}

constexpr std::size_t maxBody = 510;  // 513 characters less ':' and CR LF
constexpr std::size_t maxMessage = 252;

LineFault expectedFault(std::string_view body) {
  if (body.find_first_not_of("0123456789ABCDEFabcdef") != std::string_view::npos) {
    return LineFault::badHex;
  }
  if (body.size() % 2 != 0) return LineFault::oddLength;
  if (body.size() < 6) return LineFault::tooShort;
  unsigned sum = 0;
  for (std::size_t i = 0; i < body.size(); i += 2) {
    sum += static_cast<unsigned>(std::stoul(std::string(body.substr(i, 2)), nullptr, 16));
  }
  return (sum & 0xFF) == 0 ? LineFault::none : LineFault::badLrc;
}

// Frames `message`, runs it through a fresh collector and decodes what it gives.
DecodedFrame framedAndRead(const Bytes& message, uint8_t lrc, bool lowerCase) {
  FrameCollector collector;
  int ends = 0;
  DecodedFrame decoded;
  for (const char c : mbascii::makeFrame(message, lrc, lowerCase)) {
    if (collector.take(c) == FrameCollector::Event::frameEnd) {
      ++ends;
      decoded = mbascii::checkDigits(collector.body());
    }
  }
  check(ends == 1, "a frame sent is not one frame read");
  return decoded;
}

void checkBody(std::string_view body) {
  const DecodedFrame decoded = mbascii::checkDigits(body);
  check(decoded.fault == expectedFault(body), "a body decoded with the wrong fault");
  if (decoded.fault != LineFault::none) {
    check(decoded.message.empty(), "a faulty frame with a message");
    return;
  }
  check(decoded.message.size() * 2 + 2 == body.size(), "a message of the wrong length");
  const auto lrc = static_cast<uint8_t>(mbascii::hexPair(body[body.size() - 2], body.back()));
  check(mbascii::lrcOf(decoded.message) == lrc, "the LRC is not the message's");
  const DecodedFrame again = framedAndRead(decoded.message, lrc, false);
  check(again.fault == LineFault::none && again.message == decoded.message,
        "framed again, read otherwise");
}

void checkStream(std::string_view text) {
  FrameCollector collector;
  std::size_t lastColon = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const FrameCollector::Event event = collector.take(text[i]);
    if (text[i] == ':') {
      check(event == FrameCollector::Event::frameStart, "a ':' that starts no frame");
      lastColon = i;
      continue;
    }
    bool ends = false;
    std::string_view body;
    if (text[i] == '\n' && i > 0 && text[i - 1] == '\r' && lastColon != std::string_view::npos) {
      body = text.substr(lastColon + 1, i - 1 - (lastColon + 1));
      ends = body.size() <= maxBody && body.find_first_of("\r\n") == std::string_view::npos;
    }
    if (!ends) {
      check(event == FrameCollector::Event::none, "a frame where there is none");
      continue;
    }
    check(event == FrameCollector::Event::frameEnd, "a frame missed");
    check(collector.body() == body, "a frame's body is not its characters");
    checkBody(body);
  }
}

void checkRoundTrip(const uint8_t* data, std::size_t size) {
  const Bytes message(data, data + std::min(size, maxMessage));
  const uint8_t lrc = mbascii::lrcOf(message);
  for (const bool lowerCase : {false, true}) {
    const DecodedFrame decoded = framedAndRead(message, lrc, lowerCase);
    if (message.size() < 2) {
      check(decoded.fault == LineFault::tooShort, "a frame too short taken");
      continue;
    }
    check(decoded.fault == LineFault::none && decoded.message == message,
          "a frame came back otherwise");
  }
  const uint8_t wrong = static_cast<uint8_t>(lrc + 1 + (size > 0 ? data[0] % 255 : 0));
  const LineFault fault = framedAndRead(message, wrong, false).fault;
  check(fault == (message.size() < 2 ? LineFault::tooShort : LineFault::badLrc),
        "a wrong LRC taken");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1)
    checkRoundTrip(data + 1, size - 1);
  else
    checkStream(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  return 0;
}
