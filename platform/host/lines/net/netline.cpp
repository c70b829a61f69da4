#include "platform/host/lines/net/netline.h"

#include "platform/host/lines/log/trafficlog.h"
#include "platform/host/process/exitpath.h"
#include "platform/run/clock.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace platform {

using telnet::Bytes;
using telnet::ComCommand;

namespace {

constexpr std::size_t outCapacity = 2048;      // data for the server, escaped
constexpr std::size_t controlCapacity = 1024;  // negotiation and COM-PORT-OPTION commands
constexpr std::size_t inCapacity = 4096;       // data from the server, not yet taken
constexpr std::size_t readChunk = 1024;

// Keep-alive: a server that vanished without a word is noticed within about 25 s of silence, and
// unacknowledged output gives up after 20 s.
constexpr int keepIdleS = 10;
constexpr int keepIntervalS = 5;
constexpr int keepCount = 3;
constexpr unsigned userTimeoutMs = 20000;

// The host side runs on real time, whatever clock the emulated PC is given.
int64_t monotonicNs() {
  return platform::hostMonotonicNs();
}

bool tryAgainLater(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

void toStderr(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

std::vector<SocketAddress> collect(const addrinfo* list) {
  std::vector<SocketAddress> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    out.push_back(address);
  }
  return out;
}

int lookUp(const std::string& host, const std::string& port, int flags,
           std::vector<SocketAddress>& found) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int error = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (error == 0) {
    found = collect(list);
    freeaddrinfo(list);
  }
  return error;
}

// Names under .invalid never exist (RFC 6761): no name server is asked.
bool reservedInvalid(std::string_view host) {
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  constexpr std::string_view tld = "invalid";
  return lower == tld || (lower.size() > tld.size() && lower.ends_with(tld) &&
                          lower[lower.size() - tld.size() - 1] == '.');
}

void setOption(int fd, int level, int name, int value) {
  setsockopt(fd, level, name, &value, sizeof value);
}

void tuneSocket(int fd) {
  setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, keepIdleS);
  setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, keepIntervalS);
  setOption(fd, IPPROTO_TCP, TCP_KEEPCNT, keepCount);
  setOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(userTimeoutMs));
}

int socketError(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

// ---- What the settings are called in a notice ----

constexpr const char* parityNames[] = {
    "", "no parity", "odd parity", "even parity", "mark parity", "space parity"};
constexpr const char* stopSizeNames[] = {"", "1 stop bit", "2 stop bits", "1.5 stop bits"};

// setting: 0 baud rate, 1 data size, 2 parity, 3 stop size.
std::string describe(int setting, uint32_t value) {
  char text[48];
  switch (setting) {
    case 0:
      std::snprintf(text, sizeof text, "%u baud", value);
      break;
    case 1:
      std::snprintf(text, sizeof text, "%u data bits", value);
      break;
    case 2:
      if (value >= 1 && value <= 5) return parityNames[value];
      std::snprintf(text, sizeof text, "parity %u", value);
      break;
    default:
      if (value >= 1 && value <= 3) return stopSizeNames[value];
      std::snprintf(text, sizeof text, "stop size %u", value);
      break;
  }
  return text;
}

struct ControlName {
  telnet::ComControl control;
  const char* name;
};
constexpr ControlName controlNames[] = {{telnet::ComControl::dtrOn, "DTR on"},
                                        {telnet::ComControl::dtrOff, "DTR off"},
                                        {telnet::ComControl::rtsOn, "RTS on"},
                                        {telnet::ComControl::rtsOff, "RTS off"}};

const char* controlName(uint32_t value) {
  for (const ControlName& c : controlNames) {
    if (static_cast<uint32_t>(c.control) == value) return c.name;
  }
  return "";
}

}  // namespace

// A name lookup on a thread of its own. The thread and the line share this; the line may give
// up on it (a time-out, a release) and the thread ends on its own, whenever getaddrinfo returns.
struct NetLine::Lookup {
  std::mutex mutex;
  bool done = false;
  int error = 0;
  std::vector<SocketAddress> addresses;
  int wake[2] = {-1, -1};  // a byte is written when done

  ~Lookup() {
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }

  static void run(std::shared_ptr<Lookup> self, std::string host, std::string port) {
    std::vector<SocketAddress> found;
    const int error = lookUp(host, port, 0, found);
    {
      std::lock_guard<std::mutex> hold(self->mutex);
      self->done = true;
      self->error = error;
      self->addresses = std::move(found);
    }
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(self->wake[1], &byte, 1);
  }
};

NetLine::NetLine(std::string comName, LineAddress address, NetLineOptions options)
    : comName_(std::move(comName)), address_(std::move(address)), options_(std::move(options)) {
  if (!options_.notify) options_.notify = toStderr;
  refusedTold_.fill(-1);
  in_.reserve(inCapacity);
  out_.reserve(outCapacity);
  control_.reserve(controlCapacity);
}

NetLine::~NetLine() {
  release();
}

void NetLine::notice(const std::string& text) {
  options_.notify("VORTEN: " + comName_ + ": " + text + "\r\n");
  if (options_.log != nullptr) options_.log->notice(text);
}

// ---- Wire -----------------------------------------------------------------------------------

void NetLine::activate() {
  const int64_t now = monotonicNs();
  if (link_ == Link::idle) {
    if (!address_.ok()) {
      notice("bad address " + address_.text + ": " + address_.error);
      link_ = Link::unusable;
      return;
    }
    startAttempt(now);
  } else if (link_ == Link::down && now >= retryAtNs_) {
    startAttempt(now);
  }
}

void NetLine::setParams(const LineParams& params) {
  if (haveParams_ && params == params_) return;
  params_ = params;
  haveParams_ = true;
  pendingSettings_ = true;
}

void NetLine::setModem(bool dtr, bool rts) {
  if (haveModem_ && dtr == dtr_ && rts == rts_) return;
  dtr_ = dtr;
  rts_ = rts;
  haveModem_ = true;
  pendingControl_ = true;
}

bool NetLine::lineWanted() const {
  return link_ == Link::resolving || link_ == Link::connecting || link_ == Link::up;
}

// While the connection is being made, characters wait for it (the first request of a run is
// sent right after the UART is programmed); while it is down they are lost, as on a dead wire.
bool NetLine::send(uint8_t byte) {
  if (!lineWanted()) return true;
  if (out_.size() + 2 > outCapacity) return false;
  if (out_.empty()) outSinceNs_ = monotonicNs();
  if (telnet()) {
    telnet::appendData(out_, byte);
  } else {
    out_.push_back(byte);
  }
  return out_.size() + 2 <= outCapacity;
}

bool NetLine::txBusy() const {
  return lineWanted() && out_.size() + 2 > outCapacity;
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
  if (comPortOn_) pendingPurge_ = true;
}

// ---- HostPort -------------------------------------------------------------------------------

int NetLine::fd() const {
  switch (link_) {
    case Link::resolving:
      return lookup_->wake[0];
    case Link::connecting:
    case Link::up:
      return socket_;
    default:
      return -1;
  }
}

short NetLine::events() const {
  switch (link_) {
    case Link::resolving:
      return POLLIN;
    case Link::connecting:
      return POLLOUT;
    case Link::up: {
      short events = 0;
      if (in_.size() - inPos_ < inCapacity) events |= POLLIN;
      if (wantsToWrite()) events |= POLLOUT;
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
  if (link_ == Link::up && wantsToWrite()) writeOutput(now);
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
      if (telnet() && !comPortKnown_) consider(negotiationDeadlineNs_);
      if (std::find(awaiting_.begin(), awaiting_.end(), true) != awaiting_.end()) {
        consider(settingsDeadlineNs_);
      }
      break;
    default:
      break;
  }
  if (lineWanted() && !out_.empty()) consider(outSinceNs_ + options_.stalledOutputNs);
  return next;
}

void NetLine::flush() {
  if (link_ == Link::up && wantsToWrite()) writeOutput(monotonicNs());
}

void NetLine::release() {
  closeSocket();
  lookup_.reset();  // a lookup under way ends on its own
  link_ = Link::idle;
  dropOutput();
  control_.clear();
  in_.clear();
  inPos_ = 0;
}

// ---- Making the connection ------------------------------------------------------------------

void NetLine::startAttempt(int64_t now) {
  addresses_.clear();
  nextAddress_ = 0;
  lastError_ = 0;
  const std::string port = std::to_string(address_.port);
  const int error = lookUp(address_.host, port, AI_NUMERICHOST, addresses_);
  if (error == 0) {
    connectNext(now);
  } else if (error != EAI_NONAME) {
    fail("cannot resolve " + address_.host + ": " + gai_strerror(error), now);
  } else if (reservedInvalid(address_.host)) {
    fail("cannot resolve " + address_.host + ": " + gai_strerror(EAI_NONAME), now);
  } else {
    startLookup(now);
  }
}

// One lookup at a time: one given up on that is still under way is waited for again rather than
// joined by another.
void NetLine::startLookup(int64_t now) {
  if (!lookup_) {
    auto lookup = std::make_shared<Lookup>();
    if (pipe2(lookup->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      fail("cannot resolve " + address_.host + ": " + std::strerror(errno), now);
      return;
    }
    // The lookup thread takes no signal: they are the main line's.
    const sigset_t previous = blockAllButFaultSignals();
    try {
      std::thread(Lookup::run, lookup, address_.host, std::to_string(address_.port)).detach();
    } catch (const std::system_error& e) {
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      fail("cannot resolve " + address_.host + ": " + e.what(), now);
      return;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    lookup_ = std::move(lookup);
  }
  link_ = Link::resolving;
  deadlineNs_ = now + options_.resolveNs;
}

void NetLine::finishLookup(int64_t now) {
  int error = 0;
  {
    std::lock_guard<std::mutex> hold(lookup_->mutex);
    if (!lookup_->done) return;
    error = lookup_->error;
    addresses_ = std::move(lookup_->addresses);
  }
  lookup_.reset();
  if (error != 0 || addresses_.empty()) {
    fail("cannot resolve " + address_.host + ": " + gai_strerror(error != 0 ? error : EAI_NONAME),
         now);
    return;
  }
  connectNext(now);
}

// Tries the addresses from nextAddress_ on until a connect is made or under way.
void NetLine::connectNext(int64_t now) {
  for (; nextAddress_ < addresses_.size(); ++nextAddress_) {
    const SocketAddress& a = addresses_[nextAddress_];
    const int fd = ::socket(a.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastError_ = errno;
      continue;
    }
    tuneSocket(fd);
    socket_ = fd;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0) {
      connectionMade(now);
      return;
    }
    if (errno == EINPROGRESS) {
      link_ = Link::connecting;
      deadlineNs_ = now + options_.connectNs;
      return;
    }
    lastError_ = errno;
    closeSocket();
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

// The attempt failed: told once, then quiet until the next attempt.
void NetLine::fail(const std::string& text, int64_t now) {
  if (!reported_) notice(text);
  reported_ = true;
  goDown(now);
}

// A connection that stood for a retry interval is a fresh start for the notices; one that did not
// (a server that takes connections and drops them at once) adds none.
void NetLine::lose(const std::string& why, int64_t now) {
  if (now - connectedAtNs_ >= options_.retryNs) {
    reported_ = false;
    reconnectTold_ = false;
  }
  if (!reported_) notice("connection to " + address_.text + " lost: " + why);
  reported_ = true;
  goDown(now);
}

void NetLine::goDown(int64_t now) {
  closeSocket();
  link_ = Link::down;
  retryAtNs_ = now + options_.retryNs;
  dropOutput();  // the characters of a dead wire are lost; those received stay to be taken
  control_.clear();
  parser_.reset();
  comPortOn_ = false;
  awaiting_.fill(false);
}

void NetLine::closeSocket() {
  if (socket_ < 0) return;
  ::close(socket_);
  socket_ = -1;
}

void NetLine::connectionMade(int64_t now) {
  link_ = Link::up;
  connectedAtNs_ = now;
  if (reported_ && !reconnectTold_) notice("connected to " + address_.text);
  reconnectTold_ = reported_;
  outSinceNs_ = now;
  inputs_ = ModemInputs{};
  firstReport_ = true;
  ctsFollows_ = false;
  noModemLines_ = false;
  if (telnet()) {
    parser_.reset();
    parser_.setBinary(false);
    negotiation_.reset();
    Bytes opening;
    negotiation_.start(opening);
    appendControl(opening);
    comPortOn_ = false;
    comPortKnown_ = false;
    negotiationDeadlineNs_ = now + options_.answerNs;
  }
  writeOutput(now);
}

// ---- Moving bytes ---------------------------------------------------------------------------

void NetLine::readInput(int64_t now) {
  if (inPos_ > 0) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(inPos_));
    inPos_ = 0;
  }
  const std::size_t room = inCapacity - in_.size();
  if (room == 0) return;
  uint8_t buf[readChunk];
  const ssize_t n = ::recv(socket_, buf, std::min(room, sizeof buf), 0);
  if (n > 0) {
    const std::span<const uint8_t> got(buf, static_cast<std::size_t>(n));
    const std::size_t before = in_.size();
    if (telnet()) {
      parser_.feed(got, in_, *this);  // never more data than bytes read
    } else {
      in_.insert(in_.end(), got.begin(), got.end());
    }
    if (options_.log != nullptr && in_.size() > before) {
      options_.log->received({in_.data() + before, in_.size() - before}, hostMonotonicNs());
    }
  } else if (n == 0) {
    lose("closed by the server", now);
  } else if (!tryAgainLater(errno)) {
    lose(std::strerror(errno), now);
  }
}

bool NetLine::dataMayGo() const {
  return !telnet() || comPortKnown_;
}

bool NetLine::pendingCommands() const {
  return comPortOn_ && ((pendingSettings_ && haveParams_) || (pendingControl_ && haveModem_) ||
                        pendingConnectCommands_ || pendingPurge_);
}

bool NetLine::wantsToWrite() const {
  return !control_.empty() || (dataMayGo() && !out_.empty()) || pendingCommands();
}

// Control bytes first, then data, in one call.
void NetLine::writeOutput(int64_t now) {
  emitPending(now);
  iovec parts[2];
  int count = 0;
  if (!control_.empty()) parts[count++] = {control_.data(), control_.size()};
  if (dataMayGo() && !out_.empty()) parts[count++] = {out_.data(), out_.size()};
  if (count == 0) return;
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<std::size_t>(count);
  const ssize_t n = ::sendmsg(socket_, &message, MSG_NOSIGNAL);
  if (n < 0) {
    if (!tryAgainLater(errno)) lose(std::strerror(errno), now);
    return;
  }
  std::size_t left = static_cast<std::size_t>(n);
  const std::size_t fromControl = std::min(left, control_.size());
  control_.erase(control_.begin(), control_.begin() + static_cast<std::ptrdiff_t>(fromControl));
  left -= fromControl;
  if (left > 0) {
    logWritten(left);
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(left));
    outSinceNs_ = now;
  }
}

// The first `count` bytes of out_ have left: the log takes them as data, in runs between the
// first IACs of the pairs Telnet doubled (a write may end between the two of a pair).
void NetLine::logWritten(std::size_t count) {
  if (options_.log == nullptr) return;
  std::size_t run = 0;
  for (std::size_t i = 0; telnet() && i < count; ++i) {
    if (out_[i] != telnet::IAC || halfIac_) {
      halfIac_ = false;
      continue;
    }
    options_.log->sent({out_.data() + run, i - run});
    run = i + 1;
    halfIac_ = true;
  }
  options_.log->sent({out_.data() + run, count - run});
}

void NetLine::dropOutput() {
  out_.clear();
  halfIac_ = false;
}

bool NetLine::appendControl(const Bytes& bytes) {
  if (control_.size() + bytes.size() > controlCapacity) return false;
  control_.insert(control_.end(), bytes.begin(), bytes.end());
  return true;
}

// The COM-PORT-OPTION commands due, each as soon as there is room for it.
void NetLine::emitPending(int64_t now) {
  if (!comPortOn_) return;
  if (pendingSettings_ && haveParams_ && appendControl(telnet::lineSettings(params_))) {
    pendingSettings_ = false;
    asked_ = {static_cast<uint32_t>(params_.baud), params_.dataBits,
              static_cast<uint32_t>(telnet::comParity(params_.parity)),
              static_cast<uint32_t>(telnet::comStopSize(params_.dataBits, params_.stopBits))};
    awaiting_ = {params_.baud > 0, true, true, true};
    settingsDeadlineNs_ = now + options_.answerNs;
  }
  if (pendingConnectCommands_) {
    Bytes commands = telnet::setControl(telnet::ComControl::noFlowControl);
    const Bytes mask = telnet::setModemStateMask(telnet::allModemStateBits);
    commands.insert(commands.end(), mask.begin(), mask.end());
    if (appendControl(commands)) pendingConnectCommands_ = false;
  }
  if (pendingControl_ && haveModem_) {
    using telnet::ComControl;
    Bytes commands = telnet::setControl(dtr_ ? ComControl::dtrOn : ComControl::dtrOff);
    const Bytes rts = telnet::setControl(rts_ ? ComControl::rtsOn : ComControl::rtsOff);
    commands.insert(commands.end(), rts.begin(), rts.end());
    if (appendControl(commands)) pendingControl_ = false;
  }
  if (pendingPurge_ && appendControl(telnet::purgeData(telnet::ComPurge::receiveBuffer))) {
    pendingPurge_ = false;
  }
}

void NetLine::checkDeadlines(int64_t now) {
  switch (link_) {
    case Link::resolving:
      if (now >= deadlineNs_) {
        fail("cannot resolve " + address_.host + ": no answer from the name service", now);
      }
      break;
    case Link::connecting:
      if (now >= deadlineNs_) nextAfter(ETIMEDOUT, now);
      break;
    case Link::down:
      if (now >= retryAtNs_) startAttempt(now);
      break;
    case Link::up:
      if (telnet() && !comPortKnown_ && now >= negotiationDeadlineNs_) {
        comPortKnown_ = true;
        tellComPort("did not answer");
      }
      if (now >= settingsDeadlineNs_ &&
          std::find(awaiting_.begin(), awaiting_.end(), true) != awaiting_.end()) {
        awaiting_.fill(false);
        if (!unansweredTold_) notice(address_.text + " did not answer the line settings");
        unansweredTold_ = true;
      }
      break;
    default:
      break;
  }
  // A wire never stops the transmitter: output the server has not taken for this long is lost.
  if (!out_.empty() && now - outSinceNs_ >= options_.stalledOutputNs) dropOutput();
}

// ---- What the server says -------------------------------------------------------------------

void NetLine::negotiation(uint8_t verb, uint8_t option) {
  Bytes answer;
  negotiation_.receive(verb, option, answer);
  appendControl(answer);  // a server that floods requests and reads nothing loses answers
  parser_.setBinary(negotiation_.theirs(telnet::optionBinary) == telnet::OptionState::yes);
  if (option != telnet::optionComPort) return;
  const telnet::OptionState state = negotiation_.ours(telnet::optionComPort);
  if (state == telnet::OptionState::yes && !comPortOn_) {
    comPortOn_ = true;
    comPortKnown_ = true;
    pendingSettings_ = haveParams_;
    pendingControl_ = haveModem_;
    pendingConnectCommands_ = true;
    pendingPurge_ = true;
  } else if (state == telnet::OptionState::no) {
    comPortOn_ = false;
    if (!comPortKnown_) tellComPort("does not take");
    comPortKnown_ = true;
  }
}

void NetLine::tellComPort(const char* how) {
  if (!comPortTold_) {
    notice(address_.text + " " + how + " the COM port option; carrying on as a raw line");
  }
  comPortTold_ = true;
}

void NetLine::subnegotiation(uint8_t option, std::span<const uint8_t> payload) {
  if (option != telnet::optionComPort) return;
  const std::optional<telnet::ComReply> reply = telnet::parseComReply(payload);
  if (!reply) return;
  // SET-BAUDRATE to SET-STOPSIZE are commands 1 to 4, in the order of the settings.
  const int code = static_cast<int>(reply->command);
  const int first = static_cast<int>(ComCommand::setBaudRate);
  if (reply->command == ComCommand::notifyModemState) {
    takeModemState(static_cast<uint8_t>(reply->value));
  } else if (code >= first && code < first + settingCount) {
    takeSettingAnswer(static_cast<Setting>(code - first), reply->value);
  } else if (reply->command == ComCommand::setControl) {
    takeControlAnswer(reply->value);
  }
}

// A setting the server did not put into effect is told once for each value asked.
void NetLine::takeSettingAnswer(Setting setting, uint32_t got) {
  if (!awaiting_[setting]) return;
  awaiting_[setting] = false;
  const uint32_t asked = asked_[setting];
  if (got == asked || refusedTold_[setting] == asked) return;
  refusedTold_[setting] = asked;
  notice(address_.text + " refused " + describe(setting, asked) + "; it keeps " +
         describe(setting, got));
}

// Not awaited (see the header), but a server that answers DTR or RTS otherwise than asked is told.
void NetLine::takeControlAnswer(uint32_t got) {
  using telnet::ComControl;
  uint32_t asked = 0;
  if (got == static_cast<uint32_t>(ComControl::dtrOn) ||
      got == static_cast<uint32_t>(ComControl::dtrOff)) {
    asked = static_cast<uint32_t>(dtr_ ? ComControl::dtrOn : ComControl::dtrOff);
  } else if (got == static_cast<uint32_t>(ComControl::rtsOn) ||
             got == static_cast<uint32_t>(ComControl::rtsOff)) {
    asked = static_cast<uint32_t>(rts_ ? ComControl::rtsOn : ComControl::rtsOff);
  } else {
    return;
  }
  if (got == asked || controlRefusedTold_ == asked) return;
  controlRefusedTold_ = asked;
  notice(address_.text + " refused " + controlName(asked) + "; it keeps " + controlName(got));
}

void NetLine::takeModemState(uint8_t bits) {
  const telnet::ModemState state = telnet::decodeModemState(bits);
  if (firstReport_) {
    firstReport_ = false;
    noModemLines_ = bits == 0;
  } else {
    if (state.ctsChanged || state.cts != lastCts_) ctsFollows_ = true;
    if (bits != 0) noModemLines_ = false;
  }
  lastCts_ = state.cts;
  if (noModemLines_) return;
  inputs_ = ModemInputs{
      .cts = ctsFollows_ ? state.cts : true, .dsr = state.dsr, .ri = state.ri, .dcd = state.dcd};
}

}  // namespace platform
