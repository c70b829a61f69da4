// One Modbus ASCII transaction: build the request message, frame it as ':' + hex + LRC + CR LF,
// send it through the port's transmit ring, collect the reply up to its line feed under a time-out
// that restarts with every character, check it, and decode it.
//
// A reply is believed only after it has been checked: hex digits (either case) between the ':' and
// the CR LF, an even number of them, at least address, function and LRC; the LRC right; the slave
// address that of the request; the function code that of the request, or that code with bit 7 set
// and one exception code after it; the length that the request calls for. A reply that fails gets
// modInvalidReply, with the reason in modReplyError.
#include "modbus/modnet.h"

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

comPort com;
timer comTmr;
char modTxBuf[modBufSize];
char modRxBuf[modBufSize];
const char* modReplyError = "";

namespace {

constexpr int32_t replyTimeoutTicks = 20;     // 20 BIOS ticks: about 1.1 s
constexpr int longestFrame = 513;             // the longest Modbus ASCII frame, ':' to LF
constexpr int16_t maxRegistersPerWrite = 27;  // 7 + 2 * 27 bytes still fit modTxBuf as hex
constexpr uint8_t exceptionBit = 0x80;

constexpr const char* badFrame = "BAD FRAME";
constexpr const char* badLrc = "BAD LRC";
constexpr const char* wrongSlave = "WRONG SLAVE ADDRESS";
constexpr const char* wrongFunction = "WRONG FUNCTION CODE";
constexpr const char* wrongLength = "WRONG LENGTH";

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
  echo,       // four data bytes (the address and value or count of the request)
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

// Data bytes a normal reply carries for the request; -1 for any length.
int expectedDataBytes(Reply reply, int16_t count) {
  switch (reply) {
    case Reply::bits:
      return count < 0 ? -2 : 1 + (count + 7) / 8;
    case Reply::registers:
      return count < 0 ? -2 : 1 + 2 * count;
    case Reply::echo:
      return 4;
    case Reply::any:
      break;
  }
  return -1;
}

// ---- Framing ----------------------------------------------------------------------------------
void frameRequest(const uint8_t* bin, int binLen) {
  char* p = modTxBuf;
  *p++ = ':';
  for (int i = 0; i <= binLen; ++i) p = i2h(p, bin[i], 2);
  *p++ = '\r';
  *p++ = '\n';
  *p = '\0';
}

uint8_t lrcOf(const uint8_t* bin, int len) {
  int16_t checksum = 0;
  for (int i = 0; i < len; ++i)
    checksum = static_cast<int16_t>(checksum + static_cast<int8_t>(bin[i]));
  return static_cast<uint8_t>(-checksum);
}

void dropWaitingCharacters() {
  while (com.InStat() != 0) com.Recv();
}

// Waits for the next character under the time-out; -1 when it ran out.
int nextCharacter() {
  if (platform::kbhit()) platform::getch();
  comTmr.start(replyTimeoutTicks);
  while (com.InStat() == 0) {
    if (comTmr.flag()) return -1;
    platform::halt();
  }
  return com.Recv();
}

// Hands the whole frame to the port with interrupts held off meanwhile, so that it is queued in
// one go: the first character starts the transmitter, the others follow from the ring. Without
// the bracket, a transmitter faster than the main line would go idle after every character.
void sendFrame() {
  const platform::cpuFlags flags = platform::saveFlag();
  platform::disable();
  for (const char* p = modTxBuf; *p != '\0'; ++p) com.Send(*p);
  platform::restoreFlag(flags);
}

enum class Reception : uint8_t { complete, timedOut, tooLong };

// Collects a reply into modRxBuf from its last ':' to the line feed after it. Characters before a
// ':' are dropped, as the serial-line rules have it; past modRxBuf's room they are read but not
// kept. The text is always NUL-terminated.
Reception receiveReply(bool& overflowed) {
  int stored = 0;
  int sinceStart = 0;
  bool started = false;
  overflowed = false;
  Reception result = Reception::complete;
  for (;;) {
    const int c = nextCharacter();
    if (c < 0) {
      result = Reception::timedOut;
      break;
    }
    if (c == ':') {
      started = true;
      stored = 0;
      sinceStart = 0;
      overflowed = false;
    }
    if (stored < modBufSize - 1)
      modRxBuf[stored++] = static_cast<char>(c);
    else
      overflowed = true;
    if (c == '\n' && started) break;
    if (++sinceStart > longestFrame) {
      result = Reception::tooLong;
      break;
    }
  }
  comTmr.stop();
  modRxBuf[stored] = '\0';
  return result;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The reason the reply in modRxBuf is not to be believed, or null.
const char* checkReply(int16_t funcCode, int16_t count) {
  const int length = static_cast<int>(platform::strlen(modRxBuf));
  if (length < 3 || modRxBuf[0] != ':' || modRxBuf[length - 2] != '\r') return badFrame;
  const int digits = length - 3;
  if (digits < 6 || digits % 2 != 0) return badFrame;
  for (int i = 1; i <= digits; ++i)
    if (!isHexDigit(modRxBuf[i])) return badFrame;

  const int bytes = digits / 2;
  uint8_t sum = 0;
  for (int i = 0; i < bytes; ++i) sum = static_cast<uint8_t>(sum + h2i(modRxBuf + 1 + 2 * i, 2));
  if (sum != 0) return badLrc;

  if (static_cast<uint8_t>(h2i(modRxBuf + 1, 2)) != lowByte(unitAddress)) return wrongSlave;

  const uint8_t function = static_cast<uint8_t>(h2i(modRxBuf + 3, 2));
  const int dataBytes = bytes - 3;  // after address and function, before the LRC
  if (function == static_cast<uint8_t>(lowByte(funcCode) | exceptionBit)) {
    if (dataBytes != 1) return wrongLength;
    // An exception reply without an exception code is no reply a slave may send.
    return h2i(modRxBuf + 5, 2) == 0 ? badFrame : nullptr;
  }
  if (function != lowByte(funcCode)) return wrongFunction;

  const Reply shape = ruleFor(funcCode).reply;
  const int expected = expectedDataBytes(shape, count);
  if (expected == -1) return nullptr;
  if (dataBytes != expected) return wrongLength;
  if (shape != Reply::echo && h2i(modRxBuf + 5, 2) != expected - 1) return wrongLength;
  return nullptr;
}

void decodeReply(int16_t funcCode, int16_t count, int16_t* data) {
  switch (ruleFor(funcCode).reply) {
    case Reply::bits:
      for (int i = 0; i < (count + 7) / 8; ++i) data[i] = h2i(modRxBuf + 7 + 2 * i, 2);
      break;
    case Reply::registers:
      for (int i = 0; i < count; ++i) data[i] = h2i(modRxBuf + 7 + 4 * i, 4);
      break;
    case Reply::echo:
    case Reply::any:
      break;
  }
}

int16_t transact(int16_t funcCode, int16_t address, int16_t count, int16_t* data) {
  uint8_t binBuf[256];
  binBuf[0] = lowByte(unitAddress);
  binBuf[1] = lowByte(funcCode);
  binBuf[2] = highByte(static_cast<int16_t>(address - 1));
  binBuf[3] = lowByte(static_cast<int16_t>(address - 1));
  int binLen = 4;
  if (const BodyBuilder body = ruleFor(funcCode).body) {
    const int n = body(binBuf + binLen, count, data);
    if (n < 0) {
      modTxBuf[0] = '\0';
      modRxBuf[0] = '\0';
      return modRequestTooLong;
    }
    binLen += n;
  }
  binBuf[binLen] = lrcOf(binBuf, binLen);
  frameRequest(binBuf, binLen);

  dropWaitingCharacters();
  sendFrame();

  bool overflowed = false;
  const Reception reception = receiveReply(overflowed);
  if (reception == Reception::timedOut) return modTimeout;
  const char* fault =
      reception == Reception::tooLong || overflowed ? badFrame : checkReply(funcCode, count);
  if (fault != nullptr) {
    modReplyError = fault;
    return modInvalidReply;
  }
  if (static_cast<uint8_t>(h2i(modRxBuf + 3, 2)) != lowByte(funcCode)) return h2i(modRxBuf + 5, 2);
  decodeReply(funcCode, count, data);
  return 0;
}

}  // namespace

int16_t modNet(int16_t funcCode, int16_t address, int16_t count, int16_t* data) {
  modReplyError = "";
  const int16_t comStatus = transact(funcCode, address, count, data);
  platform::delay(2);
  return comStatus;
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
