// The monitor's decoder: the Modbus ASCII traffic of another master and its slaves, both
// directions interleaved on one line (an RS-485 bus or a tap), turned into frames, requests
// paired with their replies, and statistics per unit. Pure: characters and their arrival times
// in, records out through a callback; no descriptors, no clock.
//
// How it works
// - Framing, as a receiver of Modbus ASCII has it: a frame runs from ':' to LF. A ':' inside a
//   frame starts a new one (what came before is reported as restarted); a silence of more than
//   1 s between two characters of a frame ends it as interrupted (the character after the
//   silence, or tick() once the second has passed). Characters outside a frame are noise,
//   reported as one record when a frame begins, after a second of silence, at finish(), or
//   every frameLimit characters. A frame that reaches frameLimit characters without its LF ends
//   there as overlong, and what follows it up to the next ':' is noise. So every record comes
//   within frameLimit characters or a second of silence, and no buffer grows beyond frameLimit.
// - The check of a frame that ended with its LF, in this order: CR before the LF, hex digits
//   only, an even number of them, at least unit, function and LRC, the LRC.
// - A good frame is a reply when a request of the same unit is waiting, it comes within the
//   reply time-out, and it has the function of the request and the shape of its reply (or the
//   function with 0x80 and one exception code). Otherwise it is a request when it has the shape
//   of a request of its function, even with an illegal value (a quantity of 0 or past the limit,
//   a coil value other than FF00 or 0000, a byte count that does not match), which its slave
//   answers with exception 3 (mbascii::checkRequest; a function without a known shape is taken
//   as it is), and unmatched when not (a reply whose request was not seen). A request to unit 0
//   is a broadcast and waits for no reply.
// - A waiting request goes unanswered (a noReply record) when the next request comes, or when
//   the reply time-out (default 1 s, from the end of the request) has passed: at the next
//   character, at tick(), or at finish().
// - The response time of a reply runs from the last character of its request to the first of
//   the reply.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mbascii/frame.h"

namespace monitor {

// A frame's check; `good` or why not.
enum class FrameCheck : uint8_t {
  good,
  noCr,         // LF without CR before it
  badHex,       // a character that is not a hex digit
  oddLength,    // an odd number of hex digits
  tooShort,     // less than unit, function and LRC
  badLrc,       //
  interrupted,  // a silence of more than 1 s inside the frame
  restarted,    // a ':' started a new frame before this one ended
  overlong,     // frameLimit characters without LF
  noise,        // characters outside a frame
};
std::string_view checkText(FrameCheck check);

enum class Role : uint8_t {
  request,
  broadcast,  // a request to unit 0
  reply,
  exception,  // a reply with function | 0x80
  unmatched,  // a good frame that is neither a request nor the reply to the waiting one
  none,       // a frame that failed its check
};
std::string_view roleText(Role role);

// The text of an exception code ("ILLEGAL DATA ADDRESS"); "UNKNOWN EXCEPTION" for a code without
// one.
std::string_view exceptionText(uint8_t code);

enum class RecordKind : uint8_t { frame, noReply };
enum class NoReplyCause : uint8_t { nextRequest, timeOut, endOfInput };
std::string_view noReplyText(NoReplyCause cause);

// One output record. Times are those given with the characters (monotonic ns).
struct Record {
  RecordKind kind = RecordKind::frame;
  uint64_t frameNumber = 0;  // frames and noise counted from 1; for noReply, the request's
  int64_t startNs = 0;       // first character (noReply: when it was decided)
  int64_t endNs = 0;         // last character
  int64_t largestGapNs = 0;  // largest gap between two characters of the frame
  std::string_view chars;    // the characters as they came (up to frameLimit); valid in the call
  FrameCheck check = FrameCheck::good;
  Role role = Role::none;
  uint8_t unit = 0;               // good frames and noReply
  uint8_t function = 0;           // good frames and noReply; with 0x80 for an exception
  std::span<const uint8_t> data;  // after the function, without the LRC; valid in the call
  uint8_t exceptionCode = 0;      // exception
  uint64_t requestNumber = 0;     // reply and exception: the frame number of the request
  int64_t responseNs = -1;        // reply and exception: from the request's end to this start
  NoReplyCause noReplyCause = NoReplyCause::nextRequest;  // noReply
};

struct UnitStats {
  uint64_t requests = 0;  // broadcasts included
  uint64_t replies = 0;   // normal replies
  uint64_t exceptions = 0;
  uint64_t noReply = 0;
  uint64_t errors = 0;  // frames addressed to it (by their first two digits) that failed a check
  uint64_t unmatched = 0;
  int64_t responseMinNs = 0;  // over replies and exceptions; 0 when there were none
  int64_t responseMaxNs = 0;
  int64_t responseTotalNs = 0;
  int64_t responseAvgNs() const;
};

struct Options {
  int64_t replyTimeoutNs = 1'000'000'000;
};

class Decoder {
 public:
  using Output = std::function<void(const Record& record)>;

  // Longest frame kept: ':', 2 * (unit, function, 252 bytes of data, LRC), CR LF = 513.
  static constexpr std::size_t frameLimit = mbascii::frameLimit;
  // The silence that ends a frame (and a run of noise).
  static constexpr int64_t characterTimeoutNs = mbascii::frameSilenceNs;

  explicit Decoder(Output output, Options options = {});

  void feed(uint8_t c, int64_t atNs);
  // Characters that came together (one read), all at `atNs`.
  void feed(std::span<const uint8_t> chars, int64_t atNs);
  // Time passed with no character: ends a frame or a run of noise after its second of silence,
  // and a waiting request after the reply time-out.
  void tick(int64_t nowNs);
  // End of input: whatever is open is reported.
  void finish(int64_t nowNs);

  const UnitStats& unit(uint8_t unit) const { return units_[unit]; }
  // Failed frames whose unit could not be read, and noise.
  uint64_t unaddressedErrors() const { return unaddressedErrors_; }

 private:
  enum class State : uint8_t { idle, frame, noise };
  struct Request {
    uint64_t number;
    uint8_t unit;
    uint8_t function;
    std::vector<uint8_t> data;
    int64_t endNs;
  };

  void begin(State state, uint8_t c, int64_t atNs);
  void append(uint8_t c, int64_t atNs);
  Record endedRecord();
  void endRun(FrameCheck check);
  void endFrameAtLf();
  void classify(Record& record, const std::vector<uint8_t>& binary);
  bool isReplyToWaiting(const Record& record) const;
  void unanswered(NoReplyCause cause, int64_t atNs);
  void expire(int64_t nowNs);
  void count(const Record& record);

  Output output_;
  Options options_;
  State state_ = State::idle;
  std::string chars_;  // the run being received, up to frameLimit
  int64_t startNs_ = 0;
  int64_t lastNs_ = 0;
  int64_t largestGapNs_ = 0;
  uint64_t frames_ = 0;
  bool waiting_ = false;
  Request request_{};
  std::array<UnitStats, 256> units_{};
  uint64_t unaddressedErrors_ = 0;
};

}  // namespace monitor
