/*
 * Turns a host and port into socket addresses and starts non-blocking connects to them. Numeric
 * hosts are converted in the caller's thread; a name goes to a detached thread that leaves its
 * result in a shared NameLookup and then writes a byte to a pipe, so the starter can poll wakeFd()
 * and call take(). startConnect may return with the connect still under way; the caller then waits
 * for the socket to become writable and reads the outcome with socketError.
 */
#include "platform/host/lines/net/netsocket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/host/process/exitpath.h"

namespace platform {

namespace {

// Keep-alive: a server that vanished without a word is noticed within about 25 s of silence, and
// unacknowledged output gives up after 20 s.
constexpr int keepIdleS = 10;
constexpr int keepIntervalS = 5;
constexpr int keepCount = 3;
// In milliseconds, unlike the keep-alive times above, which are in seconds.
constexpr int userTimeoutMs = 20000;

std::vector<SocketAddress> collect(const addrinfo* list) {
  std::vector<SocketAddress> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    // An address too large for the storage is skipped, so the copy below cannot overrun it.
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
  // Without a socket type getaddrinfo would list an address once for each type.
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

void setOption(int fd, int level, int name, int value) {
  // The result is not looked at: a refused option does not stop the connect.
  setsockopt(fd, level, name, &value, sizeof value);
}

void tuneSocket(int fd) {
  setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, keepIdleS);
  setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, keepIntervalS);
  setOption(fd, IPPROTO_TCP, TCP_KEEPCNT, keepCount);
  setOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, userTimeoutMs);
}

}  // namespace

int lookUpNumeric(const std::string& host, uint16_t port, std::vector<SocketAddress>& found) {
  return lookUp(host, std::to_string(port), AI_NUMERICHOST, found);
}

bool reservedInvalid(std::string_view host) {
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A fully qualified name may end in a dot: "Host.INVALID." is compared as "host.invalid" and
  // matches, while "notinvalid" does not, for want of the dot before the last label.
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  constexpr std::string_view tld = "invalid";
  return lower == tld || (lower.size() > tld.size() && lower.ends_with(tld) &&
                          lower[lower.size() - tld.size() - 1] == '.');
}

std::string resolveFailure(const std::string& host, const std::string& why) {
  return "cannot resolve " + host + ": " + why;
}

std::shared_ptr<NameLookup> NameLookup::start(const std::string& host, uint16_t port,
                                              std::string& error) {
  auto lookup = std::make_shared<NameLookup>();
  if (pipe2(lookup->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  // The lookup thread takes no signal: they are the main line's.
  const sigset_t previous = blockAllButFaultSignals();
  try {
    std::thread(run, lookup, host, std::to_string(port)).detach();
  } catch (const std::system_error& e) {
    error = e.what();
    lookup.reset();
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return lookup;
}

NameLookup::~NameLookup() {
  // Runs when the last of starter and thread lets go, so the pipe is still open when the thread
  // writes to it.
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void NameLookup::run(std::shared_ptr<NameLookup> self, std::string host, std::string port) {
  std::vector<SocketAddress> found;
  // Done without the mutex, so take() never waits for the name server.
  const int error = lookUp(host, port, 0, found);
  {
    std::lock_guard<std::mutex> hold(self->mutex_);
    self->done_ = true;
    self->error_ = error;
    self->addresses_ = std::move(found);
  }
  const char byte = 1;
  // Written after the result is stored, so a starter woken by it finds done_ set.
  [[maybe_unused]] const ssize_t n = ::write(self->wake_[1], &byte, 1);
}

bool NameLookup::take(int& error, std::vector<SocketAddress>& addresses) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!done_) return false;
  // Success with an empty list becomes an error, so callers given 0 have an address to try. The
  // list is moved out below, so a result is taken once.
  error = error_ == 0 && addresses_.empty() ? EAI_NONAME : error_;
  addresses = std::move(addresses_);
  return true;
}

ConnectStart startConnect(const SocketAddress& address, int& fd, int& error) {
  fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return ConnectStart::failed;
  }
  tuneSocket(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
    return ConnectStart::made;
  }
  // The usual outcome for a non-blocking connect; the caller now owns the open socket.
  if (errno == EINPROGRESS) return ConnectStart::underWay;
  // Saved before close, which may change errno.
  error = errno;
  ::close(fd);
  fd = -1;
  return ConnectStart::failed;
}

int socketError(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  // Reading SO_ERROR also clears it, so the outcome of a connect can be asked for only once.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

}  // namespace platform
