// One Modbus ASCII transaction: build the request message, frame it as ':' + hex + LRC + CR LF,
// send it through the port's transmit ring, collect the reply up to its line feed, check it, and
// decode it.
//
// The wait for the reply has two kinds of bound. Each character must come within the time-out
// (20 BIOS ticks, about 1.1 s, restarted with every character, as the design has it). The wait as
// a whole, counted from the request, ends after a time scaled to the reply the request calls for,
// or after maxReplyCharacters, whichever comes first (the bounds and their reasons stand below);
// running past either is a bad frame, so that a slave or noise that keeps sending cannot hold a
// transaction for ever.
//
// A reply is believed only after it has been checked, on the characters actually received (a NUL
// among them is no end of text): hex digits (either case) between the ':' and the line end (CR LF,
// or an LF alone), an even number of them, at least address, function and LRC; the LRC right; the
// slave address that of the request; the function code that of the request, or that code with bit 7
// set and one exception code after it; the length that the request calls for; and for a write, the
// address and the value or count that the request sent. A reply that fails gets modInvalidReply,
// with the reason in modReplyFault.
#include "modbus/modnet.h"

#include <iterator>

#include "modbus/hexstuff.h"
#include "platform/platform.h"

int16_t unitAddress = 1;

const char exceptionString[9][32] = {
    "",
    "ILLEGAL FUNCTION",
    "ILLEGAL DATA ADDRESS",
    "ILLEGAL DATA VALUE",
    "SLAVE DEVICE FAILURE",
    "ACKNOWLEDGE",
    "SLAVE DEVICE BUSY",
    "NEGATIVE ACKNOWLEDGE",
    "MEMORY PARITY ERROR",
};

namespace {

// The text of each ReplyFault, in the order of its values: what the console shows.
constexpr const char* replyFaultString[] = {
    "",
    "BAD FRAME",
    "BAD LRC",
    "WRONG SLAVE ADDRESS",
    "WRONG FUNCTION CODE",
    "WRONG LENGTH",
    "WRONG ECHO",
};
static_assert(std::size(replyFaultString) == static_cast<std::size_t>(ReplyFault::wrongEcho) + 1,
              "one text for every reply fault");

}  // namespace

comPort com;
timer comTmr;
char modTxBuf[modBufSize];
char modRxBuf[modBufSize];
int16_t modRxLength = 0;
ReplyFault modReplyFault = ReplyFault::none;
const char* modReplyError = "";

namespace {

constexpr int32_t replyTimeoutTicks = 20;  // 20 BIOS ticks: about 1.1 s
constexpr int longestFrame = 513;          // the longest Modbus ASCII frame, ':' to LF

// The bounds of the whole reply wait, from the request on.
// - Characters: two longest frames, room for noise or a restarted frame before the reply itself.
// - Time: the reply the request calls for, and the noise that the character bound leaves room
//   for (one longest frame), each character taking up to the time-out. A reply whose characters
//   each keep within the time-out is read however slowly it comes; a stream that never ends ends
//   all the same.
constexpr int maxReplyCharacters = 2 * longestFrame;
constexpr int noiseRoomCharacters = maxReplyCharacters - longestFrame;
// The most characters dropped as stale before a request: a full ring and as much again
// from the host (a burst has room to arrive while the ring is emptied), yet bounded, so that a
// flood that refills the ring as fast as it is emptied cannot hold the request back.
constexpr int maxStaleCharacters = 2 * comRingSize;

constexpr int16_t maxRegistersPerWrite = 27;  // 7 + 2 * 27 bytes still fit modTxBuf as hex
constexpr uint8_t exceptionBit = 0x80;

// Measures the whole reply wait, beside comTmr, which measures each character's.
timer replyWaitTmr;

uint8_t highByte(int16_t v) {
  return static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
}
uint8_t lowByte(int16_t v) {
  return static_cast<uint8_t>(v);
}

// ---- Request bodies, by function code ---------------------------------------------------------
// Each writes the bytes after the address field and returns how many; -1 when they cannot be sent.
using BodyBuilder = int (*)(uint8_t* body, int16_t count, const int16_t* data);

int countBody(uint8_t* body, int16_t count, const int16_t*) {
  body[0] = highByte(count);
  body[1] = lowByte(count);
  return 2;
}

int coilBody(uint8_t* body, int16_t, const int16_t* data) {
  body[0] = (data[0] & 1) != 0 ? 0xFF : 0x00;
  body[1] = 0x00;
  return 2;
}

int registerBody(uint8_t* body, int16_t, const int16_t* data) {
  body[0] = highByte(data[0]);
  body[1] = lowByte(data[0]);
  return 2;
}

int registersBody(uint8_t* body, int16_t count, const int16_t* data) {
  if (count < 0 || count > maxRegistersPerWrite) return -1;
  body[0] = highByte(count);
  body[1] = lowByte(count);
  body[2] = static_cast<uint8_t>(2 * count);
  for (int i = 0; i < count; ++i) {
    body[3 + 2 * i] = highByte(data[i]);
    body[4 + 2 * i] = lowByte(data[i]);
  }
  return 3 + 2 * count;
}

// ---- Reply shapes -----------------------------------------------------------------------------
enum class Reply : uint8_t {
  any,        // a function this master does not decode: the length is not checked
  bits,       // byte count, then one byte per eight points
  registers,  // byte count, then two bytes per register
  echo,       // the request's address and its value or count, four data bytes
};

struct FunctionRule {
  int16_t code;
  BodyBuilder body;  // null: no bytes after the address
  Reply reply;
};

constexpr FunctionRule functionRules[] = {
    {1, countBody, Reply::bits}, {2, countBody, Reply::bits},    {3, countBody, Reply::registers},
    {5, coilBody, Reply::echo},  {6, registerBody, Reply::echo}, {16, registersBody, Reply::echo},
};

const FunctionRule& ruleFor(int16_t funcCode) {
  static constexpr FunctionRule other{0, nullptr, Reply::any};
  for (const FunctionRule& rule : functionRules)
    if (rule.code == funcCode) return rule;
  return other;
}

constexpr int echoBytes = 4;  // address, then value or count, high bytes first

// Data bytes a normal reply carries for the request; -1 for any length, -2 for none that fits.
int expectedDataBytes(Reply reply, int16_t count) {
  switch (reply) {
    case Reply::bits:
      return count < 0 ? -2 : 1 + (count + 7) / 8;
    case Reply::registers:
      return count < 0 ? -2 : 1 + 2 * count;
    case Reply::echo:
      return echoBytes;
    case Reply::any:
      break;
  }
  return -1;
}

// ---- The request ------------------------------------------------------------------------------

// The request message as sent, for the checks of its reply.
struct Request {
  int16_t funcCode;
  int16_t count;
  uint8_t message[256];
  int length;  // without the LRC
};

// The characters of the normal reply to the request, ':' to LF; the longest frame when its
// length is not known.
int replyCharacters(const Request& r) {
  const int dataBytes = expectedDataBytes(ruleFor(r.funcCode).reply, r.count);
  if (dataBytes < 0) return longestFrame;
  return 1 + 2 * (2 + dataBytes + 1) + 2;  // ':', address, function, data, LRC, CR LF
}

uint8_t lrcOf(const uint8_t* bin, int len) {
  int16_t checksum = 0;
  for (int i = 0; i < len; ++i)
    checksum = static_cast<int16_t>(checksum + static_cast<int8_t>(bin[i]));
  return static_cast<uint8_t>(-checksum);
}

// Builds the message and its LRC; false when the request cannot be sent.
bool buildRequest(Request& r, int16_t address, const int16_t* data) {
  r.message[0] = lowByte(unitAddress);
  r.message[1] = lowByte(r.funcCode);
  r.message[2] = highByte(static_cast<int16_t>(address - 1));
  r.message[3] = lowByte(static_cast<int16_t>(address - 1));
  r.length = 4;
  if (const BodyBuilder body = ruleFor(r.funcCode).body) {
    const int n = body(r.message + r.length, r.count, data);
    if (n < 0) return false;
    r.length += n;
  }
  r.message[r.length] = lrcOf(r.message, r.length);
  return true;
}

void frameRequest(const Request& r) {
  char* p = modTxBuf;
  *p++ = ':';
  for (int i = 0; i <= r.length; ++i) p = i2h(p, r.message[i], 2);
  *p++ = '\r';
  *p++ = '\n';
  *p = '\0';
}

// Drops what the port received before the request (a late reply to an earlier request, line
// noise), within maxStaleCharacters; the host side then drops what it holds of the same.
void dropStaleCharacters() {
  int dropped = 0;
  for (; dropped < maxStaleCharacters && com.InStat() != 0; ++dropped) com.Recv();
  if (dropped > 0) platform::dropStaleInput(static_cast<uint16_t>(com.port));
}

// Hands the whole frame to the port with interrupts held off meanwhile, so that it is queued in
// one go: the first character starts the transmitter, the others follow from the ring. Without
// the bracket, a transmitter faster than the main line would go idle after every character.
void sendFrame() {
  const platform::InterruptsOff off;
  for (const char* p = modTxBuf; *p != '\0'; ++p) com.Send(*p);
}

// ---- Collecting the reply ---------------------------------------------------------------------

// Picks the reply out of the characters as they come, into modRxBuf (modRxLength characters).
// Before a ':' characters are noise: kept, so that a wait that never sees a frame shows what it
// got, but every ':' starts the frame over. In the frame, a line feed ends it; a frame longer
// than the longest Modbus frame, or one that did not fit modRxBuf, is refused once it ends.
// Characters past modRxBuf's room are counted but not kept.
class ReplyCollector {
 public:
  enum class Step : uint8_t { noise, frame, complete, refused };

  Step take(char c) {
    if (c == ':') {
      modRxLength = 0;
      sinceColon_ = 0;
      overflowed_ = false;
      step_ = Step::frame;
    }
    keep(c);
    if (step_ != Step::frame) return step_;
    if (c == '\n')
      step_ = overflowed_ ? Step::refused : Step::complete;
    else if (++sinceColon_ >= longestFrame)
      step_ = Step::refused;
    return step_;
  }

 private:
  void keep(char c) {
    if (modRxLength < modBufSize - 1)
      modRxBuf[modRxLength++] = c;
    else
      overflowed_ = true;
  }

  Step step_ = Step::noise;
  int sinceColon_ = 0;  // characters of the frame so far, its ':' included
  bool overflowed_ = false;
};

enum class Reception : uint8_t { complete, timedOut, refused };

constexpr int characterTimedOut = -1;
constexpr int waitTooLong = -2;

// Waits for the next character under the time-out and the bound of the whole wait; the character,
// characterTimedOut or waitTooLong. At most one key waiting on the keyboard is thrown away per
// character, as the design has it: the wait cannot be abandoned from the keyboard.
int nextCharacter() {
  if (platform::kbhit()) platform::getch();
  comTmr.start(replyTimeoutTicks);
  while (com.InStat() == 0) {
    if (comTmr.flag()) return characterTimedOut;
    if (replyWaitTmr.flag()) return waitTooLong;
    platform::halt();
  }
  return com.Recv();
}

Reception receiveReply(const Request& request) {
  ReplyCollector collector;
  modRxLength = 0;
  replyWaitTmr.start((replyCharacters(request) + noiseRoomCharacters) * replyTimeoutTicks);
  Reception result = Reception::refused;  // unless the frame completes within the bounds
  for (int received = 0; received < maxReplyCharacters; ++received) {
    const int c = nextCharacter();
    if (c == characterTimedOut) {
      result = Reception::timedOut;
      break;
    }
    if (c == waitTooLong) break;
    const ReplyCollector::Step step = collector.take(static_cast<char>(c));
    if (step == ReplyCollector::Step::complete) {
      result = Reception::complete;
      break;
    }
    if (step == ReplyCollector::Step::refused) break;
  }
  comTmr.stop();
  replyWaitTmr.stop();
  modRxBuf[modRxLength] = '\0';
  return result;
}

// ---- Checking the reply -----------------------------------------------------------------------

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// A collected reply as bytes: address, function, data, LRC.
struct ReplyBytes {
  uint8_t bytes[modBufSize / 2];
  int count;

  uint8_t address() const { return bytes[0]; }
  uint8_t function() const { return bytes[1]; }
  const uint8_t* data() const { return bytes + 2; }
  int dataBytes() const { return count - 3; }
};

// The request's function code with bit 7 set: the slave refused the request.
bool isException(const Request& request, const ReplyBytes& reply) {
  const uint8_t function = request.message[1];
  return reply.function() != function && reply.function() == (function | exceptionBit);
}

// ':', an even number of hex digits (at least three bytes' worth), then the LF, with or without
// a CR before it (the frame is collected up to its LF).
int lineEndLength() {
  return modRxLength >= 2 && modRxBuf[modRxLength - 2] == '\r' ? 2 : 1;
}

bool wellFramed() {
  const int length = modRxLength;
  if (length < 3 || modRxBuf[0] != ':') return false;
  const int digits = length - 1 - lineEndLength();
  if (digits < 6 || digits % 2 != 0) return false;
  for (int i = 1; i <= digits; ++i)
    if (!isHexDigit(modRxBuf[i])) return false;
  return true;
}

ReplyBytes replyBytes() {
  ReplyBytes reply{};
  reply.count = (modRxLength - 1 - lineEndLength()) / 2;
  for (int i = 0; i < reply.count; ++i)
    reply.bytes[i] = static_cast<uint8_t>(h2i(modRxBuf + 1 + 2 * i, 2));
  return reply;
}

// The checks of a well-framed reply, in order; each gives the fault it finds, or none. An
// exception reply (the request's function with bit 7 set) has checks of its own.
using ReplyCheck = ReplyFault (*)(const Request&, const ReplyBytes&);

ReplyFault lrcFault(const Request&, const ReplyBytes& reply) {
  uint8_t sum = 0;
  for (int i = 0; i < reply.count; ++i) sum = static_cast<uint8_t>(sum + reply.bytes[i]);
  return sum == 0 ? ReplyFault::none : ReplyFault::badLrc;
}

ReplyFault slaveFault(const Request& request, const ReplyBytes& reply) {
  return reply.address() == request.message[0] ? ReplyFault::none : ReplyFault::wrongSlave;
}

ReplyFault functionFault(const Request& request, const ReplyBytes& reply) {
  const bool same = reply.function() == request.message[1];
  return same || isException(request, reply) ? ReplyFault::none : ReplyFault::wrongFunction;
}

// One exception code, and not 0: a reply without one is no reply a slave may send.
ReplyFault exceptionFault(const Request& request, const ReplyBytes& reply) {
  if (!isException(request, reply)) return ReplyFault::none;
  if (reply.dataBytes() != 1) return ReplyFault::wrongLength;
  return reply.data()[0] == 0 ? ReplyFault::badFrame : ReplyFault::none;
}

ReplyFault lengthFault(const Request& request, const ReplyBytes& reply) {
  if (isException(request, reply)) return ReplyFault::none;
  const Reply shape = ruleFor(request.funcCode).reply;
  const int expected = expectedDataBytes(shape, request.count);
  if (expected == -1) return ReplyFault::none;
  if (reply.dataBytes() != expected) return ReplyFault::wrongLength;
  if (shape != Reply::echo && reply.data()[0] != expected - 1) return ReplyFault::wrongLength;
  return ReplyFault::none;
}

// A write's reply repeats the request's address and its value (5, 6) or count (16).
ReplyFault echoFault(const Request& request, const ReplyBytes& reply) {
  if (isException(request, reply) || ruleFor(request.funcCode).reply != Reply::echo)
    return ReplyFault::none;
  for (int i = 0; i < echoBytes; ++i)
    if (reply.data()[i] != request.message[2 + i]) return ReplyFault::wrongEcho;
  return ReplyFault::none;
}

constexpr ReplyCheck replyChecks[] = {lrcFault,       slaveFault,  functionFault,
                                      exceptionFault, lengthFault, echoFault};

ReplyFault checkReply(const Request& request, const ReplyBytes& reply) {
  for (const ReplyCheck check : replyChecks)
    if (const ReplyFault fault = check(request, reply); fault != ReplyFault::none) return fault;
  return ReplyFault::none;
}

void decodeReply(const Request& request, const ReplyBytes& reply, int16_t* data) {
  const uint8_t* values = reply.data() + 1;  // after the byte count
  switch (ruleFor(request.funcCode).reply) {
    case Reply::bits:
      for (int i = 0; i < (request.count + 7) / 8; ++i) data[i] = values[i];
      break;
    case Reply::registers:
      for (int i = 0; i < request.count; ++i)
        data[i] = static_cast<int16_t>(values[2 * i] << 8 | values[2 * i + 1]);
      break;
    case Reply::echo:
    case Reply::any:
      break;
  }
}

int16_t refuse(ReplyFault fault) {
  modReplyFault = fault;
  modReplyError = replyFaultText(fault);
  platform::logRefusedReply(modReplyError);
  return modInvalidReply;
}

int16_t transact(int16_t funcCode, int16_t address, int16_t count, int16_t* data) {
  Request request{};
  request.funcCode = funcCode;
  request.count = count;
  if (!buildRequest(request, address, data)) {
    modTxBuf[0] = '\0';
    modRxBuf[0] = '\0';
    modRxLength = 0;
    return modRequestTooLong;
  }
  frameRequest(request);

  dropStaleCharacters();
  sendFrame();

  const Reception reception = receiveReply(request);
  if (reception == Reception::timedOut) {
    platform::logTimeOut();
    return modTimeout;
  }
  if (reception == Reception::refused || !wellFramed()) return refuse(ReplyFault::badFrame);
  const ReplyBytes reply = replyBytes();
  if (const ReplyFault fault = checkReply(request, reply); fault != ReplyFault::none)
    return refuse(fault);
  if (isException(request, reply)) return reply.data()[0];
  decodeReply(request, reply, data);
  return 0;
}

}  // namespace

int16_t modNet(int16_t funcCode, int16_t address, int16_t count, int16_t* data) {
  modReplyFault = ReplyFault::none;
  modReplyError = replyFaultText(ReplyFault::none);
  const int16_t comStatus = transact(funcCode, address, count, data);
  platform::delay(2);
  return comStatus;
}

const char* replyFaultText(ReplyFault fault) {
  return replyFaultString[static_cast<std::size_t>(fault)];
}

const char* exceptionText(int16_t code) {
  struct Text {
    int16_t code;
    const char* text;
  };
  static constexpr Text gatewayTexts[] = {
      {10, "GATEWAY PATH UNAVAILABLE"},
      {11, "GATEWAY TARGET NO RESPONSE"},
  };
  if (code >= 0 && code <= 8) return exceptionString[code];
  for (const Text& t : gatewayTexts)
    if (t.code == code) return t.text;
  return "UNKNOWN EXCEPTION";
}
