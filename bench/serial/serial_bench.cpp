// Serial path benchmark, printed as numbers against a peer measured in the same run.
//
// 1. Receive latency: a byte written into the master end of a pty until it waits in com's
//    receive ring (the main line polls InStat in a tight loop), against the bare pty: the same
//    write until a blocking read of the slave end returns it.
// 2. Idle cost: CPU time of the whole process while the main line waits 1 s in halt() loops with
//    nothing arriving.
// 3. A burst: two longest frames (1,026 characters) written into the master at once until all
//    wait in com's receive ring, the main line halting meanwhile as a reply wait does. (Beyond
//    such a burst a receiver takes no more than a 115200-baud line carries: each round first
//    waits for the line time of the burst before, as a flood would be paced.)
// 4. The 2 ms pause: how late delay(2) returns after its deadline, and its CPU.
// 5. Wire calls: how often the UARTs ask their wires (receive, modem inputs, transmitter) while a
//    15-character reply comes in, all four ports counted.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/board/hostrunner.h"
#include "platform/host/lines/tty/ttyline.h"
#include "platform/pc/bios.h"
#include "platform/platform.h"
#include "serial/comport.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int samples = 2000;
constexpr double medianTargetUs = 100.0;
constexpr double idleTargetMs = 10.0;

struct Pty {
  int master = -1;
  const char* slave = nullptr;
  bool open() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    slave = ptsname(master);
    return slave != nullptr;
  }
  ~Pty() {
    if (master >= 0) close(master);
  }
};

struct Stats {
  double medianUs;
  double p99Us;
};

Stats summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

double elapsedUs(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

// The bare pty: write the master, read the slave (raw, blocking).
Stats barePtyRoundTrip() {
  Pty pty;
  if (!pty.open()) fail("posix_openpt");
  const int slave = ::open(pty.slave, O_RDWR | O_NOCTTY);
  if (slave < 0) fail("open slave");
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);

  std::vector<double> us;
  us.reserve(samples);
  for (int i = 0; i < samples; ++i) {
    const char byte = static_cast<char>('A' + i % 26);
    char got = 0;
    const auto start = Clock::now();
    if (write(pty.master, &byte, 1) != 1) fail("write master");
    if (read(slave, &got, 1) != 1) fail("read slave");
    us.push_back(elapsedUs(start, Clock::now()));
  }
  close(slave);
  return summarise(us);
}

double processCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct ComResults {
  Stats latency;
  double idleCpuMs;
  int lost;
  Stats burstUs;
  Stats pauseLateUs;
  double pauseCpuUs;
  double wireCallsPerReply;
};

// A line that counts the UART's calls on its wire and passes them on.
class CountingLine final : public platform::Line {
 public:
  explicit CountingLine(std::unique_ptr<platform::Line> inner) : inner_(std::move(inner)) {}
  void activate() override { inner_->activate(); }
  void setParams(const platform::LineParams& p) override { inner_->setParams(p); }
  bool send(uint8_t byte) override { return inner_->send(byte); }
  bool txBusy() const override { return counted(inner_->txBusy()); }
  void setModem(bool dtr, bool rts) override { inner_->setModem(dtr, rts); }
  platform::ModemInputs modemInputs() const override { return counted(inner_->modemInputs()); }
  int receive() override { return counted(inner_->receive()); }
  void dropReceived() override { inner_->dropReceived(); }
  int fd() const override { return inner_->fd(); }
  short events() const override { return inner_->events(); }
  void service(short revents) override { inner_->service(revents); }
  int64_t serviceIntervalNs() const override { return inner_->serviceIntervalNs(); }
  void flush() override { inner_->flush(); }
  void release() override { inner_->release(); }

  static std::atomic<long> calls;

 private:
  template <typename T>
  static T counted(T value) {
    calls.fetch_add(1, std::memory_order_relaxed);
    return value;
  }
  std::unique_ptr<platform::Line> inner_;
};
std::atomic<long> CountingLine::calls{0};

constexpr int burstSize = 1026;
constexpr auto burstLineTime = std::chrono::milliseconds(100);  // 1,026 characters at 115200 8N1
constexpr int burstRounds = 20;
constexpr double burstTargetUs = 1000.0;
constexpr int pauses = 500;
// The design asks for a 2 ms pause, not for microsecond precision: a plain sleep ends about
// 50 us late on a loaded host, and a spin that ended within 1 us cost 25 us of CPU a pause.
constexpr double pauseTargetUs = 20.0;

// com on COM1 of an emulated PC whose wire is the slave end of a fresh pty.
ComResults throughCom() {
  Pty pty;
  if (!pty.open()) fail("posix_openpt");
  platform::Lines lines;
  lines[COM1] =
      std::make_unique<CountingLine>(std::make_unique<platform::TtyLine>("COM1", pty.slave));
  for (int com = COM1 + 1; com < platform::comPorts; ++com) {
    lines[com] = std::make_unique<CountingLine>(std::make_unique<platform::NullLine>());
  }
  auto machine = std::make_unique<platform::HostRunner>(std::move(lines));
  platform::installBios(machine->machine());
  platform::installRunner(machine.get());
  static comPort com;
  com.Init(COM1, _8BIT, _115200);
  com.ModemControlOn(1);
  com.ModemControlOn(2);

  ComResults results{};
  std::vector<double> us;
  us.reserve(samples);
  for (int i = 0; i < samples; ++i) {
    const char byte = static_cast<char>('A' + i % 26);
    const auto start = Clock::now();
    if (write(pty.master, &byte, 1) != 1) fail("write master");
    const auto deadline = start + std::chrono::seconds(1);
    while (com.InStat() == 0 && Clock::now() < deadline) {
    }
    const auto arrived = Clock::now();
    if (com.Recv() != static_cast<uint8_t>(byte)) ++results.lost;
    us.push_back(elapsedUs(start, arrived));
  }
  results.latency = summarise(us);

  const double cpuBefore = processCpuMs();
  const auto end = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < end) platform::halt();
  results.idleCpuMs = processCpuMs() - cpuBefore;

  std::vector<double> burst;
  const std::vector<char> bytes(burstSize, 'b');
  for (int round = 0; round < burstRounds; ++round) {
    std::this_thread::sleep_for(burstLineTime);
    const auto start = Clock::now();
    if (write(pty.master, bytes.data(), bytes.size()) != burstSize) fail("write burst");
    const auto deadline = start + std::chrono::seconds(2);
    while (com.InStat() < burstSize && Clock::now() < deadline) platform::halt();
    burst.push_back(elapsedUs(start, Clock::now()));
    while (com.InStat() != 0) com.Recv();
  }
  results.burstUs = summarise(burst);

  std::vector<double> late;
  const double pauseCpuBefore = processCpuMs();
  for (int i = 0; i < pauses; ++i) {
    const auto start = Clock::now();
    platform::delay(2);
    late.push_back(elapsedUs(start, Clock::now()) - 2000.0);
  }
  results.pauseCpuUs = (processCpuMs() - pauseCpuBefore) * 1000.0 / pauses;
  results.pauseLateUs = summarise(late);

  const std::string reply = ":01030204D224\r\n";
  constexpr int replies = 50;
  long calls = 0;
  for (int i = 0; i < replies; ++i) {
    while (com.InStat() != 0) com.Recv();
    platform::delay(2);
    const long before = CountingLine::calls.load();
    if (write(pty.master, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) {
      fail("write reply");
    }
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (com.InStat() < static_cast<int>(reply.size()) && Clock::now() < deadline) {
      platform::halt();
    }
    calls += CountingLine::calls.load() - before;
  }
  results.wireCallsPerReply = static_cast<double>(calls) / replies;

  com.Disable();
  platform::installRunner(nullptr);
  machine.reset();
  return results;
}

}  // namespace

int main() {
  const Stats bare = barePtyRoundTrip();
  const ComResults com = throughCom();

  std::printf("receive latency over %d bytes (us)      median     p99\n", samples);
  std::printf("  bare pty (write master, read slave) %8.1f %7.1f\n", bare.medianUs, bare.p99Us);
  std::printf("  pty into com's receive ring         %8.1f %7.1f\n", com.latency.medianUs,
              com.latency.p99Us);
  std::printf("  ratio com / bare                    %8.2f %7.2f\n",
              com.latency.medianUs / bare.medianUs, com.latency.p99Us / bare.p99Us);
  std::printf("  bytes lost or wrong: %d\n", com.lost);
  std::printf("  median target < %.0f us: %s\n", medianTargetUs,
              com.latency.medianUs < medianTargetUs ? "met" : "MISSED");
  std::printf("idle wait of 1 s in halt(): %.2f ms CPU (target < %.0f ms): %s\n", com.idleCpuMs,
              idleTargetMs, com.idleCpuMs < idleTargetMs ? "met" : "MISSED");
  std::printf(
      "burst of %d characters into the ring, %d rounds (us): median %.1f, p99 %.1f"
      " (target < %.0f us): %s\n",
      burstSize, burstRounds, com.burstUs.medianUs, com.burstUs.p99Us, burstTargetUs,
      com.burstUs.p99Us < burstTargetUs ? "met" : "MISSED");
  std::printf(
      "delay(2) late by (us): median %.1f, p99 %.1f (target < %.0f us): %s;"
      " CPU %.1f us per pause\n",
      com.pauseLateUs.medianUs, com.pauseLateUs.p99Us, pauseTargetUs,
      com.pauseLateUs.medianUs < pauseTargetUs ? "met" : "MISSED", com.pauseCpuUs);
  std::printf("wire calls of the UARTs while a 15-character reply comes in: %.1f\n",
              com.wireCallsPerReply);
  return 0;
}
