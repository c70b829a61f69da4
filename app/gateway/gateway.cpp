#include "app/gateway/gateway.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/gateway/gatewaystats.h"
#include "app/gateway/linequeue.h"
#include "app/gateway/options.h"
#include "app/gateway/request.h"
#include "app/gateway/server.h"
#include "app/records.h"
#include "app/shell/line.h"
#include "app/shell/startup.h"
#include "modbus/modnet.h"
#include "platform/host/board/board.h"
#include "platform/host/board/hostoptions.h"
#include "platform/host/lines/log/trafficlog.h"
#include "platform/host/process/exitpath.h"
#include "platform/platform.h"

namespace gateway {

namespace {

// The service manager's readiness datagram ($NOTIFY_SOCKET; an abstract socket begins with '@').
void notifyServiceManager(const char* state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0' || std::strlen(path) >= sizeof(sockaddr_un::sun_path))
    return;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path);
  if (path[0] == '@') address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(path));
  (void)!sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                length);
  close(fd);
}

// The signals the main line takes by its signalfd between transactions: blocked in every thread
// from the start, so none interrupts a transaction.
void blockServiceSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string settingsText(const GatewayOptions& o, const platform::HostOptions& host) {
  std::string listen;
  for (const ListenAddress& a : o.listen) {
    if (!listen.empty()) listen += ' ';
    listen += a.text();
  }
  const platform::ComDevice device = platform::comDevice(host, 0);
  return "listening on " + listen + "; line " + device.path + " " + std::to_string(o.line.baud) +
         " " + shell::lineFormatName(o.line.format) + (o.line.rs485 ? "; RS-485" : "") +
         (o.line.echo ? "; echo dropped" : "") + "; time-out " + std::to_string(o.timeoutMs) +
         " ms; retries " + std::to_string(o.retries) + "; queue " + std::to_string(o.queue) +
         "; max connections " + std::to_string(o.maxConnections) +
         (o.readOnly ? "; read-only" : "") + (o.allow.empty() ? "" : "; --allow set");
}

constexpr unsigned settleMs = 5;

// A SIGTERM or SIGINT waiting for the signalfd (the signals are blocked, so they stay pending).
bool stopPending() {
  sigset_t pending;
  return sigpending(&pending) == 0 &&
         (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1);
}

// The main line: the network between transactions, the line, its transactions and the
// statistics. A request goes from its socket to the line and its answer back on this one thread.
class LineSide {
 public:
  LineSide(const GatewayOptions& options, const platform::HostOptions& host, LineQueue& queue,
           Server& server, GatewayStats& stats)
      : options_(options), host_(host), queue_(queue), server_(server), stats_(&stats) {}

  // The line opened at the start, as the other subcommands open it (or told unavailable).
  void start() { lineUp(); }

  // Until a stop. While requests wait, the network gets only a look before each one: what came
  // meanwhile is queued, and a request whose client has gone is dropped before it is sent.
  void serve() {
    for (;;) {
      const unsigned asks =
          server_.serve(queue_.waiting() > 0 ? Server::Wait::look : Server::Wait::untilSomething);
      if (asked(asks, Ask::stop)) return;
      if (asked(asks, Ask::statistics)) printStatistics();
      if (asked(asks, Ask::reopenLog)) reopenLog();
      if (const std::optional<Job> job = queue_.next()) answer(*job);
    }
  }

  // SIGHUP: the log opened again at its path, for a rotation that renamed it.
  void reopenLog() const {
    platform::TrafficLog* const log = platform::trafficLog();
    if (options_.line.logPath.empty() || log == nullptr) return;
    std::string error;
    if (log->reopen(options_.line.logPath, error))
      note("log reopened: " + options_.line.logPath);
    else
      note("cannot reopen the log " + options_.line.logPath + ": " + error);
  }

  void printStatistics() const {
    const ConnectionCounts& c = server_.counts();
    const std::string tail = "queue high-water " + std::to_string(queue_.highWater()) + " of " +
                             std::to_string(options_.queue) + ", " + std::to_string(c.busy) +
                             " refused busy; connections " + std::to_string(c.opened) +
                             " opened, " + std::to_string(c.refused) + " refused, " +
                             std::to_string(c.closed) + " closed, " + std::to_string(c.open) +
                             " open";
    std::fputs(stats_->report(tail).c_str(), stderr);
  }

 private:
  // Whether the line's device can be had; while it cannot, looked at again once a second.
  bool lineUp() {
    const auto now = std::chrono::steady_clock::now();
    if (up_ || now < nextLook_) return up_;
    nextLook_ = now + std::chrono::seconds(1);
    const std::string why = shell::lineUnavailable(host_);
    up_ = why.empty();
    if (up_) shell::openLine(options_.line);
    if (!up_ && why != lastWhy_) note("line unavailable: " + why);
    lastWhy_ = why;
    return up_;
  }

  // A request queued behind a failed one goes to the line with no wait between them, so a late
  // reply to the failed request may still be on its way to the port: a short pause lets it land
  // there, where modCommand drops it as stale before the next request.
  void settleAfterFailure() {
    if (!failed_) return;
    failed_ = false;
    platform::delay(settleMs);
  }

  // One request through modCommand, resent as --retries says when it may be.
  int16_t transact(const CheckedRequest& r, const MbapFrame& frame, int64_t& responseUs) {
    ModCommand command;
    command.unit = frame.unit;
    command.function = r.function;
    command.address = r.address;
    command.count = r.count;
    command.values = r.values;
    command.results = results_;
    command.timeoutMs = options_.timeoutMs;
    if (r.carry == Carry::raw) command.data = frame.pdu + 1;
    settleAfterFailure();
    const int attempts = r.writes ? 1 : 1 + options_.retries;
    int16_t status = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
      const auto started = std::chrono::steady_clock::now();
      status = modCommand(command);
      responseUs = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count();
      failed_ = status == modTimeout || status == modInvalidReply;
      if (!failed_) break;
      if (status == modTimeout) stats_->timeout(frame.unit);
      if (stopPending()) break;  // the transaction on the line has ended: no retry after a stop
    }
    return status;
  }

  void answer(const Job& job) {
    const MbapFrame& frame = job.frame;
    stats_->request(frame.unit);
    checkRequest(frame, options_.readOnly, checked_);
    int64_t responseUs = 0;
    const int16_t status = lineUp() ? transact(checked_, frame, responseUs) : -10;
    uint8_t code = 0;
    if (status == -10)
      code = pathUnavailable;
    else if (status < 0)
      code = status == modRequestTooLong ? pathUnavailable : targetFailed;
    if (code != 0) {
      stats_->exception(frame.unit, code);
      note("unit " + std::to_string(frame.unit) + " function " + std::to_string(frame.pdu[0]) +
           ": " + exceptionNote(code) +
           (status == modTimeout        ? " after a time-out"
            : status == modInvalidReply ? std::string(" after a reply refused: ") + modReplyError
                                        : ""));
    } else if (status > 0) {
      stats_->exception(frame.unit, static_cast<uint8_t>(status));
    }
    if (status >= 0 && answered(frame.unit)) stats_->answer(frame.unit, responseUs);
    // A broadcast is answered only when it could not be sent.
    const std::size_t length = answered(frame.unit) || code != 0 ? replyFrame(frame, code) : 0;
    server_.answer(job.connection, job.slot, reply_, length);
  }

  // The slave's reply as it came (its PDU after the unit), or the gateway's exception, in reply_.
  std::size_t replyFrame(const MbapFrame& frame, uint8_t code) {
    uint8_t pdu[2];
    const uint8_t* body = modCmdReply + 1;
    std::size_t length =
        modCmdReplyLength > 1 ? static_cast<std::size_t>(modCmdReplyLength - 1) : 0;
    if (code != 0) {
      length = exceptionPdu(frame.pdu[0], code, pdu);
      body = pdu;
    }
    return encodeMbap(frame.transaction, frame.unit, body, length, reply_);
  }

  const GatewayOptions& options_;
  const platform::HostOptions& host_;
  LineQueue& queue_;
  Server& server_;
  GatewayStats* stats_;
  CheckedRequest checked_;
  uint16_t results_[modMaxReadBits] = {};
  uint8_t reply_[mbapFrameMax] = {};
  bool up_ = false;
  bool failed_ = false;  // the last transaction timed out or had its reply refused
  std::chrono::steady_clock::time_point nextLook_{};
  std::string lastWhy_;
};

}  // namespace

int runGateway(int argc, char** argv) {
  const ParsedGateway parsed = parseGateway(std::vector<std::string>(argv, argv + argc));
  if (!parsed.error.empty()) return shell::badCommandLine(verb, parsed.error);
  const GatewayOptions& options = parsed.options;
  if (options.help) {
    std::fputs(gatewayUsage().c_str(), stdout);
    return shell::exitOk;
  }
  if (const std::string why = shell::unsupportedSpeed(options.line); !why.empty())
    return shell::badCommandLine(verb, why);
  const platform::HostOptions host = shell::hostOptionsOf(options.line);
  blockServiceSignals();
  // The break signals stay blocked (the signalfd takes them); should a break be marked all the
  // same, its handler keeps the gateway going.
  platform::ctrlbrk([] { return 1; });
  LineQueue queue(static_cast<std::size_t>(options.queue));
  const auto stats = std::make_unique<GatewayStats>();
  Server server(options, queue, *stats);
  if (std::string error; !server.listen(error)) {
    shell::complain(error);
    return shell::exitLineUnavailable;
  }
  const std::string settings = settingsText(options, host);
  if (!openRecords(host, "VORTEN gateway; " + settings, shell::messagePrefix))
    return shell::exitLogFailed;
  platform::configureBoard(host, platform::trafficLog());
  LineSide line(options, host, queue, server, *stats);
  line.start();
  note(settings);
  notifyServiceManager("READY=1");
  line.serve();
  notifyServiceManager("STOPPING=1");
  server.finish();
  shell::closeLine();
  line.printStatistics();
  platform::runWayOut();
  return shell::exitOk;
}

}  // namespace gateway
