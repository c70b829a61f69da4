/*
 * Serves the Modbus/TCP clients from one epoll set that holds the signals, the listeners and the
 * connections. listen() builds the set and must come first; each serve() then renews the watched
 * events, waits if asked and handles what is ready. readFrom() cuts frames, take() refuses them or
 * pushes them to the LineQueue, and answer() later brings the reply to its slot, from where fill()
 * and flush() send it in request order. closeConnection() only marks a connection; serve() and
 * finish() remove it.
 */
#include "app/gateway/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>

#include "app/gateway/request.h"
#include "app/shell/startup.h"
#include "modbus/modnet.h"
#include "platform/host/lines/log/trafficlog.h"
#include "platform/platform.h"

namespace gateway {

namespace {

// Both limits say when reading pauses and are no hard caps: one 4096-byte read can hold many
// frames, and they are taken before heldBack() is asked again.
constexpr std::size_t maxUnanswered = 32;     // requests of one connection
constexpr std::size_t maxUnread = 64 * 1024;  // answers its client has not read
constexpr int finishMs = 1000;                // at the end, for answers to leave
constexpr int eventsAtOnce = 64;              // taken from the epoll set in one look

// What an event of the epoll set is about: a connection by its id (from 1), or one of these.
constexpr uint64_t signalsTag = UINT64_MAX;
// These tags count down from the top while connection ids count up from 1, which keeps them apart.
// Listener 0 has UINT64_MAX - 1 and listener 63, the last, UINT64_MAX - 64.
constexpr uint64_t firstListenerTag = UINT64_MAX - 1;  // listener i: firstListenerTag - i
constexpr uint64_t listenerTags = 64;

bool isListenerTag(uint64_t tag) {
  return tag <= firstListenerTag && tag > firstListenerTag - listenerTags;
}

int64_t monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

std::string peerText(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    port = ntohs(v4->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
  inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
  port = ntohs(v6->sin6_port);
  std::string text = "[";
  text.append(host).append("]:").append(std::to_string(port));
  return text;
}

bool peerAllowed(const std::vector<Cidr>& allow, const sockaddr_storage& a) {
  if (a.ss_family == AF_INET)
    return allowed(
        allow, 4,
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&a)->sin_addr));
  return allowed(allow, 6, reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr.s6_addr);
}

int bindOne(const addrinfo* ai, std::string& error) {
  const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ai->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
    error = std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

std::size_t exceptionFrame(const MbapFrame& frame, uint8_t code, uint8_t out[mbapFrameMax]) {
  uint8_t pdu[2];
  exceptionPdu(frame.pdu[0], code, pdu);
  return encodeMbap(frame.transaction, frame.unit, pdu, sizeof pdu, out);
}

}  // namespace

std::string exceptionNote(uint8_t code) {
  char text[64];
  std::snprintf(text, sizeof text, "exception %02X (%s)", code, exceptionText(code));
  return text;
}

void note(const std::string& text) {
  shell::complain(text);
  if (platform::TrafficLog* const log = platform::trafficLog()) log->notice(text);
}

// Slot numbers run on for the connection's whole life: with firstSlot 5 and three slots, 5 to 7
// are open and the next request gets 8.
struct Server::Connection {
  struct Slot {
    bool done = false;
    std::vector<uint8_t> bytes;
  };

  uint64_t id = 0;
  int fd = -1;
  std::string peer;
  MbapDecoder decoder;
  std::deque<Slot> slots;  // the answers not yet sent, in the requests' order
  uint64_t firstSlot = 0;  // the number of slots.front()
  std::vector<uint8_t> out;
  int64_t lastHeardMs = 0;
  // Set by closeConnection(), which has already closed fd. The object lives on until it is erased,
  // because the callers further up still hold a reference to it.
  bool closing = false;
  uint32_t watchedFor = 0;  // the events the epoll set has for it (0: not in the set yet)

  bool heldBack() const { return slots.size() >= maxUnanswered || out.size() >= maxUnread; }
};

Server::Server(const GatewayOptions& options, LineQueue& queue, GatewayStats& stats)
    : options_(options), queue_(queue), stats_(stats) {}

// A connection marked closing is skipped: its descriptor is closed already, and the number may
// since belong to something else.
Server::~Server() {
  for (const auto& c : connections_)
    if (!c->closing) close(c->fd);
  for (const int fd : listeners_) close(fd);
  if (signals_ >= 0) close(signals_);
  if (watched_ >= 0) close(watched_);
}

bool Server::listen(std::string& error) {
  for (const ListenAddress& address : options_.listen) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    if (const int rc = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
      error = "cannot listen on " + address.text() + ": " + gai_strerror(rc);
      return false;
    }
    std::string why;
    const int fd = bindOne(found, why);
    freeaddrinfo(found);
    if (fd < 0) {
      error = "cannot listen on " + address.text() + ": " + why;
      return false;
    }
    listeners_.push_back(fd);
  }
  // A signalfd reports only blocked signals: the process must have blocked these four, or they are
  // delivered in the usual way instead of through the descriptor.
  sigset_t set;
  sigemptyset(&set);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&set, s);
  signals_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  watched_ = epoll_create1(EPOLL_CLOEXEC);
  bool watching = watched_ >= 0 && listeners_.size() <= listenerTags &&
                  (signals_ < 0 || watch(signals_, EPOLLIN, signalsTag, false));
  for (std::size_t i = 0; watching && i < listeners_.size(); ++i)
    watching = watch(listeners_[i], EPOLLIN, firstListenerTag - i, false);
  if (!watching) error = std::string("cannot watch the network: ") + std::strerror(errno);
  return watching;
}

bool Server::watch(int fd, uint32_t events, uint64_t tag, bool added) {
  epoll_event e{};
  e.events = events;
  e.data.u64 = tag;
  return epoll_ctl(watched_, added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &e) == 0;
}

// Reading while it is not held back; the end of the connection always; sending while answers
// wait for room.
void Server::watchConnection(Connection& c) {
  // While held back, EPOLLIN is left out, so unread requests stay in the socket and TCP slows the
  // client down. Left in, the level-triggered event would end every wait at once.
  const uint32_t wanted = EPOLLRDHUP | (c.heldBack() ? 0u : uint32_t{EPOLLIN}) |
                          (c.out.empty() ? 0u : uint32_t{EPOLLOUT});
  // Saves a system call when nothing has changed. Every mask contains EPOLLRDHUP, so watchedFor is
  // 0 only before the first add, and the call below can choose between add and modify by it.
  if (wanted == c.watchedFor) return;
  if (watch(c.fd, wanted, c.id, c.watchedFor != 0))
    c.watchedFor = wanted;
  else
    closeConnection(c, std::string("cannot watch it: ") + std::strerror(errno));
}

void Server::watchListeners(bool on) {
  if (on == listening_) return;
  listening_ = on;
  for (std::size_t i = 0; i < listeners_.size(); ++i)
    watch(listeners_[i], on ? EPOLLIN : 0u, firstListenerTag - i, true);
}

// How long a wait may last before something of the server's own is due: the first idle time-out,
// the end of a pause of accept; -1 when nothing is.
int Server::untilOwnDeadlineMs(int64_t nowMs) const {
  int64_t due = -1;
  const auto consider = [&due](int64_t at) { due = due < 0 ? at : std::min(due, at); };
  if (!listening_) consider(acceptPausedUntilMs_);
  // The same test as in closeIdle(): a connection that waits for the line or has bytes to send has
  // no deadline.
  if (options_.idleTimeoutS > 0)
    for (const auto& c : connections_)
      if (!c->closing && c->slots.empty() && c->out.empty())
        consider(c->lastHeardMs + int64_t{options_.idleTimeoutS} * 1000);
  if (due < 0) return -1;
  // One millisecond more, because monotonicMs() cuts off fractions: with due 5000 and now 4990 the
  // wait is 11 ms, so it does not end just short of 5000 and start again. A due time gone by gives
  // 0.
  return static_cast<int>(std::clamp<int64_t>(due - nowMs + 1, 0, INT_MAX));
}

unsigned Server::serve(Wait wait) {
  const int64_t now = monotonicMs();
  watchListeners(now >= acceptPausedUntilMs_);
  // Renewed before the wait, as answers given since the last call may have freed a connection that
  // was held back, or left bytes to send.
  for (const auto& c : connections_)
    if (!c->closing) watchConnection(*c);
  // An epoll descriptor is itself readable when one of its members has an event, so the wait is on
  // watched_; epoll_wait() then only collects, with time-out 0.
  if (wait == Wait::untilSomething) platform::waitReadable(watched_, untilOwnDeadlineMs(now));
  epoll_event events[eventsAtOnce];
  const int ready = epoll_wait(watched_, events, eventsAtOnce, 0);
  if (ready < 0 && errno != EINTR) {
    note(std::string("cannot watch the network: ") + std::strerror(errno) + "; stopping");
    stopping_ = true;
    queue_.stop();
    return static_cast<unsigned>(Ask::stop);
  }
  unsigned asks = 0;
  // Signals get a pass of their own first, so that after a stop no request of the same batch is
  // taken.
  for (int i = 0; i < ready; ++i)
    if (events[i].data.u64 == signalsTag) asks |= takeSignals();
  if (stopping_) return asks;
  // In the order the epoll set gives them: the order their data came.
  for (int i = 0; i < ready; ++i)
    if (events[i].data.u64 != signalsTag) takeEvent(events[i].data.u64, events[i].events);
  closeIdle(monotonicMs());
  // Erased last, when no loop or reference into connections_ is left from handling the events.
  std::erase_if(connections_, [](const auto& c) { return c->closing; });
  return asks;
}

void Server::takeEvent(uint64_t tag, uint32_t events) {
  if (isListenerTag(tag)) {
    accept(listeners_[firstListenerTag - tag]);
    return;
  }
  const auto found = std::find_if(connections_.begin(), connections_.end(),
                                  [tag](const auto& c) { return c->id == tag; });
  if (found == connections_.end() || (*found)->closing) return;
  Connection& c = **found;
  // flush() may close the connection, hence the second look at closing before the read.
  if ((events & EPOLLOUT) != 0) flush(c);
  const uint32_t ended = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
  if ((events & (EPOLLIN | ended)) != 0 && !c.closing) readFrom(c, (events & ended) != 0);
}

void Server::accept(int listener) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  const int fd =
      accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    // Out of descriptors the listener stays readable: wait a moment rather than spin on it.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
      acceptPausedUntilMs_ = monotonicMs() + 100;
    return;
  }
  const std::string who = peerText(peer);
  const char* refusal = nullptr;
  if (!peerAllowed(options_.allow, peer))
    refusal = "not in --allow";
  else if (counts_.open >= options_.maxConnections)
    refusal = "--max-connections reached";
  if (refusal != nullptr) {
    close(fd);
    ++counts_.refused;
    note("connection from " + who + " refused: " + refusal);
    return;
  }
  const int one = 1;
  // Answers are small; without this, Nagle's algorithm could hold one back until the client has
  // acknowledged the one before.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto owned = std::make_unique<Connection>();
  Connection* c = owned.get();
  c->id = nextId_++;
  c->fd = fd;
  c->peer = who;
  c->lastHeardMs = monotonicMs();
  connections_.push_back(std::move(owned));
  ++counts_.opened;
  ++counts_.open;
  note("connection " + std::to_string(c->id) + " from " + who + " opened");
}

// One read, or to the end when the client has finished (so that its requests go at once).
void Server::readFrom(Connection& c, bool peerDone) {
  uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      const bool cut = c.decoder.end() == MbapDecoder::Step::malformed;
      closeConnection(c, n < 0 ? std::strerror(errno)
                         : cut ? "closed by the client, frame cut short"
                               : "closed by the client");
      return;
    }
    c.lastHeardMs = monotonicMs();
    // A read may end in the middle of a frame; the decoder keeps the part and goes on with the
    // next read. Until a fault, take() uses at least one byte, so the loop ends.
    for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
      std::size_t taken = 0;
      const MbapDecoder::Step step =
          c.decoder.take(buffer + at, static_cast<std::size_t>(n) - at, taken);
      at += taken;
      if (step == MbapDecoder::Step::malformed) {
        closeConnection(c, std::string("malformed MBAP: ") + mbapFaultText(c.decoder.fault()));
        return;
      }
      if (step == MbapDecoder::Step::frame) take(c, c.decoder.frame());
    }
    // When the client has finished, the loop goes on until recv() has nothing more, without asking
    // heldBack(). closing is tested because take() can close the connection through fill() and
    // flush(), and its descriptor must not be read after that.
    if (!peerDone || c.closing) return;
  }
}

// A request: answered here (a refusal, the queue full) or handed to the line, in its slot.
void Server::take(Connection& c, const MbapFrame& frame) {
  const uint64_t slot = c.firstSlot + c.slots.size();
  // The slot is opened before the check, so that a refusal also keeps its place behind earlier
  // requests still waiting for the line.
  c.slots.emplace_back();
  checkRequest(frame, options_.readOnly, checked_);
  uint8_t code = checked_.exception;
  if (checked_.carry != Carry::refused && !queue_.push({c.id, slot, frame})) {
    code = serverBusy;
    ++counts_.busy;
  }
  // With code 0 the job is in the queue, and its slot stays open until answer() fills it.
  if (code == 0) return;
  stats_.request(frame.unit);
  stats_.exception(frame.unit, code);
  note("connection " + std::to_string(c.id) + " unit " + std::to_string(frame.unit) + " function " +
       std::to_string(frame.pdu[0]) + ": " + exceptionNote(code) +
       (code == serverBusy ? ", the queue is full" : ", not sent"));
  // Nothing went to the line: even a broadcast is told why.
  uint8_t bytes[mbapFrameMax];
  fill(c, slot, bytes, exceptionFrame(frame, code, bytes));
}

// The first slot's answer goes straight to the bytes to send, with those done behind it; a later
// one is kept in its slot until the answers before it have gone.
void Server::fill(Connection& c, uint64_t slot, const uint8_t* bytes, std::size_t length) {
  // An answer for a slot already sent or not yet opened is dropped. The order of the tests
  // matters: the subtraction is unsigned and would wrap for a smaller slot.
  if (slot < c.firstSlot || slot - c.firstSlot >= c.slots.size()) return;
  Connection::Slot& s = c.slots[slot - c.firstSlot];
  s.done = true;
  if (slot != c.firstSlot) {
    s.bytes.assign(bytes, bytes + length);
  } else {
    c.out.insert(c.out.end(), bytes, bytes + length);
    c.slots.pop_front();
    ++c.firstSlot;
  }
  // With slots 5 to 7 open and 6 done, filling 5 sends 5, then 6 here, and stops at 7. An answer
  // of length 0 adds no bytes but still frees its slot, so it does not block those behind it.
  while (!c.slots.empty() && c.slots.front().done) {
    const std::vector<uint8_t>& b = c.slots.front().bytes;
    c.out.insert(c.out.end(), b.begin(), b.end());
    c.slots.pop_front();
    ++c.firstSlot;
  }
  flush(c);
}

void Server::flush(Connection& c) {
  while (!c.out.empty() && !c.closing) {
    // Without MSG_NOSIGNAL, sending to a client that has gone could end the process with SIGPIPE.
    const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      closeConnection(c, std::strerror(errno));
      return;
    }
    c.out.erase(c.out.begin(), c.out.begin() + n);
  }
}

void Server::closeConnection(Connection& c, const std::string& why) {
  // A second call would close a descriptor number that may by then belong to another connection,
  // and would count the closing twice.
  if (c.closing) return;
  c.closing = true;
  queue_.dropConnection(c.id);
  close(c.fd);
  ++counts_.closed;
  --counts_.open;
  const std::size_t dropped = c.slots.size();
  note("connection " + std::to_string(c.id) + " from " + c.peer + " closed: " + why +
       (dropped > 0 ? " (" + std::to_string(dropped) + " requests unanswered)" : ""));
}

void Server::answer(uint64_t connection, uint64_t slot, const uint8_t* bytes, std::size_t length) {
  // If the client went away while its request was on the line, no open connection matches and the
  // answer is dropped. Ids come from a running counter, so it does not reach a later client.
  for (const auto& c : connections_)
    if (c->id == connection && !c->closing) fill(*c, slot, bytes, length);
}

unsigned Server::takeSignals() {
  unsigned asks = 0;
  signalfd_siginfo info{};
  while (read(signals_, &info, sizeof info) == sizeof info) {
    switch (info.ssi_signo) {
      case SIGUSR1:
        asks |= static_cast<unsigned>(Ask::statistics);
        break;
      case SIGHUP:
        asks |= static_cast<unsigned>(Ask::reopenLog);
        break;
      default:
        // Only the first stop signal is noted; later ones still return Ask::stop.
        if (!stopping_)
          note(std::string("stopping on ") + strsignal(static_cast<int>(info.ssi_signo)));
        stopping_ = true;
        queue_.stop();
        asks |= static_cast<unsigned>(Ask::stop);
        break;
    }
  }
  return asks;
}

void Server::closeIdle(int64_t nowMs) {
  if (options_.idleTimeoutS <= 0) return;
  // closeConnection() marks without erasing, so the loop over connections_ stays valid.
  for (const auto& c : connections_)
    if (!c->closing && c->slots.empty() && c->out.empty() &&
        nowMs - c->lastHeardMs >= int64_t{options_.idleTimeoutS} * 1000)
      closeConnection(*c, "idle for " + std::to_string(options_.idleTimeoutS) + " s");
}

void Server::finish() {
  // One limit for all connections together: a client that does not read can use up the whole
  // second, and those after it are then closed without a further try to send.
  const int64_t until = monotonicMs() + finishMs;
  for (const auto& c : connections_) {
    while (!c->closing && !c->out.empty() && monotonicMs() < until) {
      pollfd p{c->fd, POLLOUT, 0};
      // At least 1 ms, since the limit may pass between the loop's test and this line, and poll()
      // takes a negative time-out as a wait without end.
      poll(&p, 1, static_cast<int>(std::max<int64_t>(1, until - monotonicMs())));
      flush(*c);
    }
    closeConnection(*c, "the gateway stops");
  }
  connections_.clear();
}

}  // namespace gateway
