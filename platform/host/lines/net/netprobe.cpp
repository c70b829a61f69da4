/*
 * Tells in a few words whether a network line's server can be reached, blocking the caller
 * meanwhile. probeNetLine goes in stages: resolve fills the address list, connectAny returns a
 * connected socket, and for rfc2217 askComPort offers the COM port option on it and reads for the
 * reply. The stages work to one absolute deadline, which only the last may stretch, and wait in
 * waitFor. An empty string means success from resolve but a time-out from connectAny.
 */
#include "platform/host/lines/net/netprobe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/host/lines/net/netsocket.h"
#include "platform/host/lines/net/telnet.h"
#include "platform/run/clock.h"

namespace platform {

namespace {

// Waits for `events` on `fd` until `deadline`; false when the time ran out.
bool waitFor(int fd, short events, int64_t deadline) {
  // The time left is worked out anew on each pass, so interrupting signals do not lengthen the
  // wait. An error or hang-up on the descriptor also gives true, so callers must then ask the
  // socket itself.
  for (;;) {
    const int64_t left = deadline - hostMonotonicNs();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    // Rounded up: 0.4 ms left waits 1 ms, where 0 would make poll return at once and the loop
    // spin.
    const int n = poll(&p, 1, static_cast<int>((left + 999'999) / 1'000'000));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

std::string within(int64_t boundNs) {
  const int64_t ms = boundNs / 1'000'000;
  // 2,000,000,000 ns reads "2 s", 1,500,000,000 ns "1500 ms".
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The addresses of the host, or why there are none.
std::string resolve(const LineAddress& address, int64_t deadline,
                    std::vector<SocketAddress>& found) {
  int error = lookUpNumeric(address.host, address.port, found);
  if (error == EAI_NONAME && !reservedInvalid(address.host)) {
    std::string why;
    const std::shared_ptr<NameLookup> lookup = NameLookup::start(address.host, address.port, why);
    if (!lookup) return resolveFailure(address.host, why);
    // After a time-out the lookup is just let go; its thread holds its own share of it.
    if (!waitFor(lookup->wakeFd(), POLLIN, deadline) || !lookup->take(error, found)) {
      return resolveFailure(address.host, "no answer from the name service");
    }
  }
  return error == 0 ? std::string() : resolveFailure(address.host, gai_strerror(error));
}

// A connected socket (-1 when none could be had, with the reason in `why`).
int connectAny(const std::vector<SocketAddress>& addresses, int64_t deadline, std::string& why) {
  int error = 0;
  for (const SocketAddress& a : addresses) {
    int fd = -1;
    switch (startConnect(a, fd, error)) {
      case ConnectStart::made:
        return fd;
      case ConnectStart::underWay:
        if (waitFor(fd, POLLOUT, deadline)) {
          // Writable means only that the connect has ended; the pending error tells whether it
          // succeeded.
          error = socketError(fd);
          if (error == 0) return fd;
        } else {
          error = ETIMEDOUT;
        }
        ::close(fd);
        break;
      case ConnectStart::failed:
        break;
    }
    if (error == ETIMEDOUT) break;  // the time is up for every address
  }
  why = error == ETIMEDOUT ? std::string() : std::strerror(error);
  return -1;
}

// Listens for the server's word on COM-PORT-OPTION.
class ComPortAnswer final : public telnet::Receiver {
 public:
  enum class Word : uint8_t { none, takes, refuses };
  Word word = Word::none;

 private:
  void negotiation(uint8_t verb, uint8_t option) override {
    // The first answer stands; later ones for the option are ignored.
    if (option != telnet::optionComPort || word != Word::none) return;
    if (verb == telnet::DO) word = Word::takes;
    if (verb == telnet::DONT) word = Word::refuses;
  }
  void subnegotiation(uint8_t, std::span<const uint8_t>) override {}
  void command(uint8_t) override {}
  void dropped(telnet::Dropped) override {}
};

std::string askComPort(int fd, int64_t deadline) {
  telnet::Bytes will;
  telnet::appendNegotiation(will, telnet::WILL, telnet::optionComPort);
  // With MSG_NOSIGNAL a connection already closed by the server gives EPIPE here instead of a
  // SIGPIPE that could end the process.
  if (::send(fd, will.data(), will.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(will.size())) {
    return std::string("listening; ") + std::strerror(errno);
  }
  telnet::Parser parser;
  ComPortAnswer answer;
  telnet::Bytes data;
  // A server that says much else is read a bounded amount, within the bound.
  for (std::size_t read = 0; answer.word == ComPortAnswer::Word::none && read < 16384;) {
    if (!waitFor(fd, POLLIN, deadline)) break;
    uint8_t buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return "listening; closed the connection";
    if (n < 0) {
      // Nothing to read after all: back to waitFor, still under the deadline.
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::string("listening; ") + std::strerror(errno);
    }
    read += static_cast<std::size_t>(n);
    parser.feed({buf, static_cast<std::size_t>(n)}, data, answer);
    data.clear();
  }
  switch (answer.word) {
    case ComPortAnswer::Word::takes:
      return "listening; takes the COM port option";
    case ComPortAnswer::Word::refuses:
      return "listening; does not take the COM port option";
    case ComPortAnswer::Word::none:
      break;
  }
  return "listening; did not answer the COM port option";
}

}  // namespace

std::string probeNetLine(const LineAddress& address, int64_t boundNs) {
  if (!address.ok()) return "bad address: " + address.error;
  const int64_t deadline = hostMonotonicNs() + boundNs;
  std::vector<SocketAddress> addresses;
  if (std::string why = resolve(address, deadline, addresses); !why.empty()) return why;
  std::string why;
  const int fd = connectAny(addresses, deadline, why);
  if (fd < 0) return why.empty() ? "no answer within " + within(boundNs) : why;
  // The answer gets at least half the bound, however long the connect took: with a bound of 1 s
  // and a connection made at 0.9 s, the wait ends at 1.4 s.
  const std::string said = address.scheme == LineScheme::rfc2217
                               ? askComPort(fd, std::max(deadline, hostMonotonicNs() + boundNs / 2))
                               : "listening";
  ::close(fd);
  return said;
}

}  // namespace platform
