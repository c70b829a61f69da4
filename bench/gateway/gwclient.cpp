// Modbus/TCP clients asking back to back, one request in flight each: read holding register 1 of
// unit 1 (wire address 0), which the slave simulator answers with 1234, checked byte for byte
// with the transaction id.
//
// Usage: gwclient [--clients N] [--requests N] [--warmup N] PORT
//   --clients N   connections, each in a thread of its own (default 1)
//   --requests N  timed requests per connection (default 1000)
//   --warmup N    untimed requests per connection first (default 20)
// Connects (retrying for up to 10 s while the gateway starts), does the warm-up, prints "ready"
// and waits for a line on stdin; then the timed requests, and "key value" lines: requests,
// failures, wall_s (first request to last answer, every connection) and the median and p90 of a
// request's cycle on this program's clock. An answer other than the one expected counts as a
// failure; a connection closed, or silent for 5 s, ends the run with status 3.
#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace {

int64_t nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

constexpr time_t answerTimeoutS = 5;  // past it, the connection counts as broken

struct Options {
  long clients = 1;
  long requests = 1000;
  long warmup = 20;
  int port = 0;
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: gwclient [--clients N] [--requests N] [--warmup N] PORT\n");
  std::exit(2);
}

long numberArg(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0) usage();
  return value;
}

Options parseOptions(int argc, char** argv) {
  static const option longOptions[] = {
      {"clients", required_argument, nullptr, 'c'},
      {"requests", required_argument, nullptr, 'r'},
      {"warmup", required_argument, nullptr, 'w'},
      {nullptr, 0, nullptr, 0},
  };
  Options o;
  for (int c; (c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1;) {
    if (c != 'c' && c != 'r' && c != 'w') usage();
    long& field = c == 'c' ? o.clients : c == 'r' ? o.requests : o.warmup;
    field = numberArg(optarg);
  }
  if (optind != argc - 1 || o.clients < 1) usage();
  o.port = static_cast<int>(numberArg(argv[optind]));
  return o;
}

int connectTo(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const timeval patience{answerTimeoutS, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      return fd;
    }
    close(fd);
    usleep(10000);
  }
  return -1;
}

bool readAll(int fd, uint8_t* to, std::size_t length) {
  for (std::size_t at = 0; at < length;) {
    const ssize_t n = recv(fd, to + at, length - at, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

enum class Asked : uint8_t { answered, wrong, broken };

// One request and its answer, taken whole by its MBAP length: the 11 bytes expected, with this
// transaction id, or another answer (an exception, say), which is wrong.
Asked ask(int fd, uint16_t transaction) {
  const uint8_t hi = static_cast<uint8_t>(transaction >> 8);
  const uint8_t lo = static_cast<uint8_t>(transaction & 0xFF);
  const uint8_t request[] = {hi, lo, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
  const uint8_t expected[] = {hi, lo, 0, 0, 0, 5, 1, 3, 2, 0x04, 0xD2};
  if (send(fd, request, sizeof request, MSG_NOSIGNAL) != sizeof request) return Asked::broken;
  uint8_t answer[6 + 255];
  if (!readAll(fd, answer, 6)) return Asked::broken;
  const std::size_t length = static_cast<std::size_t>(answer[4] << 8 | answer[5]);
  if (length < 1 || length > 255 || !readAll(fd, answer + 6, length)) return Asked::broken;
  const bool fits = 6 + length == sizeof expected && std::memcmp(answer, expected, 6 + length) == 0;
  return fits ? Asked::answered : Asked::wrong;
}

struct Client {
  int fd = -1;
  uint16_t transaction = 0;
  long failures = 0;
  std::vector<int64_t> cycles;
  int64_t endNs = 0;
};

// false when the connection failed or gave no answer for a while (an answer that does not fit
// only counts as a failure).
bool run(Client& c, long requests, bool timed) {
  for (long i = 0; i < requests; ++i) {
    const int64_t started = nowNs();
    const Asked asked = ask(c.fd, ++c.transaction);
    if (asked == Asked::broken) return false;
    if (asked == Asked::wrong) ++c.failures;
    if (timed) c.cycles.push_back(nowNs() - started);
  }
  c.endNs = nowNs();
  return true;
}

double percentileUs(std::vector<int64_t>& ns, std::size_t percent) {
  if (ns.empty()) return 0.0;
  std::sort(ns.begin(), ns.end());
  return static_cast<double>(ns[(ns.size() - 1) * percent / 100]) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);
  std::vector<Client> clients(static_cast<std::size_t>(o.clients));
  for (Client& c : clients) {
    c.fd = connectTo(o.port);
    if (c.fd < 0 || !run(c, o.warmup, false) || c.failures > 0) {
      std::fprintf(stderr, "gwclient: no answers, or wrong ones, from port %d\n", o.port);
      return 1;
    }
    c.cycles.reserve(static_cast<std::size_t>(o.requests));
  }
  std::puts("ready");
  std::fflush(stdout);
  char go[16];
  if (std::fgets(go, sizeof go, stdin) == nullptr) return 1;

  std::atomic<bool> broken{false};
  const int64_t started = nowNs();
  std::vector<std::thread> threads;
  for (Client& c : clients)
    threads.emplace_back([&c, &o, &broken] {
      if (!run(c, o.requests, true)) broken = true;
    });
  for (std::thread& t : threads) t.join();
  int64_t ended = started;
  long failures = 0;
  std::vector<int64_t> cycles;
  for (Client& c : clients) {
    ended = std::max(ended, c.endNs);
    failures += c.failures;
    cycles.insert(cycles.end(), c.cycles.begin(), c.cycles.end());
    close(c.fd);
  }
  std::printf("requests %zu\nfailures %ld\nwall_s %.6f\n", cycles.size(), failures,
              static_cast<double>(ended - started) / 1e9);
  std::printf("cycle_median_us %.3f\n", percentileUs(cycles, 50));
  std::printf("cycle_p90_us %.3f\n", percentileUs(cycles, 90));
  return broken ? 3 : 0;
}
