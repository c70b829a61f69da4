// The emulated PC with its device thread, as the program runs it: interrupts arrive on their own
// while the test plays the main line.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/board/hostrunner.h"
#include "platform/host/process/exitpath.h"
#include "platform/pc/bios.h"
#include "platform/platform.h"
#include "platform/run/clock.h"
#include "platform/testing/memline.h"
#include "tests/support/pty.h"
#include "tests/support/testbus.h"
#include "tests/support/uart_service.h"

namespace {

using namespace std::chrono_literals;
using machinetest::picMask;
using machinetest::programUart;
using machinetest::serveUart;
using machinetest::serviceLog;
using platform::HostRunner;
using platform::MemLine;
using testbus::memLines;
using SteadyClock = std::chrono::steady_clock;

constexpr uint16_t com1 = 0x3F8;

// The task ids of this process's device threads.
std::vector<std::string> deviceThreads() {
  std::vector<std::string> ids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == "VORTEN devices") ids.push_back(entry->d_name);
    }
    closedir(dir);
  }
  return ids;
}

uint64_t blockedSignals(const std::string& task) {
  std::ifstream status("/proc/self/task/" + task + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

class ThreadedMachine : public ::testing::Test {
 protected:
  ThreadedMachine() : machine_(std::make_unique<HostRunner>(memLines())) {
    // The BIOS ends each IRQ0 at the 8259; with no tick service an IRQ0 would stay in service,
    // holding off every UART interrupt from the first tick on.
    platform::installBios(machine_->machine());
    platform::installRunner(machine_.get());
    serviceLog().reset();
  }
  ~ThreadedMachine() override {
    platform::installRunner(nullptr);
    machine_.reset();
  }

  HostRunner& m() { return *machine_; }
  MemLine& wire(int com = 0) { return *static_cast<MemLine*>(m().line(com)); }

  // The main line idles on halt until the handler has taken `text`.
  bool waitForText(const std::string& text, std::chrono::milliseconds limit = 2000ms) {
    const auto deadline = SteadyClock::now() + limit;
    while (serviceLog().text() != text && SteadyClock::now() < deadline) platform::halt();
    return serviceLog().text() == text;
  }

  std::unique_ptr<HostRunner> machine_;
};

TEST_F(ThreadedMachine,
       device_thread_starts_at_first_use_blocks_all_but_fault_signals_and_stops_at_shutdown) {
  ASSERT_TRUE(deviceThreads().empty());
  HostRunner idle(memLines());
  EXPECT_TRUE(deviceThreads().empty()) << "making a machine starts no thread";

  (void)idle.in(com1 + 5);
  const std::vector<std::string> running = deviceThreads();
  ASSERT_EQ(running.size(), 1u);
  const std::string device = running.front();
#if defined(__SANITIZE_THREAD__)
  constexpr bool faultsOpen = false;  // the thread sanitizer's own rule (exitpath.cpp)
#else
  constexpr bool faultsOpen = true;
#endif
  // A new thread starts with every signal blocked and takes its creator's mask a moment later.
  const uint64_t segv = 1ull << (SIGSEGV - 1);
  uint64_t blocked = blockedSignals(device);
  for (const auto deadline = SteadyClock::now() + 2s;
       faultsOpen && (blocked & segv) != 0 && SteadyClock::now() < deadline;
       blocked = blockedSignals(device)) {
    std::this_thread::sleep_for(1ms);
  }
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGPIPE}) {
    EXPECT_NE(blocked & (1ull << (signal - 1)), 0u) << "signal " << signal;
  }
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    EXPECT_EQ((blocked & (1ull << (fault - 1))) == 0, faultsOpen) << "a fault's signal " << fault;
  }

  idle.shutdown();
  EXPECT_TRUE(deviceThreads().empty());
}

TEST_F(ThreadedMachine, a_character_on_the_wire_is_served_while_the_main_line_waits) {
  m().machine().setvect(0x0C, &serveUart<0x0C, 0>);
  programUart(m(), 0);
  wire().inject("hello");
  EXPECT_TRUE(waitForText("hello")) << serviceLog().text();
}

TEST_F(ThreadedMachine, a_disabled_section_holds_off_delivery_until_restore) {
  m().machine().setvect(0x0C, &serveUart<0x0C, 0>);
  programUart(m(), 0);
  const platform::cpuFlags flags = platform::saveFlag();
  platform::disable();
  wire().inject("z");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(serviceLog().calls, 0);
  EXPECT_EQ(wire().waiting(), 0u) << "the device side went on without the flag";
  platform::restoreFlag(flags);
  EXPECT_TRUE(waitForText("z"));
}

// The driver waits for THRE with interrupts off. The device side must still pass the held
// character on while an interrupt waits for the flag.
TEST_F(ThreadedMachine, a_disabled_section_can_wait_for_the_transmitter_with_an_interrupt_pending) {
  m().machine().setvect(0x0C, &serveUart<0x0C, 0>);
  programUart(m(), 0);
  wire().holdTx(true);
  m().out(com1, 'A');
  platform::disable();
  wire().inject("q");
  std::thread slowHost([this] {
    std::this_thread::sleep_for(20ms);
    wire().releaseTx();
  });
  bool thre = false;
  for (const auto deadline = SteadyClock::now() + 2s; !thre && SteadyClock::now() < deadline;) {
    thre = (platform::inportb(com1 + 5) & 0x20) != 0;
  }
  const int callsWhileDisabled = serviceLog().calls;
  platform::restoreFlag(true);
  slowHost.join();
  EXPECT_TRUE(thre);
  EXPECT_EQ(callsWhileDisabled, 0);
  EXPECT_TRUE(waitForText("q"));
}

TEST_F(ThreadedMachine, another_thread_disabling_waits_for_the_holder) {
  platform::disable();
  std::atomic<bool> took{false};
  std::thread other([&] {
    EXPECT_TRUE(m().machine().saveFlag()) << "the flag is each thread's own view";
    m().machine().disable();
    took = true;
    m().machine().restoreFlag(true);
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(took);
  platform::restoreFlag(true);
  other.join();
  EXPECT_TRUE(took);
}

TEST_F(ThreadedMachine, halt_on_the_host_clock_returns_at_the_next_tick_boundary_without_spinning) {
  m().out(picMask, 0xFF);  // no interrupt at all: only the tick boundary ends a halt
  timespec cpuBefore{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuBefore);
  const auto start = SteadyClock::now();
  for (int i = 0; i < 3; ++i) {
    const int32_t tick = platform::biosTicks();
    m().halt();
    EXPECT_NE(platform::biosTicks(), tick);
  }
  const auto wall = SteadyClock::now() - start;
  timespec cpuAfter{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuAfter);
  const double cpu = static_cast<double>(cpuAfter.tv_sec - cpuBefore.tv_sec) +
                     static_cast<double>(cpuAfter.tv_nsec - cpuBefore.tv_nsec) * 1e-9;
  EXPECT_LT(wall, 300ms);
  EXPECT_LT(cpu, std::chrono::duration<double>(wall).count() / 4) << "halt must not spin";
}

// A line that counts how often it was restored.
class ReleaseCounter : public MemLine {
 public:
  void release() override { ++releases; }
  int releases = 0;
};

TEST_F(ThreadedMachine, shutdown_releases_the_lines_once_and_leaves_a_working_bus) {
  auto lines = memLines();
  auto counted = std::make_unique<ReleaseCounter>();
  ReleaseCounter& line = *counted;
  lines[0] = std::move(counted);
  HostRunner own(std::move(lines));
  programUart(own, 0);

  own.shutdown();
  own.shutdown();

  EXPECT_EQ(line.releases, 1);
  own.out(com1 + 7, 0x77);
  EXPECT_EQ(own.in(com1 + 7), 0x77);
  own.out(com1, 'x');
  EXPECT_EQ(line.sent(), "") << "nothing on the wire any more";
  EXPECT_EQ(own.in(com1 + 5) & 0x20, 0x20);
}

// A handler that faults as a bug would, by a store through a null pointer.
void crashingHandler() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

// The kernel ends a process whose thread faults with the signal blocked at once, without any
// handler: the device thread must leave the faults' signals open for the devices to be put back.
TEST(DeviceThreadFault, a_crash_in_a_handler_on_the_device_thread_puts_the_devices_back) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps SIGSEGV for its own report unless started with "
                  "handle_segv=0, as the end-to-end signal tests start the program";
#elif defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under the thread sanitizer the device thread blocks the faults' signals";
#endif
  testpty::Pty pty;
  ASSERT_TRUE(pty.ok());
  const int device = pty.openSlave();
  ASSERT_GE(device, 0);
  termios found{};
  ASSERT_EQ(tcgetattr(device, &found), 0);
  const auto crashes = [&] {
    const int slot = platform::reserveDeviceSlot();
    platform::armDeviceSlot(slot, dup(device), found);
    termios raw = found;
    cfmakeraw(&raw);
    tcsetattr(device, TCSANOW, &raw);
    HostRunner runner(memLines());
    platform::installBios(runner.machine());
    platform::installRunner(&runner);
    runner.machine().setvect(0x0C, crashingHandler);
    programUart(runner, 0);
    static_cast<MemLine*>(runner.line(0))->inject("x");
    std::this_thread::sleep_for(5s);  // busy elsewhere: the device thread takes the interrupt
    std::_Exit(0);
  };
  // Killed by the signal, or ended by a sanitizer that reported the fault: not a clean exit.
  const auto notClean = [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); };
  EXPECT_EXIT(crashes(), notClean, "");
  termios after{};
  ASSERT_EQ(tcgetattr(device, &after), 0);
  EXPECT_EQ(after.c_lflag, found.c_lflag) << "the device's settings are back";
  EXPECT_EQ(after.c_iflag, found.c_iflag);
  close(device);
}

}  // namespace
