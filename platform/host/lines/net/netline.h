// The wire of a COM port on a serial device server, over TCP: raw (tcp://HOST:PORT, the server
// fixes the line settings) or Telnet with the COM Port Control Option (rfc2217://HOST:PORT, this
// end sets speed, format and modem lines and hears of the server's modem lines; rfc2217.h). The
// line keeps the connection and pumps the bytes (pump.h); the protocol is the client's.
//
// How it works
// - The connection is opened when the UART is first programmed (activate), as a device is, and
//   never blocks: a numeric host is converted at once, a name is looked up on a thread of its own
//   (netsocket.h) whose end wakes the runner; the connect is non-blocking and its completion is
//   waited for through fd()/events() (POLLOUT) and service(). Each stage has a bound; every
//   address of a name is tried in turn.
// - A connection that cannot be made or is lost is told once (LineNotices); the line is then
//   quiet (characters sent are lost, none arrive, it is not polled) and tried again after 50,
//   100, 200 and 400 ms, then at most once per retry interval (a second), until a connection
//   stands for a retry interval. A connection made after a notice is told once too. A server
//   that turns a connection away with a few words before it closes it (a port already in use)
//   has its words told as the reason. Input received before a loss stays to be taken.
// - Output is one ordered stream of data and commands, written at flush() and on POLLOUT; data
//   goes as soon as the connection stands, never held for the server's answers.
// - Input is read only while a command uses the port (DTR or RTS on: the driver raises both for
//   a command and drops them when it is done), while there is room for it, and while the read
//   budgets last (pump.h): data at about the line's speed, Telnet commands at a slow rate of
//   their own. A server that floods while the port is unused, or floods commands at any time,
//   costs next to nothing, and TCP holds it back. What waits is dropped as stale before the next
//   request (purge).
// - A malformed address is told at the first activate; the line then has nothing on it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/lines/log/notices.h"
#include "platform/host/lines/net/netaddress.h"
#include "platform/host/lines/net/netsocket.h"
#include "platform/host/lines/net/pump.h"
#include "platform/host/lines/net/rfc2217.h"
#include "platform/pc/line.h"

namespace platform {

class LineLog;

struct NetLineOptions {
  int64_t resolveNs = 5'000'000'000;        // a name lookup
  int64_t connectNs = 3'000'000'000;        // a connect, per address
  int64_t retryNs = 1'000'000'000;          // from a failure or a loss to the next attempt, at most
  int64_t answerNs = 1'000'000'000;         // the server's answers to negotiation and settings
  int64_t stalledOutputNs = 1'000'000'000;  // output the server has not taken is lost
  // The character format a port programmed for 7 data bits is given on the wire (RFC 2217):
  // the command line's --format as formatParams(format, 0) gives it (its speed is not looked
  // at); none: the UART's own format as is.
  std::optional<LineParams> format;
  // Where notices go (one line each, ending in "\r\n"); the console's error stream by default.
  LineNotices::Sink notify;
  // The traffic log of this port, if any: the data characters as they leave for the server, those
  // it sent (Telnet taken out both ways), and the notices.
  LineLog* log = nullptr;
};

class NetLine final : public Line {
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
  ModemInputs modemInputs() const override;
  int receive() override;

  // HostPort
  int fd() const override;
  short events() const override;
  void service(short revents) override;
  int64_t serviceIntervalNs() const override;
  void flush() override;
  void release() override;

  // Input waiting here is stale: it is dropped with what the kernel holds of it, and the server
  // is asked to drop what it holds (PURGE-DATA of its receive buffer, where it took the COM port
  // option).
  void purge();
  void dropReceived() override { purge(); }

  bool connected() const { return link_ == Link::up; }

 private:
  enum class Link : uint8_t { idle, unusable, resolving, connecting, up, down };
  // Whether a command uses the port, from DTR and RTS: unknown until the UART sets them.
  enum class Use : uint8_t { unknown, inUse, unused };

  bool lineWanted() const;  // being connected or connected
  bool reading(int64_t now) const;
  int64_t readable(int64_t now) const;  // bytes one read may take now
  void tell(const char* cause, const std::string& text, int64_t now);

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
  std::size_t take(std::span<const uint8_t> got, int64_t now);
  void drainStale(int64_t now);
  void writeOutput(int64_t now);
  void addCommands(const telnet::Bytes& bytes);
  void checkDeadlines(int64_t now);
  std::string farewell() const;

  std::string comName_;
  LineAddress address_;
  NetLineOptions options_;
  LineNotices notices_;
  std::optional<rfc2217::Client> client_;  // rfc2217:// only

  Link link_ = Link::idle;
  Use use_ = Use::unknown;
  int64_t connectedAtNs_ = 0;
  int64_t deadlineNs_ = 0;  // of the lookup or the connect under way
  int64_t retryAtNs_ = 0;
  std::size_t quickRetries_ = 0;  // of the quick retries after a failure, those made

  std::shared_ptr<NameLookup> lookup_;
  std::vector<SocketAddress> addresses_;
  std::size_t nextAddress_ = 0;
  int socket_ = -1;
  int lastError_ = 0;  // of the last address tried

  OutStream out_;
  int64_t outSinceNs_ = 0;  // when output last moved (or the first of it waited)
  ReadBudget commands_;     // Telnet's bytes that are not data
  ReadBudget data_;
  // Input taken from the server and not yet by the UART.
  telnet::Bytes in_;
  std::size_t inPos_ = 0;
  std::string said_;  // the first words the server sent on this connection
};

}  // namespace platform
