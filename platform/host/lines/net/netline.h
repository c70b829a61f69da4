// The wire of a COM port on a serial device server, over TCP: raw (tcp://HOST:PORT, the server
// fixes the line settings) or Telnet with the COM Port Control Option (rfc2217://HOST:PORT, this
// end sets speed, format and modem lines and hears of the server's modem lines).
//
// How it works
// - The connection is opened when the UART is first programmed (activate), as a device is, and
//   never blocks: a numeric host is converted at once, a name is looked up on a short-lived
//   thread of its own (getaddrinfo may wait on a name server for many seconds) whose end wakes
//   the runner through a pipe; the connect is non-blocking and its completion is waited for
//   through fd()/events() (POLLOUT) and service(). Each stage has a bound; every address of a
//   name is tried in turn. TCP_NODELAY, keep-alive with short times.
// - A connection that cannot be made or is lost gets one notice on the console; the line is then
//   quiet (characters sent are lost, none arrive, it is not polled) and tried again at most once
//   per retry interval (a second), through serviceIntervalNs(). A connection made after a notice
//   gets one notice too. Input received before a loss stays to be taken.
// - Output is queued by send() and written at flush() and on POLLOUT, in one call with any
//   control bytes before it. Input is read only while there is room for it (POLLIN), so a server
//   that floods costs nothing while the UART is not taking characters.
// - RFC 2217: BINARY both ways, SUPPRESS-GO-AHEAD and COM-PORT-OPTION are negotiated at
// connect;
//   data waits (a bounded time) until the server has taken or refused COM-PORT-OPTION, so the
//   first character goes out with the line set. Then, and again whenever the UART's settings
//   change: SET-BAUDRATE, SET-DATASIZE, SET-PARITY, SET-STOPSIZE; SET-CONTROL for no flow
//   control (the driver paces on CTS itself, as it does on a local port), DTR and RTS;
//   SET-MODEMSTATE-MASK for all modem bits; PURGE-DATA of the server's receive buffer (a local
//   device's input is flushed at opening for the same reason). The server's answers to the four
//   line settings are awaited for a bounded time; a setting it did not take, or no answer at
//   all, is told once. SET-CONTROL is not awaited: a server with a pty behind it never answers it.
// - Modem lines from NOTIFY-MODEMSTATE. A local port's lines as they are when it opens are no
//   change, but the UART cannot tell the server's first report from one: so CTS (the one line
//   the driver acts on) shows on until the server reports it changing, and a first report with
//   every line off and no change (what a server with nothing to read, such as ser2net over a
//   pty, sends) leaves the lines as a pty shows them: CTS, DSR and DCD on.
// - A malformed address gets one notice at the first activate; the line then has nothing on it.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/lines/net/netaddress.h"
#include "platform/host/lines/net/telnet.h"
#include "platform/pc/line.h"

namespace platform {

// One address of a host, as the socket calls take it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

class LineLog;

struct NetLineOptions {
  int64_t resolveNs = 5'000'000'000;        // a name lookup
  int64_t connectNs = 3'000'000'000;        // a connect, per address
  int64_t retryNs = 1'000'000'000;          // from a failure or a loss to the next attempt
  int64_t answerNs = 1'000'000'000;         // the server's answers to negotiation and settings
  int64_t stalledOutputNs = 1'000'000'000;  // output the server has not taken is lost
  // Where notices go (one line each, ending in "\r\n"); the console's error stream by default.
  std::function<void(const std::string&)> notify;
  // The traffic log of this port, if any: the data characters as they leave for the server, those
  // it sent (Telnet taken out both ways), and the notices.
  LineLog* log = nullptr;
};

class NetLine final : public Line, private telnet::Receiver {
 public:
  NetLine(std::string comName, LineAddress address, NetLineOptions options = {});
  ~NetLine() override;
  NetLine(const NetLine&) = delete;
  NetLine& operator=(const NetLine&) = delete;

  // Wire
  void activate() override;
  void setParams(const LineParams& params) override;
  bool send(uint8_t byte) override;
  bool txBusy() const override;
  void setModem(bool dtr, bool rts) override;
  ModemInputs modemInputs() const override { return inputs_; }
  int receive() override;

  // HostPort
  int fd() const override;
  short events() const override;
  void service(short revents) override;
  int64_t serviceIntervalNs() const override;
  void flush() override;
  void release() override;

  // Input waiting here is stale: it is dropped, and the server is asked to drop what it holds
  // (PURGE-DATA of its receive buffer, where it took the COM port option).
  void purge();
  void dropReceived() override { purge(); }

  bool connected() const { return link_ == Link::up; }

 private:
  struct Lookup;  // a name lookup under way on its own thread
  enum class Link : uint8_t { idle, unusable, resolving, connecting, up, down };
  // The settings the server is asked for and has not answered yet.
  enum Setting : uint8_t { baudRate, dataSize, parity, stopSize, settingCount };

  bool telnet() const { return address_.scheme == LineScheme::rfc2217; }
  bool lineWanted() const;  // being connected or connected
  void notice(const std::string& text);

  void startAttempt(int64_t now);
  void startLookup(int64_t now);
  void finishLookup(int64_t now);
  void connectNext(int64_t now);
  void checkConnect(int64_t now);
  void nextAfter(int error, int64_t now);
  void connectionMade(int64_t now);
  void fail(const std::string& text, int64_t now);
  void lose(const std::string& why, int64_t now);
  void goDown(int64_t now);
  void closeSocket();

  void readInput(int64_t now);
  void writeOutput(int64_t now);
  bool dataMayGo() const;
  bool pendingCommands() const;
  bool wantsToWrite() const;
  void logWritten(std::size_t count);
  void dropOutput();
  bool appendControl(const telnet::Bytes& bytes);
  void emitPending(int64_t now);
  void checkDeadlines(int64_t now);

  // telnet::Receiver
  void negotiation(uint8_t verb, uint8_t option) override;
  void subnegotiation(uint8_t option, std::span<const uint8_t> payload) override;
  void command(uint8_t) override {}
  void dropped(telnet::Dropped) override {}

  void tellComPort(const char* how);
  void takeSettingAnswer(Setting setting, uint32_t got);
  void takeControlAnswer(uint32_t got);
  void takeModemState(uint8_t bits);

  std::string comName_;
  LineAddress address_;
  NetLineOptions options_;
  Link link_ = Link::idle;
  bool reported_ = false;       // a failure or loss was told and no connection has stood since
  bool reconnectTold_ = false;  // a connection made since then was told
  int64_t connectedAtNs_ = 0;

  std::shared_ptr<Lookup> lookup_;
  int64_t deadlineNs_ = 0;  // of the lookup or the connect under way
  std::vector<SocketAddress> addresses_;
  std::size_t nextAddress_ = 0;
  int socket_ = -1;
  int lastError_ = 0;  // of the last address tried
  int64_t retryAtNs_ = 0;

  // Output: control bytes (negotiation, COM-PORT-OPTION commands) go before data.
  telnet::Bytes control_;
  telnet::Bytes out_;
  bool halfIac_ = false;    // the log has taken the first IAC of a doubled one
  int64_t outSinceNs_ = 0;  // when output last moved (or the first of it waited)
  // Input taken from the server and not yet by the UART.
  telnet::Bytes in_;
  std::size_t inPos_ = 0;

  // Telnet state of the connection.
  telnet::Negotiation negotiation_;
  telnet::Parser parser_;
  bool comPortOn_ = false;     // the server took COM-PORT-OPTION
  bool comPortKnown_ = false;  // taken, refused, or its answer waited for long enough
  int64_t negotiationDeadlineNs_ = 0;
  bool comPortTold_ = false;     // the refusal or the silence was told
  bool unansweredTold_ = false;  // settings that got no answer were told

  // What the UART asks for, and what is still to be sent of it.
  LineParams params_{};
  bool haveParams_ = false;
  bool dtr_ = false;
  bool rts_ = false;
  bool haveModem_ = false;
  bool pendingSettings_ = false;
  bool pendingControl_ = false;
  bool pendingConnectCommands_ = false;  // no flow control, modem-state mask
  bool pendingPurge_ = false;
  std::array<bool, settingCount> awaiting_{};
  std::array<uint32_t, settingCount> asked_{};
  std::array<int64_t, settingCount> refusedTold_{};  // value last told as refused, -1 for none
  int64_t settingsDeadlineNs_ = 0;
  int64_t controlRefusedTold_ = -1;

  // Modem lines as shown to the UART.
  ModemInputs inputs_{};
  bool firstReport_ = true;  // the connection's first NOTIFY-MODEMSTATE is still to come
  bool ctsFollows_ = false;  // the server has reported CTS changing on this connection
  bool noModemLines_ = false;
  bool lastCts_ = false;
};

}  // namespace platform
