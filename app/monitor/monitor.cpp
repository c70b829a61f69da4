#include "app/monitor/monitor.h"

#include <algorithm>
#include <iterator>

#include "mbascii/frame.h"
#include "mbascii/pdu.h"

namespace monitor {
namespace {

constexpr std::string_view checkTexts[] = {
    "good",
    "missing CR",
    "not a hex digit",
    "odd number of hex digits",
    "too short",
    "bad LRC",
    "silence of more than 1 s inside the frame",
    "restarted by ':'",
    "too long",
    "noise",
};
static_assert(std::size(checkTexts) == static_cast<std::size_t>(FrameCheck::noise) + 1);

constexpr std::string_view roleTexts[] = {"request",   "broadcast", "reply",
                                          "exception", "unmatched", "none"};
static_assert(std::size(roleTexts) == static_cast<std::size_t>(Role::none) + 1);

constexpr std::string_view noReplyTexts[] = {"next request", "time-out", "end of input"};
static_assert(std::size(noReplyTexts) == static_cast<std::size_t>(NoReplyCause::endOfInput) + 1);

// The check of a frame that ended with its LF, as the monitor names it (such a frame starts with
// ':' and is at most frameLimit long, so the first two faults are never met).
constexpr FrameCheck frameChecks[] = {
    FrameCheck::good,   FrameCheck::noise,     FrameCheck::overlong, FrameCheck::noCr,
    FrameCheck::badHex, FrameCheck::oddLength, FrameCheck::tooShort, FrameCheck::badLrc,
};
static_assert(std::size(frameChecks) == static_cast<std::size_t>(mbascii::LineFault::badLrc) + 1);

// The frame from ':' to LF as unit, function and data (without the LRC); the check it fails.
FrameCheck decode(std::string_view chars, mbascii::Bytes& binary) {
  mbascii::CheckedLine checked = mbascii::checkLine(chars);
  binary = std::move(checked.message);
  return frameChecks[static_cast<std::size_t>(checked.fault)];
}

// The unit a failed frame was addressed to, from its first two digits; -1 when unreadable.
int addressedUnit(std::string_view chars) {
  if (chars.size() < 3 || chars[0] != mbascii::frameStart) return -1;
  return mbascii::hexPair(chars[1], chars[2]);
}

}  // namespace

std::string_view checkText(FrameCheck check) {
  return checkTexts[static_cast<std::size_t>(check)];
}
std::string_view roleText(Role role) {
  return roleTexts[static_cast<std::size_t>(role)];
}
std::string_view noReplyText(NoReplyCause cause) {
  return noReplyTexts[static_cast<std::size_t>(cause)];
}

// The texts the menus show, so that a code reads the same wherever it is seen.
std::string_view exceptionText(uint8_t code) {
  const std::string_view text = mbascii::exceptionText(code);
  return text.empty() ? "UNKNOWN EXCEPTION" : text;
}

int64_t UnitStats::responseAvgNs() const {
  const uint64_t answered = replies + exceptions;
  return answered == 0 ? 0 : responseTotalNs / static_cast<int64_t>(answered);
}

Decoder::Decoder(Output output, Options options) : output_(std::move(output)), options_(options) {
  chars_.reserve(frameLimit);
}

void Decoder::feed(std::span<const uint8_t> chars, int64_t atNs) {
  for (const uint8_t c : chars) feed(c, atNs);
}

void Decoder::feed(uint8_t c, int64_t atNs) {
  tick(atNs);
  switch (state_) {
    case State::idle:
      begin(c == ':' ? State::frame : State::noise, c, atNs);
      break;
    case State::noise:
      if (c == ':' || chars_.size() == frameLimit) {
        endRun(FrameCheck::noise);
        begin(c == ':' ? State::frame : State::noise, c, atNs);
      } else {
        append(c, atNs);
      }
      break;
    case State::frame:
      if (c == ':') {
        endRun(FrameCheck::restarted);
        begin(State::frame, c, atNs);
      } else if (chars_.size() == frameLimit && c != '\n') {
        endRun(FrameCheck::overlong);  // what follows, up to the next ':', is noise
        begin(State::noise, c, atNs);
      } else {
        append(c, atNs);
        if (c == '\n') endFrameAtLf();
      }
      break;
  }
}

void Decoder::tick(int64_t nowNs) {
  if (state_ != State::idle && nowNs - lastNs_ > characterTimeoutNs) {
    endRun(state_ == State::frame ? FrameCheck::interrupted : FrameCheck::noise);
  }
  expire(nowNs);
}

void Decoder::finish(int64_t nowNs) {
  if (state_ != State::idle) {
    endRun(state_ == State::frame ? FrameCheck::interrupted : FrameCheck::noise);
  }
  expire(nowNs);
  if (waiting_) unanswered(NoReplyCause::endOfInput, nowNs);
}

void Decoder::begin(State state, uint8_t c, int64_t atNs) {
  state_ = state;
  chars_.clear();
  startNs_ = atNs;
  lastNs_ = atNs;
  largestGapNs_ = 0;
  append(c, atNs);
}

void Decoder::append(uint8_t c, int64_t atNs) {
  chars_.push_back(static_cast<char>(c));  // bounded by feed(): a run ends at frameLimit
  largestGapNs_ = std::max(largestGapNs_, atNs - lastNs_);
  lastNs_ = atNs;
}

// The record of the run being received, which ends with it.
Record Decoder::endedRecord() {
  Record record;
  record.frameNumber = ++frames_;
  record.startNs = startNs_;
  record.endNs = lastNs_;
  record.largestGapNs = largestGapNs_;
  record.chars = chars_;
  state_ = State::idle;
  return record;
}

// A frame that ended without its LF, or a run of noise.
void Decoder::endRun(FrameCheck check) {
  Record record = endedRecord();
  record.check = check;
  count(record);
  output_(record);
}

void Decoder::endFrameAtLf() {
  Record record = endedRecord();
  mbascii::Bytes binary;
  record.check = decode(chars_, binary);
  if (record.check == FrameCheck::good) classify(record, binary);
  count(record);
  output_(record);
}

bool Decoder::isReplyToWaiting(const Record& record) const {
  if (!waiting_ || record.unit != request_.unit ||
      record.startNs - request_.endNs > options_.replyTimeoutNs) {
    return false;
  }
  if (mbascii::isExceptionTo(request_.function, record.function, record.data)) return true;
  return record.function == request_.function &&
         mbascii::isReplyTo(record.function, request_.data, record.data);
}

void Decoder::classify(Record& record, const std::vector<uint8_t>& binary) {
  record.unit = binary[0];
  record.function = binary[1];
  record.data = std::span(binary).subspan(2);
  if (isReplyToWaiting(record)) {
    const bool exception = (record.function & mbascii::exceptionBit) != 0;
    record.role = exception ? Role::exception : Role::reply;
    if (exception) record.exceptionCode = record.data[0];
    record.requestNumber = request_.number;
    record.responseNs = record.startNs - request_.endNs;
    waiting_ = false;
    return;
  }
  // A request with an illegal value is still a request: its slave answers it with exception 3.
  const bool requestShape =
      (record.function & mbascii::exceptionBit) == 0 &&
      mbascii::checkRequest(record.function, record.data) != mbascii::RequestCheck::badShape;
  if (!requestShape) {
    record.role = Role::unmatched;
    return;
  }
  if (waiting_) unanswered(NoReplyCause::nextRequest, record.startNs);
  if (record.unit == mbascii::broadcastUnit) {
    record.role = Role::broadcast;
    return;
  }
  record.role = Role::request;
  request_ = {record.frameNumber, record.unit, record.function,
              std::vector<uint8_t>(record.data.begin(), record.data.end()), record.endNs};
  waiting_ = true;
  // The record's data must stay valid for the call: it points into the request's copy.
  record.data = request_.data;
}

void Decoder::expire(int64_t nowNs) {
  // A reply already under way when the time-out passes is judged by its start, at its LF.
  const int64_t reference = state_ == State::frame ? startNs_ : nowNs;
  if (waiting_ && reference - request_.endNs > options_.replyTimeoutNs) {
    unanswered(NoReplyCause::timeOut, nowNs);
  }
}

void Decoder::unanswered(NoReplyCause cause, int64_t atNs) {
  waiting_ = false;
  Record record;
  record.kind = RecordKind::noReply;
  record.frameNumber = request_.number;
  record.startNs = atNs;
  record.endNs = request_.endNs;
  record.unit = request_.unit;
  record.function = request_.function;
  record.noReplyCause = cause;
  ++units_[request_.unit].noReply;
  output_(record);
}

void Decoder::count(const Record& record) {
  if (record.check != FrameCheck::good) {
    const int unit = record.check == FrameCheck::noise ? -1 : addressedUnit(record.chars);
    if (unit < 0) {
      ++unaddressedErrors_;
    } else {
      ++units_[unit].errors;
    }
    return;
  }
  UnitStats& stats = units_[record.unit];
  switch (record.role) {
    case Role::request:
    case Role::broadcast:
      ++stats.requests;
      break;
    case Role::unmatched:
      ++stats.unmatched;
      break;
    case Role::reply:
    case Role::exception: {
      const bool first = stats.replies + stats.exceptions == 0;
      ++(record.role == Role::reply ? stats.replies : stats.exceptions);
      stats.responseMinNs =
          first ? record.responseNs : std::min(stats.responseMinNs, record.responseNs);
      stats.responseMaxNs =
          first ? record.responseNs : std::max(stats.responseMaxNs, record.responseNs);
      stats.responseTotalNs += record.responseNs;
      break;
    }
    case Role::none:
      break;
  }
}

}  // namespace monitor
