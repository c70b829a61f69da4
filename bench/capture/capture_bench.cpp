// The capture's cost per frame: CPU time of the reporting thread over rounds of request/reply
// pairs, written to /dev/null and to a file on tmpfs (/dev/shm), beside a bare write(2) of a block
// of the same size to the same place, so the system call's share shows. Then the monitor
// decoder's CPU per frame over the same traffic. Ranges are min / median / max over the rounds.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "app/monitor/monitor.h"
#include "platform/host/capture/pcapngwriter.h"

namespace {

using platform::capture::Direction;
using platform::capture::PcapngWriter;
using platform::capture::WireFrame;

constexpr double targetUs = 5.0;

int64_t threadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

std::string asciiFrame(const std::vector<uint8_t>& binary) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out(1, ':');
  uint8_t lrc = 0;
  for (const uint8_t b : binary) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
    lrc = static_cast<uint8_t>(lrc - b);
  }
  out.push_back(digits[lrc >> 4]);
  out.push_back(digits[lrc & 0xF]);
  out.append("\r\n");
  return out;
}

// A read of 10 holding registers and its reply.
const std::string request = asciiFrame({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A});
const std::string reply = [] {
  std::vector<uint8_t> binary = {0x01, 0x03, 20};
  for (uint8_t i = 0; i < 20; ++i) binary.push_back(i);
  return asciiFrame(binary);
}();

std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

struct Range {
  double min, median, max;
};

Range rangeOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

void print(const char* what, const Range& r, bool targeted) {
  std::printf(
      "  %-40s %7.3f / %7.3f / %7.3f us per frame%s\n", what, r.min, r.median, r.max,
      targeted ? (r.median <= targetUs ? "  (target <= 5 us: met)" : "  (target <= 5 us: MISSED)")
               : "");
}

// CPU per frame of the capture to `path`.
double captureRound(const char* path, int pairs) {
  bool dropped = false;
  PcapngWriter writer(path, [&dropped](std::string_view text) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    dropped = true;
  });
  int64_t wire = 1'766'668'800'000'000'000;
  const int64_t start = threadCpuNs();
  for (int i = 0; i < pairs; ++i) {
    writer.frame({Direction::sent, "COM1", bytesOf(request), wire, wire + 1'000'000, {}});
    writer.frame(
        {Direction::received, "COM1", bytesOf(reply), wire + 5'000'000, wire + 9'000'000, {}});
    wire += 10'000'000;
  }
  const int64_t spent = threadCpuNs() - start;
  if (dropped) std::exit(1);
  return static_cast<double>(spent) / 1e3 / (2.0 * pairs);
}

// CPU per write(2) of a block the size of a captured reply, to `path`.
double bareWriteRound(const char* path, int pairs) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) std::exit(1);
  const std::vector<uint8_t> block(120, 0x55);
  const int64_t start = threadCpuNs();
  for (int i = 0; i < 2 * pairs; ++i) {
    if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::exit(1);
  }
  const int64_t spent = threadCpuNs() - start;
  close(fd);
  return static_cast<double>(spent) / 1e3 / (2.0 * pairs);
}

double monitorRound(int pairs) {
  uint64_t frames = 0;
  monitor::Decoder decoder([&frames](const monitor::Record& r) {
    frames += r.kind == monitor::RecordKind::frame ? 1 : 0;
  });
  int64_t now = 0;
  const int64_t start = threadCpuNs();
  for (int i = 0; i < pairs; ++i) {
    for (const char c : request) decoder.feed(static_cast<uint8_t>(c), now += 86'805);
    now += 1'000'000;
    for (const char c : reply) decoder.feed(static_cast<uint8_t>(c), now += 86'805);
  }
  const int64_t spent = threadCpuNs() - start;
  if (frames != 2u * static_cast<uint64_t>(pairs)) std::exit(1);
  return static_cast<double>(spent) / 1e3 / (2.0 * pairs);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const int pairs = argc > 2 ? std::atoi(argv[2]) : 20'000;
  if (rounds < 1 || pairs < 1) {
    std::fprintf(stderr, "usage: capture_bench [rounds] [pairs]\n");
    return 2;
  }
  const std::string tmpfs = "/dev/shm/vorten-capture-bench-" + std::to_string(getpid());
  const std::string tmpfsBare = tmpfs + ".bare";
  std::vector<double> toNull, toTmpfs, bareNull, bareTmpfs, decoder;
  for (int round = 0; round < rounds; ++round) {  // interleaved, so drift hits all alike
    toNull.push_back(captureRound("/dev/null", pairs));
    bareNull.push_back(bareWriteRound("/dev/null", pairs));
    toTmpfs.push_back(captureRound(tmpfs.c_str(), pairs));
    bareTmpfs.push_back(bareWriteRound(tmpfsBare.c_str(), pairs));
    decoder.push_back(monitorRound(pairs));
    unlink(tmpfs.c_str());
    unlink(tmpfsBare.c_str());
  }
  std::printf("capture: %d rounds of %d request/reply pairs (min / median / max)\n", rounds, pairs);
  print("capture to /dev/null", rangeOf(toNull), true);
  print("  bare write(2) to /dev/null", rangeOf(bareNull), false);
  print("capture to a tmpfs file", rangeOf(toTmpfs), true);
  print("  bare write(2) to a tmpfs file", rangeOf(bareTmpfs), false);
  print("monitor decoder, 115200-baud traffic", rangeOf(decoder), false);
  return 0;
}
