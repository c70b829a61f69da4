/*
 * Turns the line settings and modem lines a UART wants into Telnet COM port commands, and the
 * server's replies into modem inputs and notices. start() must open each connection; setParams()
 * and setModem() store the wishes at any time, but commands for them go out only once the server
 * has taken the option. Received bytes pass through the parser, which calls back into
 * negotiation() and subnegotiation(), and these move the option's state and match answers to what
 * was asked. tick() ends the waits that ran out, at the time nextDeadlineNs() gives. The callbacks
 * and send helpers write through out_, which is set only while a public call runs.
 */
#include "platform/host/lines/net/rfc2217.h"

#include <algorithm>
#include <cstdio>

#include "platform/host/lines/log/notices.h"

namespace platform::rfc2217 {

using telnet::ComCommand;
using telnet::ComControl;

namespace {

void add(Bytes& out, const Bytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// What each line setting is called in a notice, and its cause there.
struct SettingInfo {
  const char* cause;
  const char* format;  // printf format of a value without a name of its own
};
// Indexed by Setting, so the order must stay that of the enum.
constexpr SettingInfo settingInfo[] = {{"baud rate", "%u baud"},
                                       {"data size", "%u data bits"},
                                       {"parity", "parity %u"},
                                       {"stop size", "stop size %u"}};
constexpr const char* parityNames[] = {nullptr,       "no parity",   "odd parity",
                                       "even parity", "mark parity", "space parity"};
constexpr const char* stopSizeNames[] = {nullptr, "1 stop bit", "2 stop bits", "1.5 stop bits"};

// 2 is parity and 3 is stop size. The range tests keep the null entry 0 and values past the tables
// away from the names: parity 3 reads "even parity", parity 9 falls through to the format as
// "parity 9".
std::string describe(int setting, uint32_t value) {
  if (setting == 2 && value >= 1 && value <= 5) return parityNames[value];
  if (setting == 3 && value >= 1 && value <= 3) return stopSizeNames[value];
  char text[48];
  std::snprintf(text, sizeof text, settingInfo[setting].format, value);
  return text;
}

// The SET-CONTROL values of DTR and RTS, and what they are called.
struct ModemLine {
  const char* cause;
  ComControl on;
  ComControl off;
  const char* onName;
  const char* offName;
};
// In the order of modem_, DTR then RTS; sendModem() and takeControlAnswer() use one index for
// both.
constexpr ModemLine modemLines[] = {
    {"dtr", ComControl::dtrOn, ComControl::dtrOff, "DTR on", "DTR off"},
    {"rts", ComControl::rtsOn, ComControl::rtsOff, "RTS on", "RTS off"},
};

bool isOurs(telnet::OptionState state) {
  return state == telnet::OptionState::yes;
}

}  // namespace

LineParams wireParams(const LineParams& uart, const std::optional<LineParams>& format) {
  // A UART at 1200 baud with 7 data bits and a format of 8 data bits, no parity gives 8 data bits,
  // no parity at 1200 baud; the format's own speed is overwritten.
  if (!format || uart.dataBits != 7) return uart;
  LineParams wire = *format;
  wire.baud = uart.baud;
  return wire;
}

Client::Client(std::string peer, LineNotices& notices, ClientOptions options)
    : peer_(std::move(peer)), notices_(notices), options_(std::move(options)) {}

void Client::start(int64_t now, Bytes& out) {
  // Everything learned from the last connection is forgotten, while params_ and modem_ stay, so
  // that comPortTaken() can send them to the new server. The reset must come before
  // negotiation_.start(), which asks only for options that are off.
  negotiation_.reset();
  parser_.reset();
  parser_.setBinary(false);
  answers_.fill(0);
  comPort_ = ComPort::asked;
  comPortDeadlineNs_ = now + options_.answerNs;
  awaited_.fill(std::nullopt);
  inputs_ = ModemInputs{};
  reports_ = Reports::none;
  cts_ = Cts::assumedOn;
  negotiation_.start(out);
}

void Client::setParams(const LineParams& params, int64_t now, Bytes& out) {
  if (params_ == params) return;
  // Stored even when it cannot be sent yet; comPortTaken() sends the latest value, and earlier
  // ones are skipped.
  params_ = params;
  if (comPort_ != ComPort::taken) return;
  out_ = &out;
  sendSettings(now);
  out_ = nullptr;
}

void Client::setModem(bool dtr, bool rts, Bytes& out) {
  const std::array<bool, 2> wanted{dtr, rts};
  if (modem_ == wanted) return;
  modem_ = wanted;
  if (comPort_ != ComPort::taken) return;
  out_ = &out;
  sendModem();
  out_ = nullptr;
}

void Client::purge(Bytes& out) {
  if (comPort_ == ComPort::taken) add(out, telnet::purgeData(telnet::ComPurge::receiveBuffer));
}

void Client::receive(std::span<const uint8_t> in, int64_t now, Bytes& data, Bytes& out) {
  out_ = &out;
  // The parser's callbacks carry neither a time nor an output, so both are left in members for
  // them.
  now_ = now;
  parser_.feed(in, data, *this);
  out_ = nullptr;
}

void Client::tick(int64_t now) {
  if (comPort_ == ComPort::asked && now >= comPortDeadlineNs_) {
    comPortLost(ComPort::unanswered, now);
  }
  if (awaitedSettings() > 0 && now >= settingsDeadlineNs_) {
    // Giving up all the waits makes the notice come once per request, and an answer that arrives
    // later is ignored by takeSettingAnswer().
    awaited_.fill(std::nullopt);
    tell("settings", peer_ + " did not answer the line settings", now);
  }
}

int64_t Client::nextDeadlineNs() const {
  int64_t next = -1;
  if (comPort_ == ComPort::asked) next = comPortDeadlineNs_;
  // The test for -1 is needed because "none" would otherwise count as the earliest deadline.
  if (awaitedSettings() > 0 && (next < 0 || settingsDeadlineNs_ < next)) {
    next = settingsDeadlineNs_;
  }
  return next;
}

int Client::awaitedSettings() const {
  return static_cast<int>(
      std::count_if(awaited_.begin(), awaited_.end(), [](const auto& a) { return a.has_value(); }));
}

// ---- Negotiation ----------------------------------------------------------------------------

void Client::negotiation(uint8_t verb, uint8_t option) {
  // Only answers are counted, so a server that merely grants our requests uses up nothing. The
  // eighth answer is still sent and brings the notice; after it, verbs for this option no longer
  // reach the state table, and its state stays as it was.
  if (answers_[option] >= maxAnswers) return;  // ignored from here on
  Bytes answer;
  negotiation_.receive(verb, option, answer);
  // Told for the first such option only: a storm over many options is one fault.
  if (!answer.empty() && ++answers_[option] == maxAnswers && !notices_.told("negotiation")) {
    tell("negotiation",
         peer_ + " keeps renegotiating option " + std::to_string(option) + "; no longer answered",
         now_);
  }
  add(*out_, answer);
  // Follows the server's side of BINARY alone, since that governs the bytes it sends: without it
  // the parser drops a NUL after a CR.
  parser_.setBinary(isOurs(negotiation_.theirs(telnet::optionBinary)));
  if (option != telnet::optionComPort) return;
  // While our request is still open, neither branch runs. A late DO after the answer time still
  // leads to taken, and a DONT after taken leads to refused. Comparing with comPort_ keeps a
  // repeated verb from sending the settings or telling the loss again.
  const telnet::OptionState state = negotiation_.ours(telnet::optionComPort);
  if (state == telnet::OptionState::yes && comPort_ != ComPort::taken) {
    comPortTaken(now_);
  } else if (state == telnet::OptionState::no && comPort_ != ComPort::refused) {
    comPortLost(ComPort::refused, now_);
  }
}

// Everything the UART asked for so far goes now, then what the connection starts with.
void Client::comPortTaken(int64_t now) {
  comPort_ = ComPort::taken;
  sendSettings(now);
  add(*out_, telnet::setControl(ComControl::noFlowControl));
  add(*out_, telnet::setModemStateMask(telnet::allModemStateBits));
  sendModem();
  add(*out_, telnet::purgeData(telnet::ComPurge::receiveBuffer));
}

void Client::comPortLost(ComPort fate, int64_t now) {
  comPort_ = fate;
  // The settings can no longer be answered, and left in place they would make tick() tell a second
  // fault for the same cause.
  awaited_.fill(std::nullopt);
  const char* how = fate == ComPort::unanswered ? "did not answer" : "does not take";
  tell("comport", peer_ + " " + how + " the COM port option; carrying on as a raw line", now);
}

void Client::sendSettings(int64_t now) {
  // A UART that has not asked for a format yet sends none; setParams() does it later.
  if (!params_) return;
  const LineParams p = wireParams(*params_, options_.format);
  add(*out_, telnet::lineSettings(p));
  // Made with the same conversions as lineSettings(), so that the server's codes compare directly:
  // 5 data bits with 2 stop bits awaits the code for 1.5. Without a positive speed no baud command
  // is sent, so no answer is awaited for it.
  awaited_ = {p.baud > 0 ? std::optional<uint32_t>(static_cast<uint32_t>(p.baud)) : std::nullopt,
              p.dataBits, static_cast<uint32_t>(telnet::comParity(p.parity)),
              static_cast<uint32_t>(telnet::comStopSize(p.dataBits, p.stopBits))};
  settingsDeadlineNs_ = now + options_.answerNs;
}

void Client::sendModem() {
  if (!modem_) return;
  for (std::size_t i = 0; i < std::size(modemLines); ++i) {
    const ModemLine& line = modemLines[i];
    add(*out_, telnet::setControl((*modem_)[i] ? line.on : line.off));
  }
}

// ---- Answers and notifications --------------------------------------------------------------

void Client::subnegotiation(uint8_t option, std::span<const uint8_t> payload) {
  if (option != telnet::optionComPort) return;
  const std::optional<telnet::ComReply> reply = telnet::parseComReply(payload);
  // A malformed reply is no answer: a setting it was meant for stays awaited until tick() gives
  // up.
  if (!reply) return;
  // SET-BAUDRATE to SET-STOPSIZE are commands 1 to 4, in the order of the settings.
  const int code = static_cast<int>(reply->command) - static_cast<int>(ComCommand::setBaudRate);
  if (reply->command == ComCommand::notifyModemState) {
    takeModemState(static_cast<uint8_t>(reply->value));
  } else if (code >= 0 && code < settingCount) {
    takeSettingAnswer(static_cast<Setting>(code), reply->value, now_);
  } else if (reply->command == ComCommand::setControl) {
    takeControlAnswer(reply->value, now_);
  }
}

void Client::takeSettingAnswer(Setting setting, uint32_t got, int64_t now) {
  // Each request takes one answer. Repeated or unasked ones find nothing here and are dropped.
  if (!awaited_[setting]) return;
  const uint32_t asked = *awaited_[setting];
  awaited_[setting].reset();
  if (got == asked) return;
  // Asked for 115200 and answered 9600, this tells "refused 115200 baud; it keeps 9600 baud".
  tell(settingInfo[setting].cause,
       peer_ + " refused " + describe(setting, asked) + "; it keeps " + describe(setting, got),
       now);
}

void Client::takeControlAnswer(uint32_t got, int64_t now) {
  if (!modem_) return;
  for (std::size_t i = 0; i < std::size(modemLines); ++i) {
    const ModemLine& line = modemLines[i];
    const bool on = got == static_cast<uint32_t>(line.on);
    // An answer to another control, such as the one for no flow control, matches neither line and
    // ends the loop without a notice.
    if (!on && got != static_cast<uint32_t>(line.off)) continue;
    const bool asked = (*modem_)[i];
    if (on == asked) return;
    tell(line.cause,
         peer_ + " refused " + (asked ? line.onName : line.offName) + "; it keeps " +
             (on ? line.onName : line.offName),
         now);
    return;
  }
}

void Client::takeModemState(uint8_t bits) {
  const telnet::ModemState state = telnet::decodeModemState(bits);
  // The first report has nothing before it on this connection to be compared with, so it cannot
  // turn CTS to followed, even with its change bit set. If it is 0 the inputs stay as start() left
  // them.
  if (reports_ == Reports::none) {
    reports_ = bits == 0 ? Reports::silent : Reports::live;
  } else {
    // The comparison also catches a server that changes CTS without setting the change bit. If the
    // first report has DSR only, CTS still shows on; a second with CTS and DSR differs from it,
    // and from then on the reported CTS counts.
    if (state.ctsChanged || state.cts != lastCts_) cts_ = Cts::followed;
    // There is no way back to silent before the next start(): once a report was not 0, a later 0
    // really turns DSR, RI and DCD off.
    if (bits != 0) reports_ = Reports::live;
  }
  lastCts_ = state.cts;
  if (reports_ == Reports::silent) return;
  inputs_ = ModemInputs{.cts = cts_ == Cts::followed ? state.cts : true,
                        .dsr = state.dsr,
                        .ri = state.ri,
                        .dcd = state.dcd};
}

void Client::tell(const char* cause, const std::string& text, int64_t now) {
  notices_.tell(cause, text, now);
}

}  // namespace platform::rfc2217
