// Telnet with the COM Port Control Option: the codec of a network line that sets the line of a
// serial device server. Pure: bytes in, bytes and events out, no descriptors, no clock.
//
// Principles of operation
// - Option negotiation keeps, per option and per side, one of four states (no, yes, wanting no,
//   wanting yes): a request is sent only on a change of state and an answer is never answered, so
//   two ends that both ask never loop. This end enables BINARY, SUPPRESS-GO-AHEAD and
//   COM-PORT-OPTION on its own side and asks the server for BINARY and SUPPRESS-GO-AHEAD;
//   every other option is refused.
// - Data out: IAC (0xFF) is doubled. Sub-negotiation payloads are escaped the same way.
// - Data in: the parser keeps its state between reads, so a sequence split over two reads (IAC at
//   the end of one) is finished by the next. IAC IAC is a data byte of 0xFF; other commands and
//   negotiations are passed on as events. A sub-negotiation is collected up to
//   maxSubnegotiation bytes; a longer one is dropped whole (one event) and what follows its limit
//   is data again, so a server that never ends one cannot hold the line's input for ever.
//   Inside a sub-negotiation, IAC followed by anything but IAC or SE ends it (it is dropped) and
//   the command is taken as such.
// - COM-PORT-OPTION: the client's commands are 0 to 12; the server answers with the command plus
//   100 and the value it put into effect, and reports modem lines with NOTIFY-MODEMSTATE, whose
//   bits are those of the 8250's MSR.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/pc/line.h"

namespace platform::telnet {

using Bytes = std::vector<uint8_t>;

// Telnet commands (RFC 854).
enum Command : uint8_t {
  SE = 240,
  NOP = 241,
  DM = 242,
  BRK = 243,
  IP = 244,
  AO = 245,
  AYT = 246,
  EC = 247,
  EL = 248,
  GA = 249,
  SB = 250,
  WILL = 251,
  WONT = 252,
  DO = 253,
  DONT = 254,
  IAC = 255,
};

// Options (RFC 856, 857, 858, 2217).
enum Option : uint8_t {
  optionBinary = 0,
  optionEcho = 1,
  optionSuppressGoAhead = 3,
  optionComPort = 44
};

// COM-PORT-OPTION commands as the client sends them; the server's answer is the same plus 100.
enum class ComCommand : uint8_t {
  signature = 0,
  setBaudRate = 1,
  setDataSize = 2,
  setParity = 3,
  setStopSize = 4,
  setControl = 5,
  notifyLineState = 6,
  notifyModemState = 7,
  flowControlSuspend = 8,
  flowControlResume = 9,
  setLineStateMask = 10,
  setModemStateMask = 11,
  purgeData = 12,
};
inline constexpr uint8_t serverReplyOffset = 100;

enum class ComParity : uint8_t { none = 1, odd = 2, even = 3, mark = 4, space = 5 };
enum class ComStopSize : uint8_t { one = 1, two = 2, oneAndHalf = 3 };
enum class ComControl : uint8_t {
  noFlowControl = 1,
  dtrOn = 8,
  dtrOff = 9,
  rtsOn = 11,
  rtsOff = 12,
};
enum class ComPurge : uint8_t { receiveBuffer = 1, transmitBuffer = 2, both = 3 };

// NOTIFY-MODEMSTATE and the modem-state mask: the bits of the 8250's MSR.
enum ModemStateBit : uint8_t {
  deltaCts = 0x01,
  deltaDsr = 0x02,
  trailingEdgeRi = 0x04,
  deltaDcd = 0x08,
  ctsBit = 0x10,
  dsrBit = 0x20,
  riBit = 0x40,
  dcdBit = 0x80,
};
inline constexpr uint8_t allModemStateBits = 0xFF;

// ---- Data out -------------------------------------------------------------------------------

// Appends one data byte, IAC doubled.
void appendData(Bytes& out, uint8_t byte);
// IAC verb option.
void appendNegotiation(Bytes& out, uint8_t verb, uint8_t option);
// IAC SB COM-PORT-OPTION command payload IAC SE, the payload escaped.
void appendComCommand(Bytes& out, ComCommand command, std::span<const uint8_t> payload);

// ---- COM-PORT-OPTION commands ---------------------------------------------------------------

Bytes setBaudRate(uint32_t baud);
Bytes setDataSize(uint8_t bits);
Bytes setParity(ComParity parity);
Bytes setStopSize(ComStopSize size);
Bytes setControl(ComControl control);
Bytes setModemStateMask(uint8_t mask);
Bytes purgeData(ComPurge what);

// What the UART's line control and divisor mean in COM-PORT-OPTION values. The 8250 sends 1.5
// stop bits when asked for 2 with 5-bit characters.
ComParity comParity(Parity parity);
ComStopSize comStopSize(uint8_t dataBits, uint8_t stopBits);
// SET-BAUDRATE (left out for a divisor of 0: a rate of 0 asks the server for its own), then
// SET-DATASIZE, SET-PARITY and SET-STOPSIZE.
Bytes lineSettings(const LineParams& params);

// ---- Replies from the server ----------------------------------------------------------------

// A server's answer to one of the client's commands, or a notification.
struct ComReply {
  ComCommand command;  // the client's command it answers (the reply code less 100)
  uint32_t value;      // the rate for SET-BAUDRATE, else the one value byte (0 when none)
  bool operator==(const ComReply&) const = default;
};
// The payload of a COM-PORT-OPTION sub-negotiation (without the option byte). Nothing for a
// client command or a payload of the wrong length.
std::optional<ComReply> parseComReply(std::span<const uint8_t> payload);

struct ModemState {
  bool cts = false;
  bool dsr = false;
  bool ri = false;
  bool dcd = false;
  bool ctsChanged = false;
  bool dsrChanged = false;
  bool riEnded = false;  // the trailing edge of a ring
  bool dcdChanged = false;
  bool operator==(const ModemState&) const = default;
};
ModemState decodeModemState(uint8_t bits);

// ---- Option negotiation ---------------------------------------------------------------------

enum class OptionState : uint8_t { no, yes, wantNo, wantYes };

class Negotiation {
 public:
  // Every option to the start: no on both sides.
  void reset();
  // The requests this end opens with.
  void start(Bytes& out);
  // A WILL, WONT, DO or DONT from the server, answered into `out` where an answer is due.
  void receive(uint8_t verb, uint8_t option, Bytes& out);

  // This end's side of an option (what it WILLs) and the server's side (what it was asked to DO).
  OptionState ours(uint8_t option) const { return ours_[option]; }
  OptionState theirs(uint8_t option) const { return theirs_[option]; }

 private:
  std::array<OptionState, 256> ours_{};
  std::array<OptionState, 256> theirs_{};
};

// ---- Receive parser -------------------------------------------------------------------------

inline constexpr std::size_t maxSubnegotiation = 128;  // option byte and payload

enum class Dropped : uint8_t {
  tooLong,     // longer than maxSubnegotiation
  interrupted  // IAC and a command other than SE inside it
};

// What the parser finds besides data.
class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual void negotiation(uint8_t verb, uint8_t option) = 0;
  // option is the first byte; the payload is unescaped.
  virtual void subnegotiation(uint8_t option, std::span<const uint8_t> payload) = 0;
  virtual void command(uint8_t command) = 0;
  virtual void dropped(Dropped why) = 0;
};

class Parser {
 public:
  // Parses `in`; data bytes are appended to `data` (never more than in.size()), the rest goes
  // to `receiver`.
  void feed(std::span<const uint8_t> in, Bytes& data, Receiver& receiver);
  // In the Telnet default (not binary) a CR is sent as CR NUL when no LF follows; the NUL is
  // dropped here.
  void setBinary(bool binary) { binary_ = binary; }
  // Back to the start: a sequence begun on a connection that ended is forgotten.
  void reset();
  // A sequence is under way (not at a data boundary).
  bool midSequence() const { return state_ != State::data; }

 private:
  enum class State : uint8_t { data, iac, verb, subnegotiation, subnegotiationIac };
  void afterIac(uint8_t byte, Bytes& data, Receiver& receiver);
  bool collect(uint8_t byte, Receiver& receiver);
  void endSubnegotiation(Receiver& receiver);

  State state_ = State::data;
  uint8_t verb_ = 0;
  bool binary_ = false;
  bool afterCr_ = false;
  std::array<uint8_t, maxSubnegotiation> sub_{};
  std::size_t subLen_ = 0;
};

}  // namespace platform::telnet
