// Wire mode: a pty carried as a serial wire, so that two programs on a pty can disagree about the
// speed and the character format the way two devices on a real line do.
//
// How it works
//   A pty moves 8-bit bytes and refuses CS7 and PARENB, so the waveform itself travels: each
//   character becomes one symbol of two bytes that carries the sender's speed and the bits the
//   sender puts on the line. The receiving side never trusts the sender's format: it replays the
//   waveform against a UART receiver of its own speed and format, which yields the character, a
//   character with a parity or framing error, a break, shifted bits at a wrong speed, or nothing.
//
// The symbol (both sides must agree on this exactly)
//   A frame on the line is a start bit (0), the payload bits P0, P1, ... (LSB first), and a last
//   stop bit (1). The payload is what lies between them: 8 bits for the 10-bit formats (7E1, 7O1,
//   7N2, 8N1: for 7-bit formats the data plus the parity bit or the first stop bit, the same byte
//   as 7 bits over 8N1), 9 bits for the 11-bit formats (8E1, 8O1: data then parity; 8N2: data then
//   the first stop bit).
//     lead byte: 1 s2 s1 s0 L P8 P7 B
//       s2..s0  the sender's speed: 0 1200, 1 2400, 2 4800, 3 9600, 4 19200, 5 38400, 6 57600,
//               7 115200
//       L       1 for an 11-bit frame, 0 for a 10-bit one (then P8 is sent as 0)
//       P8, P7  payload bits 8 and 7
//       B       1: the start bit follows the previous character's stop bit at once (back to back,
//               as a transmitter with data waiting sends); 0: the line was idle before it
//     tail byte: 0 P6 P5 P4 P3 P2 P1 P0
//   Bit 7 tells a lead from a tail, so a receiver that comes in halfway (a flushed pty) falls back
//   into step at the next lead; a tail without a lead is ignored.
//
// The receiver model
//   Time runs in ticks of 1/230400 s, in which every bit period of the eight speeds is a whole
//   even number of ticks. The receiver hunts for the line at 0, checks the middle of the start bit
//   (a 1 there is a glitch: hunt on), samples each data bit, the parity bit and the first stop bit
//   in their middles (a second stop bit is not checked, as a 16550 does not), and reports:
//     parity error   the parity bit disagrees with the data (formats with parity)
//     framing error  the stop bit was 0
//     break          every sample was 0 (reported as one character 0 with a framing error)
//   After a character whose stop bit was 1 it hunts on at once; after a framing error or a break
//   it first waits for the line to be 1. A symbol that follows an idle line starts when the
//   receiver has finished with what came before: an idle gap is as long as the receiver needs.
//   Samples past the last symbol wait for the next one (which says whether it came back to back)
//   or for idle(), which says that the line has gone idle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace platform::wire {

enum class Format : uint8_t { f7E1, f7O1, f7N2, f8N1, f8E1, f8O1, f8N2 };

// "7E1" ... "8N2".
const char* formatName(Format format);
// The format of a name, in either case; none for anything else.
std::optional<Format> formatFromName(std::string_view name);

// The speeds a symbol can carry: 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200.
bool isWireSpeed(int32_t baud);

struct Settings {
  int32_t baud = 9600;
  Format format = Format::f7N2;
  bool operator==(const Settings&) const = default;
};

struct Symbol {
  uint8_t lead = 0;
  uint8_t tail = 0;
  bool operator==(const Symbol&) const = default;
};

// The symbol for character c sent with `sender` (a wire speed). A 7-bit format ignores bit 7 of c.
// backToBack: the character follows the previous one without a pause.
Symbol encode(const Settings& sender, uint8_t c, bool backToBack);

// What a receiver makes of the line.
struct Received {
  uint8_t c = 0;  // the data bits: 7 or 8 of them
  bool parityError = false;
  bool framingError = false;
  bool lineBreak = false;
  bool operator==(const Received&) const = default;
  bool faulty() const { return parityError || framingError || lineBreak; }
};

class Receiver {
 public:
  explicit Receiver(const Settings& settings);

  // Takes the bytes that came from the pty and appends the characters it can now tell.
  void take(std::span<const uint8_t> bytes, std::vector<Received>& out);
  // The line has gone idle after the last symbol: finishes the character under way.
  void idle(std::vector<Received>& out);
  // A character is under way that needs more of the line (the next symbol, or idle()).
  bool waiting() const;

 private:
  // One sender frame on the receiver's time line.
  struct Frame {
    int64_t start;
    int64_t bitTicks;
    unsigned bits;      // level of bit i in bit i: the start bit, the payload, the last stop bit
    unsigned bitCount;  // 10 or 11
    int64_t end() const { return start + bitTicks * bitCount; }
  };
  enum class Hunt { forZero, forOneThenZero };
  enum class Level { low, high, unknown };

  void takeSymbol(uint8_t lead, uint8_t tail, std::vector<Received>& out);
  void run(std::vector<Received>& out);
  Level levelAt(int64_t t) const;
  // The first time from `from` at which the line is at 0 (after being at 1 for forOneThenZero);
  // none when the known line runs out first (then `from` moves to where the search may go on).
  std::optional<int64_t> nextLow(int64_t& from, Hunt& hunt) const;
  void dropFramesBefore(int64_t t);

  Settings settings_;
  int64_t bitTicks_;
  std::deque<Frame> frames_;
  int64_t lineEnd_ = 0;  // where the known line ends
  bool idle_ = true;     // the line past lineEnd_ is idle (1)
  int64_t huntFrom_ = 0;
  Hunt hunt_ = Hunt::forZero;
  std::optional<uint8_t> lead_;  // a lead byte waiting for its tail
  // A start bit was found at startEdge_ and its samples are not all known yet.
  bool charPending_ = false;
  int64_t startEdge_ = 0;
};

// Everything a receiver makes of symbols sent as one burst, the line idle before and after.
std::vector<Received> receive(const Settings& receiver, std::span<const uint8_t> bytes);

// The bytes of a text sent as one burst: the first character after an idle line, the rest back
// to back.
std::vector<uint8_t> encodeBurst(const Settings& sender, std::string_view text);

}  // namespace platform::wire
