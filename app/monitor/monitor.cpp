#include "app/monitor/monitor.h"

#include "modbus/modnet.h"

#include <algorithm>

namespace monitor {
namespace {

constexpr uint8_t broadcastUnit = 0;
constexpr uint8_t exceptionBit = 0x80;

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

using Data = std::span<const uint8_t>;

uint16_t word(Data data, std::size_t at) {
  return static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
}

// The shapes of the functions' requests and replies (data after the function, without LRC).
bool readRequest(Data data, uint16_t most) {
  return data.size() == 4 && word(data, 2) >= 1 && word(data, 2) <= most;
}
bool readBitsRequest(Data data) {
  return readRequest(data, 2000);
}
bool readWordsRequest(Data data) {
  return readRequest(data, 125);
}
bool writeCoilRequest(Data data) {
  return data.size() == 4 && (word(data, 2) == 0xFF00 || word(data, 2) == 0x0000);
}
bool writeRegisterRequest(Data data) {
  return data.size() == 4;
}
bool writeManyRequest(Data data, uint16_t most, uint16_t bytesPerItem, uint16_t itemsPerByte) {
  if (data.size() < 5) return false;
  const uint16_t count = word(data, 2);
  const unsigned bytes = (count * bytesPerItem + itemsPerByte - 1) / itemsPerByte;
  return count >= 1 && count <= most && data[4] == bytes && data.size() == 5 + bytes;
}
bool writeCoilsRequest(Data data) {
  return writeManyRequest(data, 1968, 1, 8);
}
bool writeRegistersRequest(Data data) {
  return writeManyRequest(data, 123, 2, 1);
}

bool readBitsReply(Data request, Data reply) {
  const unsigned bytes = (word(request, 2) + 7u) / 8u;
  return !reply.empty() && reply[0] == bytes && reply.size() == 1 + bytes;
}
bool readWordsReply(Data request, Data reply) {
  const unsigned bytes = 2u * word(request, 2);
  return !reply.empty() && reply[0] == bytes && reply.size() == 1 + bytes;
}
bool echoReply(Data request, Data reply) {
  return std::ranges::equal(request, reply);
}
bool writeManyReply(Data request, Data reply) {
  return reply.size() == 4 && std::ranges::equal(request.first(4), reply);
}

struct FunctionShape {
  uint8_t function;
  bool (*request)(Data data);
  bool (*reply)(Data request, Data reply);
};
constexpr FunctionShape shapes[] = {
    {1, readBitsRequest, readBitsReply},     {2, readBitsRequest, readBitsReply},
    {3, readWordsRequest, readWordsReply},   {4, readWordsRequest, readWordsReply},
    {5, writeCoilRequest, echoReply},        {6, writeRegisterRequest, echoReply},
    {15, writeCoilsRequest, writeManyReply}, {16, writeRegistersRequest, writeManyReply},
};

const FunctionShape* shapeOf(uint8_t function) {
  for (const FunctionShape& shape : shapes) {
    if (shape.function == function) return &shape;
  }
  return nullptr;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The hex digits between ':' and CR (or LF) as bytes; the check they fail, if any.
FrameCheck decode(std::string_view chars, std::vector<uint8_t>& binary) {
  if (chars.size() < 2 || chars[chars.size() - 2] != '\r') return FrameCheck::noCr;
  const std::string_view digits = chars.substr(1, chars.size() - 3);
  if (!std::ranges::all_of(digits, [](char c) { return hexValue(c) >= 0; })) {
    return FrameCheck::badHex;
  }
  if (digits.size() % 2 != 0) return FrameCheck::oddLength;
  if (digits.size() < 6) return FrameCheck::tooShort;
  uint8_t lrc = 0;
  binary.clear();
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    binary.push_back(static_cast<uint8_t>(hexValue(digits[i]) << 4 | hexValue(digits[i + 1])));
    lrc = static_cast<uint8_t>(lrc + binary.back());
  }
  if (lrc != 0) return FrameCheck::badLrc;
  binary.pop_back();
  return FrameCheck::good;
}

// The unit a failed frame was addressed to, from its first two digits; -1 when unreadable.
int addressedUnit(std::string_view chars) {
  if (chars.size() < 3 || chars[0] != ':') return -1;
  const int high = hexValue(chars[1]);
  const int low = hexValue(chars[2]);
  return high < 0 || low < 0 ? -1 : high << 4 | low;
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

// The texts the menus show (MODNET's), so that a code reads the same wherever it is seen.
std::string_view exceptionText(uint8_t code) {
  return ::exceptionText(code);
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

// A frame that ended without its LF, or a run of noise.
void Decoder::endRun(FrameCheck check) {
  Record record;
  record.frameNumber = ++frames_;
  record.startNs = startNs_;
  record.endNs = lastNs_;
  record.largestGapNs = largestGapNs_;
  record.chars = chars_;
  record.check = check;
  state_ = State::idle;
  count(record);
  output_(record);
}

void Decoder::endFrameAtLf() {
  Record record;
  record.frameNumber = ++frames_;
  record.startNs = startNs_;
  record.endNs = lastNs_;
  record.largestGapNs = largestGapNs_;
  record.chars = chars_;
  state_ = State::idle;
  std::vector<uint8_t> binary;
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
  if (record.function == (request_.function | exceptionBit)) return record.data.size() == 1;
  if (record.function != request_.function) return false;
  const FunctionShape* shape = shapeOf(record.function);
  return shape == nullptr || shape->reply(request_.data, record.data);
}

void Decoder::classify(Record& record, const std::vector<uint8_t>& binary) {
  record.unit = binary[0];
  record.function = binary[1];
  record.data = std::span(binary).subspan(2);
  if (isReplyToWaiting(record)) {
    const bool exception = (record.function & exceptionBit) != 0;
    record.role = exception ? Role::exception : Role::reply;
    if (exception) record.exceptionCode = record.data[0];
    record.requestNumber = request_.number;
    record.responseNs = record.startNs - request_.endNs;
    waiting_ = false;
    return;
  }
  const FunctionShape* shape = shapeOf(record.function);
  const bool requestShape =
      (record.function & exceptionBit) == 0 && (shape == nullptr || shape->request(record.data));
  if (!requestShape) {
    record.role = Role::unmatched;
    return;
  }
  if (waiting_) unanswered(NoReplyCause::nextRequest, record.startNs);
  if (record.unit == broadcastUnit) {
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
