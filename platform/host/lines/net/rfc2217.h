// The client side of the Telnet COM Port Control Option over one connection: what the UART asks
// for (line settings, DTR and RTS) becomes COM-PORT-OPTION commands, the server's answers and
// notifications become modem inputs and notices. Pure: bytes and `now` in, bytes, notices and
// modem inputs out; the network line keeps the connection and moves the bytes.
//
// How it works
// - start() opens each connection: WILL BINARY, SUPPRESS-GO-AHEAD and COM-PORT-OPTION, DO
//   BINARY and SUPPRESS-GO-AHEAD. Nothing is held for the answer: data goes out behind the
//   opening at once, and commands and data share one stream in the order they were made.
// - The COM port option is asked for (ComPort::asked) until the server takes it (taken), refuses
//   it (refused) or lets the answer time pass (unanswered); the last two are told once and the
//   line carries on raw (no commands at all). Once taken: SET-BAUDRATE, SET-DATASIZE,
//   SET-PARITY, SET-STOPSIZE of the format the port really uses (wireParams), SET-CONTROL for no
//   flow control (the driver paces on CTS itself), DTR and RTS, SET-MODEMSTATE-MASK for every
//   modem bit, PURGE-DATA of the server's receive buffer; later only what changes.
// - The answers to the four line settings are awaited for the answer time: a value the server
//   did not take is told once per value asked, silence once. SET-CONTROL is not awaited (a
//   server with a pty behind it never answers it), but a DTR or RTS answer other than asked is
//   told, each of the two once per value asked.
// - Negotiation: answered by the four-state table of telnet.h, and at most maxAnswers times per
//   option and connection: a server that keeps flipping an option is then ignored on it (told
//   once, for the first such option), so two ends can never answer each other for ever.
// - Modem inputs from NOTIFY-MODEMSTATE. A local port's lines as they are when it opens are no
//   change, but the UART cannot tell the server's first report from one: so CTS (the one line
//   the driver acts on) shows on until the server reports it changing, and reports with every
//   line off and no change (what a server with nothing to read, such as ser2net over a pty,
//   sends) leave the lines as a pty shows them: CTS, DSR and DCD on. NOTIFY-LINESTATE and the
//   signature carry nothing the UART shows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/host/lines/net/telnet.h"
#include "platform/pc/line.h"

namespace platform {

class LineNotices;

namespace rfc2217 {

using telnet::Bytes;

// The line parameters the server is asked for: a port programmed for 7 data bits gets `format`
// (the command line's character format, as a tty line applies it) at the UART's speed; any other
// port, or no `format` (the UART's own format as is), gets what the UART says.
LineParams wireParams(const LineParams& uart, const std::optional<LineParams>& format);

// The fate of the COM port option on this connection.
enum class ComPort : uint8_t { asked, taken, refused, unanswered };

struct ClientOptions {
  int64_t answerNs = 1'000'000'000;  // the server's answers to the option and to the settings
  std::optional<LineParams> format;  // see wireParams; its speed is not looked at
};

class Client final : private telnet::Receiver {
 public:
  static constexpr int maxAnswers = 8;  // per option and connection

  // `peer` names the server in notices (its address as given).
  Client(std::string peer, LineNotices& notices, ClientOptions options = {});

  // A connection was made: the opening requests into `out`.
  void start(int64_t now, Bytes& out);

  // The UART's wishes, kept across connections; the commands due now into `out`.
  void setParams(const LineParams& params, int64_t now, Bytes& out);
  void setModem(bool dtr, bool rts, Bytes& out);
  // The server is asked to drop what it holds for the line (where it took the option).
  void purge(Bytes& out);

  // Bytes from the server: data appended to `data` (never more than in.size()), answers to
  // `out`.
  void receive(std::span<const uint8_t> in, int64_t now, Bytes& data, Bytes& out);
  // The answer times that ended by `now`.
  void tick(int64_t now);
  // When tick() is next due; -1 for never.
  int64_t nextDeadlineNs() const;

  ComPort comPort() const { return comPort_; }
  ModemInputs modemInputs() const { return inputs_; }
  // The settings asked for and not answered yet, by the order of the commands.
  int awaitedSettings() const;

 private:
  enum Setting : uint8_t { baudRate, dataSize, parity, stopSize, settingCount };
  // What the server's NOTIFY-MODEMSTATE reports have shown on this connection.
  enum class Reports : uint8_t { none, silent, live };
  enum class Cts : uint8_t { assumedOn, followed };

  // telnet::Receiver
  void negotiation(uint8_t verb, uint8_t option) override;
  void subnegotiation(uint8_t option, std::span<const uint8_t> payload) override;
  void command(uint8_t) override {}
  void dropped(telnet::Dropped) override {}

  void comPortTaken(int64_t now);
  void comPortLost(ComPort fate, int64_t now);  // unanswered or refused
  void sendSettings(int64_t now);
  void sendModem();
  void takeSettingAnswer(Setting setting, uint32_t got, int64_t now);
  void takeControlAnswer(uint32_t got, int64_t now);
  void takeModemState(uint8_t bits);
  void tell(const char* cause, const std::string& text, int64_t now);

  std::string peer_;
  LineNotices& notices_;
  ClientOptions options_;

  // The connection's Telnet state.
  telnet::Negotiation negotiation_;
  telnet::Parser parser_;
  std::array<uint8_t, 256> answers_{};  // negotiation answers sent, per option
  ComPort comPort_ = ComPort::asked;
  int64_t comPortDeadlineNs_ = 0;

  // What the UART asks for.
  std::optional<LineParams> params_;
  std::optional<std::array<bool, 2>> modem_;  // DTR, RTS

  // The settings awaited: the value asked, none once answered or given up.
  std::array<std::optional<uint32_t>, settingCount> awaited_{};
  int64_t settingsDeadlineNs_ = 0;

  // During receive(): where answers go and the time.
  Bytes* out_ = nullptr;
  int64_t now_ = 0;

  ModemInputs inputs_{};
  Reports reports_ = Reports::none;
  Cts cts_ = Cts::assumedOn;
  bool lastCts_ = false;  // CTS in the last report
};

}  // namespace rfc2217
}  // namespace platform
