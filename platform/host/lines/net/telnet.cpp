#include "platform/host/lines/net/telnet.h"

#include <algorithm>

namespace platform::telnet {

namespace {

void append(Bytes& out, std::initializer_list<uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

Bytes comCommand(ComCommand command, std::initializer_list<uint8_t> payload) {
  Bytes out;
  appendComCommand(out, command, std::span<const uint8_t>(payload.begin(), payload.size()));
  return out;
}

// Indexed by Parity.
constexpr ComParity comParities[] = {ComParity::none, ComParity::odd, ComParity::even,
                                     ComParity::mark, ComParity::space};

// What this end takes part in: options it enables itself, and options it lets the server enable.
constexpr uint8_t ourOptions[] = {optionBinary, optionSuppressGoAhead, optionComPort};
constexpr uint8_t theirOptions[] = {optionBinary, optionSuppressGoAhead};

bool takes(std::span<const uint8_t> options, uint8_t option) {
  return std::find(options.begin(), options.end(), option) != options.end();
}

// One step of the negotiation of one side of an option. A positive verb is WILL or DO, a negative
// one WONT or DONT. An answer, when one is due, has the polarity of the new state; only a request
// (a positive verb while the option is off) depends on whether this end takes the option.
struct Step {
  OptionState next;
  bool answer;
};
constexpr Step positiveSteps[] = {
    {OptionState::yes, true},   // no: taken (refused: no, answered negatively)
    {OptionState::yes, false},  // yes: already so
    {OptionState::no, false},   // wantNo: our WONT/DONT answered wrongly; it stays off
    {OptionState::yes, false},  // wantYes: our request granted
};
constexpr Step negativeSteps[] = {
    {OptionState::no, false},  // no: already so
    {OptionState::no, true},   // yes: the server turns it off; acknowledged
    {OptionState::no, false},  // wantNo: our request granted
    {OptionState::no, false},  // wantYes: our request refused
};

Step step(OptionState now, bool positive, bool taken) {
  if (positive && now == OptionState::no && !taken) return {OptionState::no, true};
  return (positive ? positiveSteps : negativeSteps)[static_cast<int>(now)];
}

}  // namespace

void appendData(Bytes& out, uint8_t byte) {
  if (byte == IAC) out.push_back(IAC);
  out.push_back(byte);
}

void appendNegotiation(Bytes& out, uint8_t verb, uint8_t option) {
  append(out, {IAC, verb, option});
}

void appendComCommand(Bytes& out, ComCommand command, std::span<const uint8_t> payload) {
  append(out, {IAC, SB, optionComPort, static_cast<uint8_t>(command)});
  for (uint8_t byte : payload) appendData(out, byte);
  append(out, {IAC, SE});
}

Bytes setBaudRate(uint32_t baud) {
  return comCommand(ComCommand::setBaudRate,
                    {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                     static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)});
}

Bytes setDataSize(uint8_t bits) {
  return comCommand(ComCommand::setDataSize, {bits});
}

Bytes setParity(ComParity parity) {
  return comCommand(ComCommand::setParity, {static_cast<uint8_t>(parity)});
}

Bytes setStopSize(ComStopSize size) {
  return comCommand(ComCommand::setStopSize, {static_cast<uint8_t>(size)});
}

Bytes setControl(ComControl control) {
  return comCommand(ComCommand::setControl, {static_cast<uint8_t>(control)});
}

Bytes setModemStateMask(uint8_t mask) {
  return comCommand(ComCommand::setModemStateMask, {mask});
}

Bytes purgeData(ComPurge what) {
  return comCommand(ComCommand::purgeData, {static_cast<uint8_t>(what)});
}

ComParity comParity(Parity parity) {
  return comParities[static_cast<int>(parity)];
}

ComStopSize comStopSize(uint8_t dataBits, uint8_t stopBits) {
  if (stopBits < 2) return ComStopSize::one;
  return dataBits == 5 ? ComStopSize::oneAndHalf : ComStopSize::two;
}

Bytes lineSettings(const LineParams& params) {
  Bytes out;
  auto add = [&out](const Bytes& command) {
    out.insert(out.end(), command.begin(), command.end());
  };
  if (params.baud > 0) add(setBaudRate(static_cast<uint32_t>(params.baud)));
  add(setDataSize(params.dataBits));
  add(setParity(comParity(params.parity)));
  add(setStopSize(comStopSize(params.dataBits, params.stopBits)));
  return out;
}

std::optional<ComReply> parseComReply(std::span<const uint8_t> payload) {
  constexpr uint8_t first = serverReplyOffset;
  constexpr uint8_t last = serverReplyOffset + static_cast<uint8_t>(ComCommand::purgeData);
  if (payload.empty() || payload[0] < first || payload[0] > last) return std::nullopt;
  const auto command = static_cast<ComCommand>(payload[0] - serverReplyOffset);
  const std::span<const uint8_t> value = payload.subspan(1);
  switch (command) {
    case ComCommand::signature:
      return ComReply{command, 0};  // free text, not looked at
    case ComCommand::setBaudRate:
      if (value.size() != 4) return std::nullopt;
      return ComReply{command, static_cast<uint32_t>(value[0]) << 24 |
                                   static_cast<uint32_t>(value[1]) << 16 |
                                   static_cast<uint32_t>(value[2]) << 8 | value[3]};
    case ComCommand::flowControlSuspend:
    case ComCommand::flowControlResume:
      if (!value.empty()) return std::nullopt;
      return ComReply{command, 0};
    default:
      if (value.size() != 1) return std::nullopt;
      return ComReply{command, value[0]};
  }
}

ModemState decodeModemState(uint8_t bits) {
  return ModemState{.cts = (bits & ctsBit) != 0,
                    .dsr = (bits & dsrBit) != 0,
                    .ri = (bits & riBit) != 0,
                    .dcd = (bits & dcdBit) != 0,
                    .ctsChanged = (bits & deltaCts) != 0,
                    .dsrChanged = (bits & deltaDsr) != 0,
                    .riEnded = (bits & trailingEdgeRi) != 0,
                    .dcdChanged = (bits & deltaDcd) != 0};
}

// ---- Negotiation ----------------------------------------------------------------------------

void Negotiation::reset() {
  ours_.fill(OptionState::no);
  theirs_.fill(OptionState::no);
}

void Negotiation::start(Bytes& out) {
  for (uint8_t option : ourOptions) {
    if (ours_[option] != OptionState::no) continue;
    ours_[option] = OptionState::wantYes;
    appendNegotiation(out, WILL, option);
  }
  for (uint8_t option : theirOptions) {
    if (theirs_[option] != OptionState::no) continue;
    theirs_[option] = OptionState::wantYes;
    appendNegotiation(out, DO, option);
  }
}

void Negotiation::receive(uint8_t verb, uint8_t option, Bytes& out) {
  const bool aboutOurs = verb == DO || verb == DONT;
  const bool positive = verb == WILL || verb == DO;
  OptionState& state = aboutOurs ? ours_[option] : theirs_[option];
  const Step next =
      step(state, positive, aboutOurs ? takes(ourOptions, option) : takes(theirOptions, option));
  state = next.next;
  if (!next.answer) return;
  const bool on = next.next == OptionState::yes;
  appendNegotiation(out, aboutOurs ? (on ? WILL : WONT) : (on ? DO : DONT), option);
}

// ---- Parser ---------------------------------------------------------------------------------

void Parser::reset() {
  state_ = State::data;
  afterCr_ = false;
  subLen_ = 0;
}

void Parser::feed(std::span<const uint8_t> in, Bytes& data, Receiver& receiver) {
  for (const uint8_t byte : in) {
    switch (state_) {
      case State::data:
        if (byte == IAC) {
          state_ = State::iac;
        } else if (!binary_ && afterCr_ && byte == 0) {
          afterCr_ = false;
        } else {
          afterCr_ = byte == '\r';
          data.push_back(byte);
        }
        break;
      case State::iac:
        afterIac(byte, data, receiver);
        break;
      case State::verb:
        state_ = State::data;
        receiver.negotiation(verb_, byte);
        break;
      case State::subnegotiation:
        if (byte == IAC) {
          state_ = State::subnegotiationIac;
        } else if (!collect(byte, receiver)) {
          data.push_back(byte);
        }
        break;
      case State::subnegotiationIac:
        if (byte == IAC) {
          state_ = State::subnegotiation;
          if (!collect(IAC, receiver)) data.push_back(IAC);
        } else if (byte == SE) {
          state_ = State::data;
          endSubnegotiation(receiver);
        } else {
          // Not a valid end: the sub-negotiation is dropped and this is the command after IAC.
          receiver.dropped(Dropped::interrupted);
          afterIac(byte, data, receiver);
        }
        break;
    }
  }
}

void Parser::afterIac(uint8_t byte, Bytes& data, Receiver& receiver) {
  state_ = State::data;
  afterCr_ = false;
  if (byte == IAC) {
    data.push_back(IAC);
  } else if (byte >= WILL) {
    verb_ = byte;
    state_ = State::verb;
  } else if (byte == SB) {
    subLen_ = 0;
    state_ = State::subnegotiation;
  } else {
    receiver.command(byte);  // NOP, GA, a stray SE and the like: nothing to do on a data line
  }
}

// false: the sub-negotiation is over its limit and dropped; the byte that did not fit is data.
bool Parser::collect(uint8_t byte, Receiver& receiver) {
  if (subLen_ < sub_.size()) {
    sub_[subLen_++] = byte;
    return true;
  }
  receiver.dropped(Dropped::tooLong);
  state_ = State::data;
  subLen_ = 0;
  return false;
}

void Parser::endSubnegotiation(Receiver& receiver) {
  if (subLen_ > 0)
    receiver.subnegotiation(sub_[0], std::span<const uint8_t>(sub_).subspan(1, subLen_ - 1));
  subLen_ = 0;
}

}  // namespace platform::telnet
