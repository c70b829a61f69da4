// Modbus ASCII transactions: build the request message, frame it as ':' + hex + LRC + CR LF,
// send it through the port's transmit ring, collect the reply up to its line feed, check it, and
// decode it. modNet is the interactive program's, with the design's 128-character buffers and
// 20-tick time-out; modCommand is the command mode's, for every table, with frames up to the
// longest Modbus frame and a time-out in milliseconds on the fine clock. Both share the request
// framing, the reply collector, the checks and the decoding.
//
// The wait for the reply has two kinds of bound. Each character must come within the time-out
// (modNet: 20 BIOS ticks, about 1.1 s, restarted with every character, as the design has it). The
// wait as a whole ends after a time scaled to the reply the request calls for, or after
// maxReplyCharacters, whichever comes first (the bounds and their reasons stand below); running
// past either is a bad frame, so that a slave or noise that keeps sending cannot hold a
// transaction for ever.
//
// A reply is believed only after it has been checked, on the characters actually received (a NUL
// among them is no end of text): hex digits (either case) between the ':' and the line end (CR
// LF, or an LF alone), an even number of them, at least address, function and LRC; the LRC
// right; the slave address that of the request; the function code that of the request, or that
// code with bit 7 set and one exception code after it; the length that the request calls for;
// and for a write, the address and the value or count that the request sent. A reply that fails
// gets modInvalidReply, with the reason in modReplyFault.
#include "modbus/modnet.h"

#include <algorithm>
#include <climits>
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

char modCmdTxBuf[modFrameMax + 1];
char modCmdRxBuf[modFrameMax + 1];
int16_t modCmdRxLength = 0;
uint8_t modCmdReply[modFrameMax / 2];
int16_t modCmdReplyLength = 0;
int32_t modCmdResponseUs = -1;
int16_t modCmdLateUnit = -1;
int32_t modCmdLateUs = -1;
int32_t modCmdGuardDropped = 0;
bool modCmdEchoed = false;

namespace {

constexpr int32_t replyTimeoutTicks = 20;  // 20 BIOS ticks: about 1.1 s
constexpr int64_t replyTimeoutUs = replyTimeoutTicks * 65536LL * 1'000'000 / 1193182 + 1;
constexpr int longestFrame = modFrameMax;

// The bounds of the whole reply wait, from the request on.
// - Characters: two longest frames, room for noise or a restarted frame before the reply itself.
// - Time: the reply the request calls for, each of its characters taking up to the time-out, and
//   the room for noise that the character bound gives (one longest frame) as long as that frame
//   takes on the wire at 1200 baud, the slowest speed a port can have (4.3 s). A reply whose
//   characters each keep within the time-out is read however slowly it comes; a stream that
//   never ends, or a ':' every half second, ends within seconds all the same.
constexpr int maxReplyCharacters = 2 * longestFrame;
constexpr int64_t noiseRoomUs = int64_t{longestFrame} * 10 * 1'000'000 / 1200;  // 4,275,000 us
constexpr int32_t noiseRoomTicks = 78;  // 4.284 s: noiseRoomUs in whole BIOS ticks, rounded up
static_assert(noiseRoomTicks * 65536LL * 1'000'000 / 1193182 >= noiseRoomUs);
// The most characters dropped as stale before a request: a full ring and as much again
// from the host (a burst has room to arrive while the ring is emptied), yet bounded, so that a
// flood that refills the ring as fast as it is emptied cannot hold the request back.
constexpr int maxStaleCharacters = 2 * comRingSize;

constexpr int16_t maxRegistersPerWrite = 27;  // 7 + 2 * 27 bytes still fit modTxBuf as hex
constexpr uint8_t exceptionBit = 0x80;
constexpr int maxMessageBytes = 256;  // address to the last data byte, and the LRC

// Measures the whole reply wait, beside comTmr, which measures each character's.
timer replyWaitTmr;

uint8_t highByte(int v) {
  return static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
}
uint8_t lowByte(int v) {
  return static_cast<uint8_t>(v);
}

// Puts a 16-bit value at body, high byte first; the bytes written.
int putWord(uint8_t* body, int v) {
  body[0] = highByte(v);
  body[1] = lowByte(v);
  return 2;
}

// Quantity, byte count and the registers, high bytes first: the body of a function 16 request.
template <typename Value>
int registersBody(uint8_t* body, int count, const Value* values) {
  putWord(body, count);
  body[2] = static_cast<uint8_t>(2 * count);
  for (int i = 0; i < count; ++i) putWord(body + 3 + 2 * i, values[i]);
  return 3 + 2 * count;
}

// ---- Reply shapes -----------------------------------------------------------------------------
enum class Reply : uint8_t {
  any,        // a function this master does not decode: the length is not checked
  bits,       // byte count, then one byte per eight points
  registers,  // byte count, then two bytes per register
  echo,       // the request's address and its value or count, four data bytes
};

constexpr int echoBytes = 4;  // address, then value or count, high bytes first

// Data bytes a normal reply carries for the request; -1 for any length, -2 for none that fits.
int expectedDataBytes(Reply reply, int32_t count) {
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
  int32_t count;
  Reply reply;
  uint8_t message[maxMessageBytes];
  int length;  // without the LRC
};

// The characters of the normal reply to the request, ':' to LF; the longest frame when its
// length is not known.
int replyCharacters(const Request& r) {
  const int dataBytes = expectedDataBytes(r.reply, r.count);
  if (dataBytes < 0) return longestFrame;
  return 1 + 2 * (2 + dataBytes + 1) + 2;  // ':', address, function, data, LRC, CR LF
}

uint8_t lrcOf(const uint8_t* bin, int len) {
  int16_t checksum = 0;
  for (int i = 0; i < len; ++i)
    checksum = static_cast<int16_t>(checksum + static_cast<int8_t>(bin[i]));
  return static_cast<uint8_t>(-checksum);
}

// The unit, the function and the address field; the body follows at message + 4.
void startRequest(Request& r, uint8_t unit, uint8_t function, uint16_t wireAddress) {
  r.message[0] = unit;
  r.message[1] = function;
  putWord(r.message + 2, wireAddress);
  r.length = 4;
}

void finishRequest(Request& r, int bodyBytes) {
  r.length += bodyBytes;
  r.message[r.length] = lrcOf(r.message, r.length);
}

// ':', the message and its LRC as hex, CR LF, NUL.
void frameRequest(const Request& r, char* text) {
  char* p = text;
  *p++ = ':';
  for (int i = 0; i <= r.length; ++i) p = i2h(p, r.message[i], 2);
  *p++ = '\r';
  *p++ = '\n';
  *p = '\0';
}

// ---- modNet's requests, by function code ------------------------------------------------------
// Each writes the bytes after the address field and returns how many; -1 when they cannot be sent.
using NetBody = int (*)(uint8_t* body, int16_t count, const int16_t* data);

int netCountBody(uint8_t* body, int16_t count, const int16_t*) {
  return putWord(body, count);
}

int netCoilBody(uint8_t* body, int16_t, const int16_t* data) {
  return putWord(body, (data[0] & 1) != 0 ? 0xFF00 : 0x0000);
}

int netRegisterBody(uint8_t* body, int16_t, const int16_t* data) {
  return putWord(body, data[0]);
}

int netRegistersBody(uint8_t* body, int16_t count, const int16_t* data) {
  if (count < 0 || count > maxRegistersPerWrite) return -1;
  return registersBody(body, count, data);
}

struct NetRule {
  int16_t code;
  NetBody body;  // null: no bytes after the address
  Reply reply;
};

constexpr NetRule netRules[] = {
    {1, netCountBody, Reply::bits},      {2, netCountBody, Reply::bits},
    {3, netCountBody, Reply::registers}, {5, netCoilBody, Reply::echo},
    {6, netRegisterBody, Reply::echo},   {16, netRegistersBody, Reply::echo},
};

const NetRule& netRuleFor(int16_t funcCode) {
  static constexpr NetRule other{0, nullptr, Reply::any};
  for (const NetRule& rule : netRules)
    if (rule.code == funcCode) return rule;
  return other;
}

// Builds the message and its LRC; false when the request cannot be sent.
bool buildNetRequest(Request& r, int16_t funcCode, int16_t address, const int16_t* data) {
  const NetRule& rule = netRuleFor(funcCode);
  r.reply = rule.reply;
  startRequest(r, lowByte(unitAddress), lowByte(funcCode), static_cast<uint16_t>(address - 1));
  int bodyBytes = 0;
  if (rule.body != nullptr) {
    bodyBytes = rule.body(r.message + r.length, static_cast<int16_t>(r.count), data);
    if (bodyBytes < 0) return false;
  }
  finishRequest(r, bodyBytes);
  return true;
}

// ---- The command mode's requests --------------------------------------------------------------
using CommandBody = int (*)(uint8_t* body, const ModCommand& command);

int commandCountBody(uint8_t* body, const ModCommand& command) {
  return putWord(body, command.count);
}

int commandCoilBody(uint8_t* body, const ModCommand& command) {
  return putWord(body, command.values[0] != 0 ? 0xFF00 : 0x0000);
}

int commandRegisterBody(uint8_t* body, const ModCommand& command) {
  return putWord(body, command.values[0]);
}

// Quantity, byte count, then the coils eight to a byte, the first in bit 0.
int commandCoilsBody(uint8_t* body, const ModCommand& command) {
  const int bytes = (command.count + 7) / 8;
  putWord(body, command.count);
  body[2] = static_cast<uint8_t>(bytes);
  for (int i = 0; i < bytes; ++i) body[3 + i] = 0;
  for (int i = 0; i < command.count; ++i)
    if (command.values[i] != 0)
      body[3 + i / 8] = static_cast<uint8_t>(body[3 + i / 8] | 1 << i % 8);
  return 3 + bytes;
}

int commandRegistersBody(uint8_t* body, const ModCommand& command) {
  return registersBody(body, command.count, command.values);
}

struct CommandRule {
  uint8_t code;
  CommandBody body;
  Reply reply;
  uint16_t maxCount;
  bool writes;
};

constexpr CommandRule commandRules[] = {
    {1, commandCountBody, Reply::bits, modMaxReadBits, false},
    {2, commandCountBody, Reply::bits, modMaxReadBits, false},
    {3, commandCountBody, Reply::registers, modMaxReadRegisters, false},
    {4, commandCountBody, Reply::registers, modMaxReadRegisters, false},
    {5, commandCoilBody, Reply::echo, 1, true},
    {6, commandRegisterBody, Reply::echo, 1, true},
    {15, commandCoilsBody, Reply::echo, modMaxWriteCoils, true},
    {16, commandRegistersBody, Reply::echo, modMaxWriteRegisters, true},
};

const CommandRule* commandRuleFor(uint8_t function) {
  for (const CommandRule& rule : commandRules)
    if (rule.code == function) return &rule;
  return nullptr;
}

// Any other function: the unit, the function code and the caller's bytes as they are.
bool buildRawRequest(Request& r, const ModCommand& command) {
  if (command.data == nullptr || command.count > modMaxRawBytes) return false;
  r.count = -1;
  r.reply = Reply::any;
  r.message[0] = command.unit;
  r.message[1] = command.function;
  std::copy_n(command.data, command.count, r.message + 2);
  r.length = 2;
  finishRequest(r, command.count);
  return true;
}

// Builds the message and its LRC; false when the request cannot be made.
bool buildCommandRequest(Request& r, const ModCommand& command) {
  const CommandRule* rule = commandRuleFor(command.function);
  if (rule == nullptr) return buildRawRequest(r, command);
  if (command.count < 1 || command.count > rule->maxCount) return false;
  if (rule->writes ? command.values == nullptr : command.results == nullptr || command.unit == 0)
    return false;
  r.count = command.count;
  r.reply = rule->reply;
  startRequest(r, command.unit, command.function, command.address);
  finishRequest(r, rule->body(r.message + r.length, command));
  return true;
}

// ---- Sending ----------------------------------------------------------------------------------

// Drops what the port received before the request (a late reply to an earlier request, line
// noise), within maxStaleCharacters; the host side then drops what it holds of the same.
int dropStaleCharacters() {
  int dropped = 0;
  for (; dropped < maxStaleCharacters && com.InStat() != 0; ++dropped) com.Recv();
  if (dropped > 0) platform::dropStaleInput(static_cast<uint16_t>(com.port));
  return dropped;
}

// Hands the whole frame to the port with interrupts held off meanwhile, so that it is queued in
// one go: the first character starts the transmitter, the others follow from the ring. Without
// the bracket, a transmitter faster than the main line would go idle after every character.
void sendFrame(const char* text) {
  const platform::InterruptsOff off;
  for (const char* p = text; *p != '\0'; ++p) com.Send(*p);
}

// ---- Collecting the reply ---------------------------------------------------------------------

// Where a reply goes: `size` characters of room, a NUL included.
struct ReplyText {
  char* text;
  int size;
  int16_t& length;
};

// Picks the reply out of the characters as they come, into its ReplyText. Before a ':'
// characters are noise: kept, so that a wait that never sees a frame shows what it got, but every
// ':' starts the frame over. In the frame, a line feed ends it; a frame longer than the longest
// Modbus frame, or one that did not fit the text, is refused once it ends. Characters past the
// text's room are counted but not kept.
class ReplyCollector {
 public:
  enum class Step : uint8_t { noise, frame, complete, refused };

  explicit ReplyCollector(ReplyText& rx) : rx_(rx) { rx_.length = 0; }

  Step take(char c) {
    if (c == ':') {
      rx_.length = 0;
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
    if (rx_.length < rx_.size - 1)
      rx_.text[rx_.length++] = c;
    else
      overflowed_ = true;
  }

  ReplyText& rx_;
  Step step_ = Step::noise;
  int sinceColon_ = 0;  // characters of the frame so far, its ':' included
  bool overflowed_ = false;
};

enum class Reception : uint8_t { complete, timedOut, refused };
enum class WaitEnd : uint8_t { none, characterTimedOut, waitTooLong, abandoned };

// modNet's wait: 20 BIOS ticks a character on comTmr, the whole wait on replyWaitTmr. At most one
// key waiting on the keyboard is thrown away per character, as the design has it: the wait cannot
// be abandoned from the keyboard.
struct TickWait {
  explicit TickWait(int characters) {
    replyWaitTmr.start(characters * replyTimeoutTicks + noiseRoomTicks);
  }
  static void startCharacter() {
    if (platform::kbhit()) platform::getch();
    comTmr.start(replyTimeoutTicks);
  }
  static WaitEnd ended() {
    if (comTmr.flag()) return WaitEnd::characterTimedOut;
    if (replyWaitTmr.flag()) return WaitEnd::waitTooLong;
    return WaitEnd::none;
  }
  static void finish() {
    comTmr.stop();
    replyWaitTmr.stop();
  }
  // Until a character comes or the nearer timer runs out.
  static void idle() { haltUntilDue(); }
  static bool checkDue() { return false; }
};

// The command mode's wait, on the fine clock: the time-out in microseconds per character, and the
// whole wait scaled from it as modNet's is. Neither ends before its time: each reading may be
// behind the true time by the clock's resolution, which is added. The clock is read when the
// ring runs dry (a character's time-out starts at the first reading after it came) and once
// every checkEvery characters taken from a ring that holds the next ones, for the whole wait. A
// break abandons it at once (its mark ends the idle): the request is given up as one that timed
// out, whatever the time-out.
class FineWait {
 public:
  FineWait(int characters, int32_t timeoutMs)
      : characterUs_(int64_t{timeoutMs} * 1000),
        wholeUs_(characters * characterUs_ + noiseRoomUs),
        startedAt_(pcMicros()),
        characterAt_(startedAt_) {}
  void startCharacter() {
    characterPending_ = true;
    ++sinceReading_;
  }
  bool checkDue() const { return sinceReading_ >= checkEvery; }
  int64_t startedAt() const { return startedAt_; }
  // One reading of the clock: what is left of either bound serves the idle that follows.
  WaitEnd ended() {
    const int64_t now = pcMicros();
    sinceReading_ = 0;
    if (characterPending_) characterAt_ = now;
    characterPending_ = false;
    const int64_t slack = pcMicrosResolution();
    const int64_t characterLeft = characterUs_ + slack - pcMicrosBetween(characterAt_, now);
    const int64_t wholeLeft = wholeUs_ + slack - pcMicrosBetween(startedAt_, now);
    leftUs_ = std::min(characterLeft, wholeLeft);
    if (platform::breakPending()) return WaitEnd::abandoned;
    if (characterLeft <= 0) return WaitEnd::characterTimedOut;
    if (wholeLeft <= 0) return WaitEnd::waitTooLong;
    return WaitEnd::none;
  }
  static void finish() {}
  // Until an interrupt, or the nearer of the two bounds as the last ended() found it: a time-out
  // finer than a tick ends on time.
  void idle() const {
    platform::haltAtMost(static_cast<uint32_t>(std::clamp<int64_t>(leftUs_, 1, UINT32_MAX)));
  }

 private:
  static constexpr int checkEvery = 64;
  int64_t characterUs_;
  int64_t wholeUs_;
  int64_t startedAt_;
  int64_t characterAt_;
  int64_t leftUs_ = 0;
  bool characterPending_ = false;
  int sinceReading_ = 0;
};

// The next character under the wait's bounds, or how the wait ended. Idles between interrupts.
template <typename Wait>
int nextCharacter(Wait& wait, WaitEnd& end) {
  wait.startCharacter();
  if (wait.checkDue()) {
    end = wait.ended();
    if (end != WaitEnd::none) return -1;
  }
  while (com.InStat() == 0) {
    end = wait.ended();
    if (end != WaitEnd::none) return -1;
    wait.idle();
  }
  return com.Recv();
}

template <typename Wait>
Reception receiveReply(ReplyText& rx, Wait& wait) {
  ReplyCollector collector(rx);
  Reception result = Reception::refused;  // unless the frame completes within the bounds
  for (int received = 0; received < maxReplyCharacters; ++received) {
    WaitEnd end = WaitEnd::none;
    const int c = nextCharacter(wait, end);
    if (end == WaitEnd::characterTimedOut || end == WaitEnd::abandoned) {
      result = Reception::timedOut;
      break;
    }
    if (end == WaitEnd::waitTooLong) break;
    const ReplyCollector::Step step = collector.take(static_cast<char>(c));
    if (step == ReplyCollector::Step::complete) {
      result = Reception::complete;
      break;
    }
    if (step == ReplyCollector::Step::refused) break;
  }
  rx.text[rx.length] = '\0';
  return result;
}

// ---- Checking the reply -----------------------------------------------------------------------

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// A collected reply as bytes: address, function, data, LRC.
struct ReplyBytes {
  uint8_t bytes[modFrameMax / 2];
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
int lineEndLength(const ReplyText& rx) {
  return rx.length >= 2 && rx.text[rx.length - 2] == '\r' ? 2 : 1;
}

bool wellFramed(const ReplyText& rx) {
  if (rx.length < 3 || rx.text[0] != ':') return false;
  const int digits = rx.length - 1 - lineEndLength(rx);
  if (digits < 6 || digits % 2 != 0) return false;
  for (int i = 1; i <= digits; ++i)
    if (!isHexDigit(rx.text[i])) return false;
  return true;
}

ReplyBytes replyBytes(const ReplyText& rx) {
  ReplyBytes reply{};
  reply.count = (rx.length - 1 - lineEndLength(rx)) / 2;
  for (int i = 0; i < reply.count; ++i)
    reply.bytes[i] = static_cast<uint8_t>(h2i(rx.text + 1 + 2 * i, 2));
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
  const int expected = expectedDataBytes(request.reply, request.count);
  if (expected == -1) return ReplyFault::none;
  if (reply.dataBytes() != expected) return ReplyFault::wrongLength;
  if (request.reply != Reply::echo && reply.data()[0] != expected - 1)
    return ReplyFault::wrongLength;
  return ReplyFault::none;
}

// A write's reply repeats the request's address and its value (5, 6) or count (15, 16).
ReplyFault echoFault(const Request& request, const ReplyBytes& reply) {
  if (isException(request, reply) || request.reply != Reply::echo) return ReplyFault::none;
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

int16_t refuse(ReplyFault fault) {
  modReplyFault = fault;
  modReplyError = replyFaultText(fault);
  platform::logRefusedReply(modReplyError);
  return modInvalidReply;
}

// What the reception came to: modTimeout, modInvalidReply, the exception code, or 0 with the
// good normal reply in `reply`.
int16_t judgeReply(const Request& request, Reception reception, const ReplyText& rx,
                   ReplyBytes& reply) {
  if (reception == Reception::timedOut) {
    platform::logTimeOut();
    return modTimeout;
  }
  if (reception == Reception::refused || !wellFramed(rx)) return refuse(ReplyFault::badFrame);
  reply = replyBytes(rx);
  if (const ReplyFault fault = checkReply(request, reply); fault != ReplyFault::none)
    return refuse(fault);
  if (isException(request, reply)) return reply.data()[0];
  return 0;
}

// How a read of bits is decoded: modNet hands on the reply's data bytes, eight points each; the
// command mode one entry per point, 0 or 1.
enum class Bits : uint8_t { asBytes, unpacked };

template <typename Value>
void decodeReply(const Request& request, const ReplyBytes& reply, Value* out, Bits bits) {
  const uint8_t* values = reply.data() + 1;  // after the byte count
  switch (request.reply) {
    case Reply::bits:
      if (bits == Bits::asBytes) {
        for (int i = 0; i < (request.count + 7) / 8; ++i) out[i] = values[i];
      } else {
        for (int i = 0; i < request.count; ++i)
          out[i] = static_cast<Value>((values[i / 8] >> (i % 8)) & 1);
      }
      break;
    case Reply::registers:
      for (int i = 0; i < request.count; ++i)
        out[i] = static_cast<Value>(values[2 * i] << 8 | values[2 * i + 1]);
      break;
    case Reply::echo:
    case Reply::any:
      break;
  }
}

void clearFault() {
  modReplyFault = ReplyFault::none;
  modReplyError = replyFaultText(ReplyFault::none);
}

// ---- After a failure: late replies ------------------------------------------------------------

// A Modbus ASCII reply carries no transaction id, so only the timing tells a late reply from the
// next request's own. After a time-out or a refused reply the unit is marked: the next request
// to it leaves only once the line has been quiet for the guard time (the per-character
// time-out), and what came meanwhile is dropped. A request to another unit needs no guard, since
// a late reply names its unit: a good frame naming a marked unit, seen in another unit's reply
// wait, is dropped there and the wait goes on.
struct UnitMark {
  bool marked = false;
  int64_t sentAt = 0;    // pcMicros() when its failed request had been sent
  int64_t failedAt = 0;  // pcMicros() when the failure was seen
  int64_t guardUs = 0;
};
UnitMark unitMarks[256];

void markOutcome(uint8_t unit, int16_t result, int64_t sentAt, int64_t guardUs) {
  if (unit == 0) return;
  UnitMark& mark = unitMarks[unit];
  if (result == modTimeout || result == modInvalidReply)
    mark = {true, sentAt, pcMicros(), guardUs};
  else
    mark.marked = false;
}

// Drops what arrives until the line has been quiet for the unit's guard, counted from its failure
// or the last character dropped (how many were dropped: modCmdGuardDropped). A guard that has run
// out before the request drops only what the port holds; a line that never stops talking holds the
// request back no longer than one guard more (the wait libmodbus's error recovery makes, a response
// time-out, flushing after it).
void awaitQuietLine(uint8_t unit) {
  UnitMark& mark = unitMarks[unit];
  if (!mark.marked) return;
  mark.marked = false;
  const int64_t slack = pcMicrosResolution();
  const int64_t started = pcMicros();
  int64_t quietSince = mark.failedAt;
  if (pcMicrosBetween(quietSince, started) >= mark.guardUs + slack) return;
  for (;;) {
    if (com.InStat() != 0) {
      modCmdGuardDropped += dropStaleCharacters();
      quietSince = pcMicros();
    }
    const int64_t now = pcMicros();
    const int64_t quietLeft = mark.guardUs + slack - pcMicrosBetween(quietSince, now);
    const int64_t boundLeft = mark.guardUs + slack - pcMicrosBetween(started, now);
    const int64_t left = std::min(quietLeft, boundLeft);
    if (left <= 0 || platform::breakPending()) return;
    platform::haltAtMost(static_cast<uint32_t>(std::clamp<int64_t>(left, 1, UINT32_MAX)));
  }
}

// Whether a complete reply is the late reply of another, marked unit: a good frame naming it.
// Such a frame is told in modCmdLateUnit and modCmdLateUs, and its unit's mark goes.
bool isLateReply(const ReplyText& rx, uint8_t unit) {
  if (!wellFramed(rx)) return false;
  const ReplyBytes reply = replyBytes(rx);
  const uint8_t named = reply.address();
  UnitMark& mark = unitMarks[named];
  if (named == unit || !mark.marked || lrcFault(Request{}, reply) != ReplyFault::none) return false;
  mark.marked = false;
  modCmdLateUnit = named;
  modCmdLateUs = static_cast<int32_t>(std::min<int64_t>(pcMicrosSince(mark.sentAt), INT32_MAX));
  return true;
}

// The reply wait less late replies: each is dropped and the wait goes on under the same bounds
// (at most once a marked unit, as its mark goes).
template <typename Wait>
Reception receiveOwnReply(ReplyText& rx, Wait& wait, uint8_t unit) {
  Reception reception = receiveReply(rx, wait);
  while (reception == Reception::complete && isLateReply(rx, unit))
    reception = receiveReply(rx, wait);
  wait.finish();
  return reception;
}

// ---- modNet -----------------------------------------------------------------------------------

int16_t transact(int16_t funcCode, int16_t address, int16_t count, int16_t* data) {
  ReplyText rx{modRxBuf, modBufSize, modRxLength};
  Request request{};
  request.count = count;
  if (!buildNetRequest(request, funcCode, address, data)) {
    modTxBuf[0] = '\0';
    modRxBuf[0] = '\0';
    modRxLength = 0;
    return modRequestTooLong;
  }
  frameRequest(request, modTxBuf);

  awaitQuietLine(request.message[0]);
  dropStaleCharacters();
  sendFrame(modTxBuf);

  TickWait wait(replyCharacters(request));
  const int64_t sentAt = pcMicros();
  const Reception reception = receiveOwnReply(rx, wait, request.message[0]);
  ReplyBytes reply{};
  const int16_t result = judgeReply(request, reception, rx, reply);
  markOutcome(request.message[0], result, sentAt, replyTimeoutUs);
  if (result == 0) decodeReply(request, reply, data, Bits::asBytes);
  return result;
}

// ---- modCommand -------------------------------------------------------------------------------

// The slowest character the port can send: 12 bits at 1200 baud, 10 ms.
constexpr int64_t slowestCharacterUs = 10000;

// Waits, idling, until the transmitter has sent the whole request, within the time the request
// takes at 1200 baud and the time-out, or until a break. false when it did not (CTS held low,
// say): the rest of the request is then dropped. The bound is far longer than a tick: the BIOS
// count serves for it, a tick more.
bool awaitSent(const ModCommand& command, int characters) {
  const int64_t bound =
      characters * slowestCharacterUs + int64_t{command.timeoutMs} * 1000 + pcTickMicrosResolution;
  const int64_t since = pcTickMicros();
  while (com.OutStat() != 0 || com.txRunning != 0) {
    if (pcMicrosBetween(since, pcTickMicros()) >= bound || platform::breakPending()) {
      com.TxAbort();
      return false;
    }
    platform::halt();
  }
  return true;
}

// A broadcast has no reply to wait for, but its frame must have left the line before the next
// request or a change of settings: the UART hands its characters to the host as it sends them,
// and the host's line carries them at the line's speed.
void awaitWireTime(int64_t us) {
  const int64_t since = pcMicros();
  for (int64_t left = us; left > 0 && !platform::breakPending(); left = us - pcMicrosSince(since))
    platform::haltAtMost(static_cast<uint32_t>(std::min<int64_t>(left, UINT32_MAX)));
}

// Whether the characters received are the request as it was sent.
bool isOwnRequest(const char* received, int length) {
  int i = 0;
  while (i < length && modCmdTxBuf[i] != '\0' && received[i] == modCmdTxBuf[i]) ++i;
  return i == length && modCmdTxBuf[i] == '\0';
}

int16_t commandTransact(const ModCommand& command) {
  ReplyText rx{modCmdRxBuf, modFrameMax + 1, modCmdRxLength};
  modCmdRxBuf[0] = '\0';
  modCmdRxLength = 0;
  Request request{};
  if (!buildCommandRequest(request, command)) {
    modCmdTxBuf[0] = '\0';
    return modRequestTooLong;
  }
  frameRequest(request, modCmdTxBuf);

  awaitQuietLine(command.unit);
  if (platform::breakPending()) return modTimeout;  // given up before it was sent
  dropStaleCharacters();
  sendFrame(modCmdTxBuf);
  const auto sentCharacters = static_cast<int>(platform::strlen(modCmdTxBuf));
  if (!awaitSent(command, sentCharacters)) return modTimeout;
  if (command.unit == 0) {
    awaitWireTime(int64_t{sentCharacters} * com.CharacterUs());
    return 0;
  }

  FineWait wait(replyCharacters(request), command.timeoutMs);
  const int64_t sentAt = wait.startedAt();
  const Reception reception = receiveOwnReply(rx, wait, command.unit);
  if (reception == Reception::complete)
    modCmdResponseUs = static_cast<int32_t>(std::min<int64_t>(pcMicrosSince(sentAt), INT32_MAX));
  ReplyBytes reply{};
  const int16_t result = judgeReply(request, reception, rx, reply);
  modCmdEchoed = result == modInvalidReply && isOwnRequest(modCmdRxBuf, modCmdRxLength);
  markOutcome(command.unit, result, sentAt,
              int64_t{std::max(command.guardMs, command.timeoutMs)} * 1000);
  if (result == 0) decodeReply(request, reply, command.results, Bits::unpacked);
  if (result >= 0) {
    modCmdReplyLength = static_cast<int16_t>(reply.count - 1);
    std::copy_n(reply.bytes, modCmdReplyLength, modCmdReply);
  }
  return result;
}

}  // namespace

int16_t modNet(int16_t funcCode, int16_t address, int16_t count, int16_t* data) {
  clearFault();
  const int16_t comStatus = transact(funcCode, address, count, data);
  platform::delay(2);
  return comStatus;
}

int16_t modCommand(const ModCommand& command) {
  clearFault();
  modCmdResponseUs = -1;
  modCmdReplyLength = 0;
  modCmdLateUnit = -1;
  modCmdLateUs = -1;
  modCmdGuardDropped = 0;
  modCmdEchoed = false;
  return commandTransact(command);
}

void modForgetFailures() {
  for (UnitMark& mark : unitMarks) mark.marked = false;
}

int16_t modCmdListen(int32_t quietMs, LateReplyHeard heard, void* context) {
  ReplyText rx{modCmdRxBuf, modFrameMax + 1, modCmdRxLength};
  FineWait wait(1, quietMs);
  int16_t found = 0;
  while (receiveReply(rx, wait) == Reception::complete) {
    if (!isLateReply(rx, 0)) continue;
    ++found;
    if (heard != nullptr) heard(static_cast<uint8_t>(modCmdLateUnit), modCmdLateUs, context);
  }
  wait.finish();
  return found;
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
