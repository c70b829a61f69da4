#include "platform/host/lines/net/netline.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

#include "platform/host/lines/log/trafficlog.h"
#include "platform/host/process/retry.h"
#include "platform/run/clock.h"

namespace platform {

using telnet::Bytes;

namespace {

constexpr std::size_t inCapacity = 4096;  // data from the server, not yet taken
constexpr std::size_t readChunk = 1024;
constexpr std::size_t staleDrainLimit = 64 * 1024;  // read and dropped at a purge, at most
constexpr std::size_t saidLimit = 120;              // a server's words before it turns us away

// The first retries after a failure, before the retry interval: a server that turned the line
// away (its port busy for a moment) is soon tried again.
constexpr int64_t quickRetryNs[] = {50'000'000, 100'000'000, 200'000'000, 400'000'000};

// The host side runs on real time, whatever clock the emulated PC is given.
int64_t monotonicNs() {
  return platform::hostMonotonicNs();
}

bool blank(char c) {
  return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\0';
}

}  // namespace

NetLine::NetLine(std::string comName, LineAddress address, NetLineOptions options)
    : comName_(std::move(comName)),
      address_(std::move(address)),
      options_(std::move(options)),
      notices_(comName_, options_.log, options_.notify),
      out_(address_.scheme == LineScheme::rfc2217),
      commands_(commandRate),
      data_(dataRate(0, inCapacity)) {
  if (address_.scheme == LineScheme::rfc2217) {
    client_.emplace(
        address_.text, notices_,
        rfc2217::ClientOptions{.answerNs = options_.answerNs, .format = options_.format});
  }
  in_.reserve(inCapacity);
}

NetLine::~NetLine() {
  release();
}

void NetLine::tell(const char* cause, const std::string& text, int64_t now) {
  notices_.tell(cause, text, now);
}

// ---- Wire -----------------------------------------------------------------------------------

void NetLine::activate() {
  const int64_t now = monotonicNs();
  if (link_ == Link::idle) {
    if (!address_.ok()) {
      tell("address", "bad address " + address_.text + ": " + address_.error, now);
      link_ = Link::unusable;
      return;
    }
    startAttempt(now);
  } else if (link_ == Link::down && now >= retryAtNs_) {
    startAttempt(now);
  }
}

void NetLine::setParams(const LineParams& params) {
  const int64_t now = monotonicNs();
  data_.fill(now, dataRate(params.baud, inCapacity));
  if (!client_) return;
  Bytes commands;
  client_->setParams(params, now, commands);
  if (link_ == Link::up) addCommands(commands);
}

void NetLine::setModem(bool dtr, bool rts) {
  use_ = dtr || rts ? Use::inUse : Use::unused;
  if (!client_) return;
  Bytes commands;
  client_->setModem(dtr, rts, commands);
  if (link_ == Link::up) addCommands(commands);
}

ModemInputs NetLine::modemInputs() const {
  return client_ ? client_->modemInputs() : ModemInputs{};
}

bool NetLine::lineWanted() const {
  return link_ == Link::resolving || link_ == Link::connecting || link_ == Link::up;
}

// While the connection is being made, characters wait for it (the first request of a run is
// sent right after the UART is programmed); while it is down they are lost, as on a dead wire.
bool NetLine::send(uint8_t byte) {
  if (!lineWanted()) {  // lost: the log says nothing left, so that its time-out tells the truth
    if (options_.log != nullptr) options_.log->unsent({&byte, 1});
    return true;
  }
  if (!out_.hasData()) outSinceNs_ = monotonicNs();
  if (!out_.addData(byte)) return false;
  return out_.dataRoom();
}

bool NetLine::txBusy() const {
  return lineWanted() && !out_.dataRoom();
}

int NetLine::receive() {
  if (inPos_ >= in_.size()) return -1;
  const int c = in_[inPos_++];
  if (inPos_ == in_.size()) {
    in_.clear();
    inPos_ = 0;
  }
  return c;
}

void NetLine::purge() {
  in_.clear();
  inPos_ = 0;
  if (link_ != Link::up) return;
  drainStale(monotonicNs());
  if (link_ != Link::up || !client_) return;
  Bytes commands;
  client_->purge(commands);
  addCommands(commands);
}

// ---- HostPort -------------------------------------------------------------------------------

int NetLine::fd() const {
  switch (link_) {
    case Link::resolving:
      return lookup_->wakeFd();
    case Link::connecting:
    case Link::up:
      return socket_;
    default:
      return -1;
  }
}

int64_t NetLine::readable(int64_t now) const {
  int64_t most = std::min<int64_t>(inCapacity - (in_.size() - inPos_), readChunk);
  most = std::min(most, data_.available(now));
  return client_ ? std::min(most, commands_.available(now)) : most;
}

bool NetLine::reading(int64_t now) const {
  return use_ != Use::unused && readable(now) > 0;
}

short NetLine::events() const {
  switch (link_) {
    case Link::resolving:
      return POLLIN;
    case Link::connecting:
      return POLLOUT;
    case Link::up: {
      short events = 0;
      if (reading(monotonicNs())) events |= POLLIN;
      if (!out_.empty()) events |= POLLOUT;
      return events;
    }
    default:
      return 0;
  }
}

void NetLine::service(short revents) {
  const int64_t now = monotonicNs();
  switch (link_) {
    case Link::resolving:
      if (revents & POLLIN) finishLookup(now);
      break;
    case Link::connecting:
      if (revents & (POLLOUT | POLLERR | POLLHUP)) checkConnect(now);
      break;
    case Link::up:
      if (revents & POLLIN) readInput(now);
      if (link_ == Link::up && (revents & (POLLERR | POLLHUP))) {
        readInput(now);  // what came before the end is kept
        if (link_ == Link::up) {
          const int error = socketError(socket_);
          lose(error != 0 ? std::strerror(error) : "closed by the server", now);
        }
      }
      break;
    default:
      break;
  }
  checkDeadlines(now);
  if (link_ == Link::up && !out_.empty()) writeOutput(now);
  notices_.flush(now);
}

int64_t NetLine::serviceIntervalNs() const {
  const int64_t now = monotonicNs();
  int64_t next = -1;
  auto consider = [&](int64_t at) {
    const int64_t in = std::max<int64_t>(0, at - now);
    if (next < 0 || in < next) next = in;
  };
  switch (link_) {
    case Link::resolving:
    case Link::connecting:
      consider(deadlineNs_);
      break;
    case Link::down:
      consider(retryAtNs_);
      break;
    case Link::up:
      if (client_ && client_->nextDeadlineNs() >= 0) consider(client_->nextDeadlineNs());
      // Input waits for a read budget (not for room: the UART's taking makes that).
      if (use_ != Use::unused && in_.size() - inPos_ < inCapacity) {
        const int64_t wait = std::max(data_.waitNs(now), client_ ? commands_.waitNs(now) : 0);
        if (wait > 0) consider(now + wait);
      }
      break;
    default:
      break;
  }
  if (lineWanted() && out_.hasData()) consider(outSinceNs_ + options_.stalledOutputNs);
  return next;
}

void NetLine::flush() {
  if (link_ == Link::up && !out_.empty()) writeOutput(monotonicNs());
}

void NetLine::release() {
  closeSocket();
  lookup_.reset();  // a lookup under way ends on its own
  link_ = Link::idle;
  out_.clear();
  in_.clear();
  inPos_ = 0;
}

// ---- Making the connection ------------------------------------------------------------------

void NetLine::startAttempt(int64_t now) {
  addresses_.clear();
  nextAddress_ = 0;
  lastError_ = 0;
  const int error = lookUpNumeric(address_.host, address_.port, addresses_);
  if (error == 0) {
    connectNext(now);
  } else if (error != EAI_NONAME || reservedInvalid(address_.host)) {
    fail(resolveFailure(address_.host, gai_strerror(error)), now);
  } else {
    startLookup(now);
  }
}

// One lookup at a time: one given up on that is still under way is waited for again rather than
// joined by another.
void NetLine::startLookup(int64_t now) {
  if (!lookup_) {
    std::string error;
    lookup_ = NameLookup::start(address_.host, address_.port, error);
    if (!lookup_) {
      fail(resolveFailure(address_.host, error), now);
      return;
    }
  }
  link_ = Link::resolving;
  deadlineNs_ = now + options_.resolveNs;
}

void NetLine::finishLookup(int64_t now) {
  int error = 0;
  if (!lookup_->take(error, addresses_)) return;
  lookup_.reset();
  if (error != 0) {
    fail(resolveFailure(address_.host, gai_strerror(error)), now);
    return;
  }
  connectNext(now);
}

// Tries the addresses from nextAddress_ on until a connect is made or under way.
void NetLine::connectNext(int64_t now) {
  for (; nextAddress_ < addresses_.size(); ++nextAddress_) {
    switch (startConnect(addresses_[nextAddress_], socket_, lastError_)) {
      case ConnectStart::made:
        connectionMade(now);
        return;
      case ConnectStart::underWay:
        link_ = Link::connecting;
        deadlineNs_ = now + options_.connectNs;
        return;
      case ConnectStart::failed:
        break;
    }
  }
  fail("cannot connect to " + address_.text + ": " + std::strerror(lastError_), now);
}

void NetLine::checkConnect(int64_t now) {
  const int error = socketError(socket_);
  if (error == 0) {
    connectionMade(now);
    return;
  }
  nextAfter(error, now);
}

void NetLine::nextAfter(int error, int64_t now) {
  lastError_ = error;
  closeSocket();
  ++nextAddress_;
  connectNext(now);
}

// The attempt failed: told once (the first failure of a run of them), then quiet until the next
// attempt.
void NetLine::fail(const std::string& text, int64_t now) {
  if (!notices_.told("link")) tell("link", text, now);
  goDown(now);
}

// A connection that stood for a retry interval is a fresh start for the notices and the quick
// retries; one that did not (a server that takes connections and drops them at once) adds none.
void NetLine::lose(const std::string& why, int64_t now) {
  const bool stood = now - connectedAtNs_ >= options_.retryNs;
  if (stood) {
    notices_.clear("link");
    notices_.clear("connected");
    quickRetries_ = 0;
  }
  const std::string words = stood ? std::string() : farewell();
  fail(words.empty() ? "connection to " + address_.text + " lost: " + why
                     : "connection to " + address_.text + " turned away: " + words,
       now);
}

void NetLine::goDown(int64_t now) {
  closeSocket();
  link_ = Link::down;
  const bool quick = quickRetries_ < std::size(quickRetryNs);
  retryAtNs_ =
      now + (quick ? std::min(quickRetryNs[quickRetries_], options_.retryNs) : options_.retryNs);
  if (quick) ++quickRetries_;
  out_.clear();  // the characters of a dead wire are lost; those received stay to be taken
}

void NetLine::closeSocket() {
  if (socket_ < 0) return;
  ::close(socket_);
  socket_ = -1;
}

void NetLine::connectionMade(int64_t now) {
  link_ = Link::up;
  connectedAtNs_ = now;
  if (notices_.told("link")) tell("connected", "connected to " + address_.text, now);
  outSinceNs_ = now;
  said_.clear();
  commands_.fill(now);
  data_.fill(now);
  if (client_) {
    // The opening goes before any data that waited for the connection.
    Bytes opening;
    client_->start(now, opening);
    out_.addCommandsFirst(opening);
  }
  writeOutput(now);
}

// ---- Moving bytes ---------------------------------------------------------------------------

void NetLine::readInput(int64_t now) {
  if (inPos_ > 0) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(inPos_));
    inPos_ = 0;
  }
  const auto want = static_cast<std::size_t>(readable(now));
  if (want == 0) return;
  uint8_t buf[readChunk];
  const ssize_t n = ::recv(socket_, buf, want, 0);
  if (n > 0) {
    take({buf, static_cast<std::size_t>(n)}, now);
  } else if (n == 0) {
    lose("closed by the server", now);
  } else if (!tryAgainLater(errno)) {
    lose(std::strerror(errno), now);
  }
}

// Bytes from the server into in_ (never more data than bytes); the count of data bytes. Telnet
// commands among them are paid from the budget.
std::size_t NetLine::take(std::span<const uint8_t> got, int64_t now) {
  const std::size_t before = in_.size();
  if (client_) {
    Bytes answers;
    client_->receive(got, now, in_, answers);
    commands_.spend(got.size() - (in_.size() - before), now);
    addCommands(answers);
  } else {
    in_.insert(in_.end(), got.begin(), got.end());
  }
  const std::span<const uint8_t> data(in_.data() + before, in_.size() - before);
  data_.spend(data.size(), now);
  if (options_.log != nullptr && !data.empty()) options_.log->received(data, hostMonotonicNs());
  const std::size_t room = saidLimit - std::min(saidLimit, said_.size());
  said_.append(data.begin(),
               data.begin() + static_cast<std::ptrdiff_t>(std::min(room, data.size())));
  return data.size();
}

// What the kernel holds of the stale input is read and dropped too, as far as it goes at once:
// the reply to the next request must not come behind it.
void NetLine::drainStale(int64_t now) {
  for (std::size_t drained = 0; drained < staleDrainLimit;) {
    uint8_t buf[readChunk];
    const ssize_t n = ::recv(socket_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && !tryAgainLater(errno))) {
      lose(n == 0 ? "closed by the server" : std::strerror(errno), now);
      return;
    }
    if (n < 0) break;
    drained += static_cast<std::size_t>(n);
    take({buf, static_cast<std::size_t>(n)}, now);
    in_.clear();
  }
  data_.fill(now);  // what was dropped is no part of what the UART takes
}

void NetLine::writeOutput(int64_t now) {
  iovec parts[OutStream::maxParts];
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = out_.parts(parts);
  if (message.msg_iovlen == 0) return;
  const ssize_t n = ::sendmsg(socket_, &message, MSG_NOSIGNAL);
  if (n < 0) {
    if (!tryAgainLater(errno)) lose(std::strerror(errno), now);
    return;
  }
  const bool hadData = out_.hasData();
  LineLog* const log = options_.log;
  out_.written(static_cast<std::size_t>(n), [log](std::span<const uint8_t> data) {
    if (log != nullptr) log->sent(data);
  });
  if (hadData && n > 0) outSinceNs_ = now;
}

// A server that floods requests and reads nothing loses answers.
void NetLine::addCommands(const Bytes& bytes) {
  out_.addCommands(bytes);
}

void NetLine::checkDeadlines(int64_t now) {
  switch (link_) {
    case Link::resolving:
      if (now >= deadlineNs_) {
        fail(resolveFailure(address_.host, "no answer from the name service"), now);
      }
      break;
    case Link::connecting:
      if (now >= deadlineNs_) nextAfter(ETIMEDOUT, now);
      break;
    case Link::down:
      if (now >= retryAtNs_) startAttempt(now);
      break;
    case Link::up:
      if (client_) client_->tick(now);
      break;
    default:
      break;
  }
  // A wire never stops the transmitter: output the server has not taken for this long is lost.
  if (out_.hasData() && now - outSinceNs_ >= options_.stalledOutputNs) out_.dropData();
}

// The server's words on this connection, on one line: what a server that turns a connection
// away says why. Only a whole line counts (a reply cut short by a close is not a reason).
std::string NetLine::farewell() const {
  std::string words;
  if (said_.find_first_of("\r\n") == std::string::npos) return words;
  for (char c : said_) {
    if (!blank(c)) {
      words += c;
    } else if (!words.empty() && words.back() != ' ') {
      words += ' ';
    }
  }
  if (!words.empty() && words.back() == ' ') words.pop_back();
  return words;
}

}  // namespace platform
