// The smallest Modbus ASCII master that does VORTEN's register-read cycle, as a floor to measure
// VORTEN against: write the request in one write, read to the reply's line feed, pause 2 ms on an
// absolute deadline with clock_nanosleep, again.
//
// Usage: cmaster [--reads N] [--count N] [--coils] [--pause-ms MS] [--slack-ns NS] DEVICE
//   --reads N     transactions (default 1000; 0 opens and closes the device only)
//   --count N     holding registers from register 1 in each read, 1 to 125 (default 1); a reply
//                 other than register 1's is checked for its header and length only
//   --coils       coils instead (function 1), 1 to 2000 of them
//   --pause-ms MS the pause after each reply (default 2)
//   --slack-ns NS the thread's timer slack (default 1, as VORTEN sets it; 0 keeps the kernel's)
//
// Prints "key value" lines: reads, failures, the median cycle and the pause's lateness as this
// program sees it on its own clock (the time clock_nanosleep returned past its deadline).
#include <fcntl.h>
#include <getopt.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// The slave simulator's answer to a read of holding register 1 of unit 1: 1234.
constexpr char expectedReply[] = ":01030204D224\r\n";

constexpr int64_t nsPerSecond = 1000000000;

int64_t nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * nsPerSecond + t.tv_nsec;
}

struct Options {
  long reads = 1000;
  long count = 1;
  long pauseMs = 2;
  bool coils = false;
  long slackNs = 1;
  const char* device = nullptr;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: cmaster [--reads N] [--count N] [--coils] [--pause-ms MS] [--slack-ns NS] "
               "DEVICE\n");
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
      {"reads", required_argument, nullptr, 'r'},    {"count", required_argument, nullptr, 'c'},
      {"pause-ms", required_argument, nullptr, 'p'}, {"coils", no_argument, nullptr, 'o'},
      {"slack-ns", required_argument, nullptr, 's'}, {nullptr, 0, nullptr, 0},
  };
  Options o;
  for (int c; (c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1;) {
    switch (c) {
      case 'r':
        o.reads = numberArg(optarg);
        break;
      case 'c':
        o.count = numberArg(optarg);
        break;
      case 'o':
        o.coils = true;
        break;
      case 'p':
        o.pauseMs = numberArg(optarg);
        break;
      case 's':
        o.slackNs = numberArg(optarg);
        break;
      default:
        usage();
    }
  }
  if (optind != argc - 1 || o.count < 1 || o.count > (o.coils ? 2000 : 125)) usage();
  o.device = argv[optind];
  return o;
}

// Raw and blocking. A pty carries bytes whatever the character size (it keeps CS8), so the line's
// format is not set here.
int openRaw(const char* device) {
  const int fd = open(device, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  termios t{};
  if (tcgetattr(fd, &t) != 0) return -1;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  if (tcsetattr(fd, TCSANOW, &t) != 0) return -1;
  tcflush(fd, TCIOFLUSH);
  return fd;
}

// The request for `count` holding registers (or coils) from the first of unit 1, and the start of
// its reply (address, function, byte count).
struct Frames {
  char request[32];
  char replyHead[16];
  std::size_t replyLength;
};

Frames framesFor(long count, bool coils) {
  Frames f{};
  const unsigned function = coils ? 0x01 : 0x03;
  const long bytes = coils ? (count + 7) / 8 : 2 * count;
  const unsigned lrc = (0x100 - ((0x01 + function + (count >> 8) + (count & 0xFF)) & 0xFF)) & 0xFF;
  std::snprintf(f.request, sizeof f.request, ":01%02X0000%04lX%02X\r\n", function, count, lrc);
  std::snprintf(f.replyHead, sizeof f.replyHead, ":01%02X%02lX", function, bytes);
  f.replyLength = 11 + 2 * static_cast<std::size_t>(bytes);
  return f;
}

bool replyFits(const Frames& f, long count, bool coils, const char* reply, std::size_t length) {
  if (count == 1 && !coils)
    return length == sizeof expectedReply - 1 && std::memcmp(reply, expectedReply, length) == 0;
  return length == f.replyLength && std::memcmp(reply, f.replyHead, std::strlen(f.replyHead)) == 0;
}

// One request and its reply up to the line feed; false on a failed write or read.
bool transact(int fd, const char* request, char* reply, std::size_t size, std::size_t& length) {
  const std::size_t requestLength = std::strlen(request);
  const auto sent = write(fd, request, requestLength);
  if (sent != static_cast<ssize_t>(requestLength)) return false;
  length = 0;
  while (length < size && std::memchr(reply, '\n', length) == nullptr) {
    const ssize_t n = read(fd, reply + length, size - length);
    if (n <= 0) return false;
    length += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// The pause, a function of its own so that a probe on its entry and return times it from the
// outside; returns how late the sleep ended, in ns, on this program's clock.
extern "C" __attribute__((noinline)) int64_t cmasterPause(long ms) {
  const int64_t deadline = nowNs() + ms * 1000000;
  const timespec until{static_cast<time_t>(deadline / nsPerSecond),
                       static_cast<long>(deadline % nsPerSecond)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
  return nowNs() - deadline;
}

namespace {

double medianUs(std::vector<int64_t> ns) {
  if (ns.empty()) return 0.0;
  std::sort(ns.begin(), ns.end());
  return static_cast<double>(ns[ns.size() / 2]) / 1e3;
}

double percentileUs(std::vector<int64_t> ns, int percent) {
  if (ns.empty()) return 0.0;
  std::sort(ns.begin(), ns.end());
  return static_cast<double>(ns[(ns.size() - 1) * static_cast<std::size_t>(percent) / 100]) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);
  if (o.slackNs > 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(o.slackNs), 0UL, 0UL, 0UL);
  const int fd = openRaw(o.device);
  if (fd < 0) {
    std::perror(o.device);
    return 1;
  }
  std::vector<int64_t> cycles;
  std::vector<int64_t> lateness;
  cycles.reserve(static_cast<std::size_t>(o.reads));
  lateness.reserve(static_cast<std::size_t>(o.reads));
  long failures = 0;
  char reply[600];
  const Frames frames = framesFor(o.count, o.coils);
  int64_t previous = nowNs();
  for (long i = 0; i < o.reads; ++i) {
    std::size_t length = 0;
    if (!transact(fd, frames.request, reply, sizeof reply, length)) {
      std::perror("transaction");
      return 1;
    }
    if (!replyFits(frames, o.count, o.coils, reply, length)) ++failures;
    lateness.push_back(cmasterPause(o.pauseMs));
    const int64_t now = nowNs();
    if (i > 0) cycles.push_back(now - previous);
    previous = now;
  }
  close(fd);
  std::printf("reads %ld\nfailures %ld\n", o.reads, failures);
  std::printf("cycle_median_us %.3f\n", medianUs(cycles));
  std::printf("late_median_us %.3f\nlate_p90_us %.3f\n", medianUs(lateness),
              percentileUs(lateness, 90));
  return failures == 0 ? 0 : 3;
}
