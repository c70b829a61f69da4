// The socket work every network line does, and `vorten --list` with it: looking an address up
// (a numeric one at once, a name on a thread of its own, since getaddrinfo may wait on a name
// server for many seconds), and a non-blocking connect to each address in turn.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// One address of a host, as the socket calls take it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The addresses of a numeric host, at once: 0, or EAI_NONAME for a name to be looked up (or the
// getaddrinfo error).
int lookUpNumeric(const std::string& host, uint16_t port, std::vector<SocketAddress>& found);

// Names under .invalid never exist (RFC 6761): no name server is asked.
bool reservedInvalid(std::string_view host);

// "cannot resolve HOST: why".
std::string resolveFailure(const std::string& host, const std::string& why);

// A name lookup on a thread of its own. The thread and its starter share this; the starter may
// give up on it (a time-out, a release) and the thread ends on its own, whenever getaddrinfo
// returns. wakeFd() becomes readable when it is done.
class NameLookup {
 public:
  // A lookup under way; null with `error` set when no thread could be started.
  static std::shared_ptr<NameLookup> start(const std::string& host, uint16_t port,
                                           std::string& error);
  ~NameLookup();
  int wakeFd() const { return wake_[0]; }
  // Once done: true, with the getaddrinfo result (EAI_NONAME for a name without addresses).
  bool take(int& error, std::vector<SocketAddress>& addresses);

 private:
  static void run(std::shared_ptr<NameLookup> self, std::string host, std::string port);
  std::mutex mutex_;
  bool done_ = false;
  int error_ = 0;
  std::vector<SocketAddress> addresses_;
  int wake_[2] = {-1, -1};
};

enum class ConnectStart : uint8_t { made, underWay, failed };

// A non-blocking, tuned socket connecting to `address` (TCP_NODELAY, keep-alive with short
// times); `fd` is -1 and `error` set when it failed at once.
ConnectStart startConnect(const SocketAddress& address, int& fd, int& error);

// The pending error of a socket (that of a connect once it is writable).
int socketError(int fd);

}  // namespace platform
