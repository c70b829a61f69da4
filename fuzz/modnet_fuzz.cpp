// One whole transaction, fed an arbitrary reply: modNet on a synchronous machine whose COM1 is an
// in-memory line, with a fake clock, so that a time-out costs no real time. The peer answers the
// request's line feed with the reply bytes of the input, all at once.
//
// The result is checked against a reading of the reply made here from the serial-line rules of
// Modbus ASCII, not from modNet's own checks:
// - the line carries 7 data bits, so every byte arrives with its top bit cleared;
// - a ':' starts a frame and discards what came before; a line feed after a ':' ends it; anything
//   before the first ':' is not part of a frame (a line feed there included);
// - a frame is ':', hex digit pairs (either case), then the LF, with or without a CR right
//   before it; at most 513 characters; its bytes (the last is the LRC) sum to 0 modulo 256;
// - its address is the request's, its function the request's with the data the request calls
//   for (byte count and data for 1, 2 and 3; the echo of address and value or quantity for 5, 6
//   and 16), or the request's function with bit 7 set and one exception code, not 0.
// A result of 0 is allowed only for a good normal reply (and then the values decoded must be its
// values), an exception result only for a good exception reply with that code, a time-out only
// when no frame was completed. A good reply that fits modRxBuf, with no more than one frame's
// worth of characters before its end, must be taken.
//
// The peer may also fall silent once, at a point of the reply the input chooses, for a number of
// BIOS ticks: well under the 20-tick time-out the reply reads as if it came in one piece, well
// over it the transaction times out unless a frame was complete before the pause.
//
// With bit 6 of the selector the transaction is the command mode's, modCommand, with its own
// functions (4 and 15 besides), wire addresses, counts of 1 to 255 (1 for 5 and 6), bits decoded
// one to an entry, its own buffers of the longest frame, and a 1000 ms time-out: the same rules
// hold, with its buffers and limits in place of modNet's.
//
// Input: function selector, unit address, address (2 bytes), count, value (2 bytes), pause in
// ticks, where the pause falls (a fraction of the reply, 0 to 255), then the reply. Bit 7 of the
// selector starts the transaction just before midnight. Two bits of the pause byte let the fuzzer
// reach the checks behind the LRC: with bit 6 the reply is the bytes of a message, sent as one
// frame with its LRC; with bit 7 every frame of the reply text is given its right LRC.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mbascii/frame.h"
#include "modbus/modnet.h"
#include "platform/pc/machine.h"
#include "platform/run/clock.h"
#include "platform/testing/fakeclock.h"
#include "platform/testing/memline.h"
#include "platform/testing/syncrunner.h"

namespace {

constexpr int headerBytes = 9;
constexpr int longestPause = 47;     // ticks
constexpr int pauseReadAsNone = 18;  // ticks: surely within the time-out
// ticks: surely past it, even where the BIOS count holds still for about 2.7 ticks before midnight
constexpr int pauseSurelyTimesOut = 27;
constexpr std::size_t maxReply = 1024;  // well inside the 2048-character receive ring
constexpr std::size_t longestFrame = 513;
constexpr int dataEntries = 256;
constexpr int16_t fill = 0x5A5A;
constexpr int16_t functions[] = {1, 2, 3, 5, 6, 16};
constexpr int16_t commandFunctions[] = {1, 2, 3, 4, 5, 6, 15, 16};
constexpr int maxWriteRegisters = 27;  // a longer write does not fit modTxBuf

struct Request {
  bool command;  // modCommand's, not modNet's
  int16_t funcCode;
  int16_t unit;
  int16_t address;
  int16_t count;
  std::vector<int16_t> data;  // dataEntries entries
  std::vector<uint8_t> message;
  std::string frame;
};

[[noreturn]] void finding(const char* what, const Request& r, int16_t result) {
  std::fprintf(stderr, "modnet_fuzz: %s (function %d, unit %d, address %d, count %d, result %d)\n",
               what, r.funcCode, r.unit, r.address, r.count, result);
  std::fprintf(stderr, "modTxBuf: %s\n", modTxBuf);
  std::abort();
}

uint8_t hi(int v) {
  return static_cast<uint8_t>((v >> 8) & 0xFF);
}
uint8_t lo(int v) {
  return static_cast<uint8_t>(v & 0xFF);
}

std::string asciiFrame(const std::vector<uint8_t>& message) {
  static const char digits[] = "0123456789ABCDEF";
  unsigned sum = 0;
  std::string text = ":";
  for (uint8_t b : message) {
    sum += b;
    text += digits[b >> 4];
    text += digits[b & 0x0F];
  }
  const uint8_t lrc = static_cast<uint8_t>(-sum);
  text += digits[lrc >> 4];
  text += digits[lrc & 0x0F];
  return text + "\r\n";
}

// What a write sends: modNet takes bit 0 of a coil's value, modCommand any value but 0 as on.
bool coilOn(const Request& r, int value) {
  return r.command ? value != 0 : (value & 1) != 0;
}

Request requestFrom(const uint8_t* in) {
  Request r;
  r.command = (in[0] & 0x40) != 0;
  r.funcCode = r.command ? commandFunctions[(in[0] & 0x3F) % std::size(commandFunctions)]
                         : functions[(in[0] & 0x3F) % std::size(functions)];
  r.unit = static_cast<int16_t>(1 + in[1] % 254);
  r.address = static_cast<int16_t>(in[2] << 8 | in[3]);
  r.count = r.command ? in[4] : static_cast<int8_t>(in[4]);
  if (r.command && (r.funcCode == 5 || r.funcCode == 6)) r.count = 1;
  const int value = in[5] << 8 | in[6];
  r.data.assign(dataEntries, fill);
  if (r.funcCode == 5 || r.funcCode == 6) r.data[0] = static_cast<int16_t>(value);
  if (r.funcCode == 16)
    for (int i = 0; i < dataEntries; ++i) r.data[i] = static_cast<int16_t>(value + 0x0101 * i);
  if (r.funcCode == 15)
    for (int i = 0; i < dataEntries; ++i) r.data[i] = static_cast<int16_t>((value >> (i % 16)) & 1);

  const int wireAddress = static_cast<uint16_t>(r.command ? r.address : r.address - 1);
  r.message = {lo(r.unit), lo(r.funcCode), hi(wireAddress), lo(wireAddress)};
  switch (r.funcCode) {
    case 5:
      r.message.insert(r.message.end(),
                       {static_cast<uint8_t>(coilOn(r, value) ? 0xFF : 0x00), 0x00});
      break;
    case 15: {
      const int bytes = (r.count + 7) / 8;
      r.message.insert(r.message.end(), {hi(r.count), lo(r.count), lo(bytes)});
      for (int i = 0; i < bytes; ++i) {
        uint8_t packed = 0;
        for (int bit = 0; bit < 8 && 8 * i + bit < r.count; ++bit)
          if (r.data[8 * i + bit] != 0) packed = static_cast<uint8_t>(packed | 1 << bit);
        r.message.push_back(packed);
      }
      break;
    }
    case 6:
      r.message.insert(r.message.end(), {hi(value), lo(value)});
      break;
    case 16:
      r.message.insert(r.message.end(), {hi(r.count), lo(r.count), lo(2 * r.count)});
      for (int i = 0; i < r.count; ++i)
        r.message.insert(r.message.end(), {hi(r.data[i]), lo(r.data[i])});
      break;
    default:
      r.message.insert(r.message.end(), {hi(r.count), lo(r.count)});
      break;
  }
  r.frame = asciiFrame(r.message);
  return r;
}

// ---- The reply as the serial-line rules read it -------------------------------------------------

enum class Kind : uint8_t { incomplete, malformed, normal, exception };

struct Reading {
  Kind kind = Kind::incomplete;
  std::string frame;             // the completed frame, ':' to LF
  std::size_t consumed = 0;      // characters up to and including its LF
  std::vector<uint8_t> message;  // its bytes without the LRC
  int exceptionCode = 0;
};

// The bytes of a frame's digits, LRC included; false when the frame is not well formed.
bool frameBytes(const std::string& frame, std::vector<uint8_t>& bytes) {
  if (frame.size() > longestFrame || frame.size() < 3) return false;
  const std::size_t lineEnd = frame[frame.size() - 2] == '\r' ? 2 : 1;
  const std::size_t digits = frame.size() - 1 - lineEnd;
  if (digits % 2 != 0) return false;
  for (std::size_t i = 1; i + 1 < 1 + digits; i += 2) {
    const int b = mbascii::hexPair(frame[i], frame[i + 1]);
    if (b < 0) return false;
    bytes.push_back(static_cast<uint8_t>(b));
  }
  unsigned sum = 0;
  for (uint8_t b : bytes) sum += b;
  return bytes.size() >= 3 && sum % 256 == 0;
}

// Whether message is a normal reply that the request calls for.
bool isNormalReply(const Request& r, const std::vector<uint8_t>& m) {
  const auto quantity = static_cast<uint16_t>(r.count);
  std::size_t byteCount = 0;
  switch (r.funcCode) {
    case 1:
    case 2:
      byteCount = (quantity + 7u) / 8u;
      break;
    case 3:
    case 4:
      byteCount = 2u * quantity;
      break;
    default:  // 5, 6, 15, 16: address and value or quantity, as sent
      return m.size() == 6 && std::equal(m.begin() + 2, m.end(), r.message.begin() + 2);
  }
  return byteCount <= 255 && m.size() == 3 + byteCount && m[2] == byteCount;
}

Reading readReply(const uint8_t* bytes, std::size_t size) {
  Reading reading;
  bool inFrame = false;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(bytes[i] & 0x7F);
    if (c == ':') {
      inFrame = true;
      reading.frame.clear();
    }
    if (!inFrame) continue;
    reading.frame += c;
    if (c == '\n') {
      reading.consumed = i + 1;
      reading.kind = Kind::malformed;
      break;
    }
  }
  return reading;
}

void classify(const Request& r, Reading& reading) {
  if (reading.kind == Kind::incomplete) return;
  std::vector<uint8_t> bytes;
  if (!frameBytes(reading.frame, bytes)) return;
  bytes.pop_back();  // the LRC
  reading.message = bytes;
  if (bytes[0] != lo(r.unit)) return;
  if (bytes[1] == lo(r.funcCode) && isNormalReply(r, bytes)) {
    reading.kind = Kind::normal;
  } else if (bytes[1] == (lo(r.funcCode) | 0x80) && bytes.size() == 3 && bytes[2] != 0) {
    reading.kind = Kind::exception;
    reading.exceptionCode = bytes[2];
  }
}

// ---- Checks -------------------------------------------------------------------------------------

// The entries the transaction may have written for a good normal reply, with their values:
// modNet's data bytes of a read of bits, modCommand's one entry a bit.
std::vector<int16_t> expectedData(const Request& r, const Reading& reading) {
  std::vector<int16_t> data = r.data;
  const std::vector<uint8_t>& m = reading.message;
  if ((r.funcCode == 1 || r.funcCode == 2) && r.command)
    for (int i = 0; i < r.count; ++i) data[i] = static_cast<int16_t>((m[3 + i / 8] >> (i % 8)) & 1);
  else if (r.funcCode == 1 || r.funcCode == 2)
    for (std::size_t i = 0; i < m[2]; ++i) data[i] = m[3 + i];
  if (r.funcCode == 3 || r.funcCode == 4)
    for (std::size_t i = 0; i < m[2] / 2u; ++i)
      data[i] = static_cast<int16_t>(m[3 + 2 * i] << 8 | m[4 + 2 * i]);
  return data;
}

// What the reply should come to: the reading of what arrived before the wait ended, and whether
// a time-out is allowed (a pause near the time-out) or required (a pause past it with no frame
// complete before it).
struct Expected {
  Reading reading;
  std::size_t arrived = 0;  // characters that came before the wait ended
  bool mayTimeOut = false;
};

Expected expect(const Request& r, const uint8_t* reply, std::size_t size, std::size_t pauseAt,
                int pauseTicks) {
  Expected e;
  e.reading = readReply(reply, pauseAt);
  e.arrived = pauseAt;
  if (e.reading.kind == Kind::incomplete && pauseTicks < pauseSurelyTimesOut) {
    e.reading = readReply(reply, size);
    e.arrived = size;
    e.mayTimeOut = pauseTicks > pauseReadAsNone;
  }
  classify(r, e.reading);
  if (e.reading.kind != Kind::incomplete) e.arrived = e.reading.consumed;
  return e;
}

// The buffers and limits of the transaction under test.
struct Buffers {
  const char* tx;
  const char* rx;
  std::size_t size;  // of the reply buffer, its NUL included
};

Buffers buffersOf(const Request& r) {
  if (r.command) return {modCmdTxBuf, modCmdRxBuf, modFrameMax + 1};
  return {modTxBuf, modRxBuf, modBufSize};
}

bool tooLong(const Request& r) {
  if (!r.command) return r.funcCode == 16 && (r.count < 0 || r.count > maxWriteRegisters);
  const int limit = r.funcCode == 3 || r.funcCode == 4 ? 125 : r.funcCode == 16 ? 123 : 2000;
  return r.count < 1 || r.count > limit;
}

void check(const Request& r, const Expected& e, int16_t result, const std::vector<int16_t>& data,
           const std::string& sent) {
  const Buffers buffers = buffersOf(r);
  if (std::memchr(buffers.rx, '\0', buffers.size) == nullptr)
    finding("reply buffer not terminated", r, result);

  if (tooLong(r)) {
    if (result != modRequestTooLong || !sent.empty()) finding("oversized request sent", r, result);
    return;
  }
  if (result == modRequestTooLong) finding("request refused as too long", r, result);
  if (std::strcmp(buffers.tx, r.frame.c_str()) != 0) finding("wrong request frame", r, result);
  if (sent != r.frame) finding("the line did not carry the request frame", r, result);

  const Reading& reading = e.reading;
  const bool good = reading.kind == Kind::normal || reading.kind == Kind::exception;
  const bool fits = reading.frame.size() < buffers.size && reading.consumed <= longestFrame;
  if (result == 0) {
    if (reading.kind != Kind::normal) finding("reply accepted that is not a good reply", r, result);
    if (data != expectedData(r, reading)) finding("values decoded wrongly", r, result);
  } else if (data != r.data) {
    finding("data changed by a failed transaction", r, result);
  }
  if (result > 0 && (reading.kind != Kind::exception || result != reading.exceptionCode))
    finding("exception result without that exception reply", r, result);
  if (result >= 0 && reading.frame != buffers.rx)
    finding("the reply buffer is not the frame received", r, result);
  if (result == modTimeout && reading.kind != Kind::incomplete && !e.mayTimeOut)
    finding("time-out although a frame was complete", r, result);
  if (reading.kind == Kind::incomplete && e.arrived < (r.command ? longestFrame : modBufSize) &&
      result != modTimeout)
    finding("no time-out although no frame was complete", r, result);
  if (result == modInvalidReply && good && fits) finding("good reply refused", r, result);
  if (result == modInvalidReply && modReplyError[0] == '\0')
    finding("invalid reply without a reason", r, result);
  if (result < modRequestTooLong || result > 255) finding("result out of range", r, result);
}

// ---- The transaction ----------------------------------------------------------------------------

// Gives every frame in text (':', hex digits, CR LF) the LRC its other bytes call for.
void correctLrcs(std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  auto at = [&](std::size_t i) { return static_cast<char>(text[i] & 0x7F); };
  for (std::size_t lf = 2; lf < text.size(); ++lf) {
    if (at(lf) != '\n' || at(lf - 1) != '\r') continue;
    std::size_t colon = lf - 1;
    while (colon > 0 && at(colon - 1) != ':') --colon;
    if (colon == 0) continue;                       // no ':' before it
    const std::size_t first = colon, end = lf - 1;  // the digits are [first, end)
    if (end - first < 4 || (end - first) % 2 != 0) continue;
    unsigned sum = 0;
    bool hex = true;
    for (std::size_t i = first; i + 2 < end; i += 2) {
      const int b = mbascii::hexPair(at(i), at(i + 1));
      hex = hex && b >= 0;
      sum += static_cast<unsigned>(b);
    }
    if (!hex) continue;
    const auto lrc = static_cast<uint8_t>(-sum);
    text[end - 2] = digits[lrc >> 4];
    text[end - 1] = digits[lrc & 0x0F];
  }
}

// A fake clock that lets the peer's pause run: while the transaction waits with nothing
// arriving, each tick it moves on counts against the pause, and the rest of the reply is
// delivered once the pause is over.
class PacedClock : public platform::FakeClock {
 public:
  void hold(platform::MemLine* wire, std::string rest, int ticks) {
    wire_ = wire;
    rest_ = std::move(rest);
    ticksLeft_ = ticks;
  }
  void advanceIdle() override {
    FakeClock::advanceIdle();
    if (wire_ != nullptr && --ticksLeft_ <= 0) {
      wire_->inject(rest_);
      wire_ = nullptr;
    }
  }

 private:
  platform::MemLine* wire_ = nullptr;
  std::string rest_;
  int ticksLeft_ = 0;
};

PacedClock pacedClock;

// modCommand on the request; its results land in data, as modNet's would.
int16_t runCommand(const Request& r, std::vector<int16_t>& data) {
  std::vector<uint16_t> values(r.data.begin(), r.data.end());
  std::vector<uint16_t> results(data.begin(), data.end());
  ModCommand command;
  command.unit = static_cast<uint8_t>(r.unit);
  command.function = static_cast<uint8_t>(r.funcCode);
  command.address = static_cast<uint16_t>(r.address);
  command.count = static_cast<uint16_t>(r.count);
  command.values = values.data();
  command.results = results.data();
  command.timeoutMs = 1000;
  const int16_t result = modCommand(command);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<int16_t>(results[i]);
  return result;
}

}  // namespace

void leaveSignalsToLibFuzzer();  // sanitizer_options.cpp

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  leaveSignalsToLibFuzzer();
  // The transaction takes waiting keys: let it find none, whoever runs the fuzzer.
  const int null = open("/dev/null", O_RDONLY);
  if (null >= 0) dup2(null, 0);
  platform::installClock(&pacedClock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, std::size_t size) {
  if (size < headerBytes) return -1;
  std::string replyText(reinterpret_cast<const char*>(in + headerBytes),
                        std::min(size - headerBytes, maxReply));
  if ((in[7] & 0x40) != 0)
    replyText = asciiFrame({replyText.begin(), replyText.end()});
  else if ((in[7] & 0x80) != 0)
    correctLrcs(replyText);
  const auto* reply = reinterpret_cast<const uint8_t*>(replyText.data());
  const std::size_t replySize = replyText.size();
  const Request request = requestFrom(in);
  const int pauseTicks = (in[7] & 0x3F) % (longestPause + 1);
  const std::size_t pauseAt = pauseTicks == 0 ? replySize : replySize * in[8] / 255;
  const Expected expected = expect(request, reply, replySize, pauseAt, pauseTicks);

  const bool nearMidnight = (in[0] & 0x80) != 0;
  pacedClock.setTicks(nearMidnight ? platform::ticksPerDay - 3 : 10 * 65543);

  platform::Lines lines;
  auto line = std::make_unique<platform::MemLine>();
  platform::MemLine* wire = line.get();
  lines[0] = std::move(line);
  platform::SyncRunner machine(std::move(lines));
  platform::installRunner(&machine);
  std::string sent;
  wire->onSend([&](uint8_t byte) {
    sent += static_cast<char>(byte);
    if (byte != '\n') return;
    const char* text = reinterpret_cast<const char*>(reply);
    wire->inject({text, pauseAt});
    pacedClock.hold(wire, {text + pauseAt, replySize - pauseAt}, pauseTicks);
  });
  unitAddress = request.unit;
  modForgetFailures();  // each input is a line of its own: no unit failed on it yet
  com.Init(COM1, static_cast<dataFmt>(_7BIT | _2STOP), _9600);
  com.ModemControlOn(1);
  com.ModemControlOn(2);

  std::vector<int16_t> data = request.data;
  const int16_t result = request.command ? runCommand(request, data)
                                         : modNet(request.funcCode, request.address,
                                                  static_cast<int16_t>(request.count), data.data());

  com.Disable();
  pacedClock.hold(nullptr, {}, 0);
  platform::installRunner(nullptr);
  check(request, expected, result, data, sent);
  return 0;
}
