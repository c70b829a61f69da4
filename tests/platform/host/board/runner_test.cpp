// The runners' handshake with the main line, as tables of situations: who serves a character
// that arrives while the main line halts, waits at the console, computes, holds interrupts off or
// is inside a handler; when a register write takes effect; what ends a halt at the tick.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/board/hostrunner.h"
#include "platform/pc/bios.h"
#include "platform/platform.h"
#include "platform/run/clock.h"
#include "platform/testing/fakeclock.h"
#include "platform/testing/memline.h"
#include "platform/testing/syncrunner.h"
#include "tests/support/testbus.h"
#include "tests/support/uart_service.h"

namespace {

using namespace std::chrono_literals;
using machinetest::picMask;
using machinetest::programUart;
using platform::HostRunner;
using platform::MemLine;
using platform::SyncRunner;
using SteadyClock = std::chrono::steady_clock;

constexpr uint16_t com1 = 0x3F8;
constexpr uint8_t ierReceiveAndThre = 0x03;

// What COM1's handler saw: the characters, the THRE interrupts, the threads it ran on, and how
// deeply calls nested.
struct Served {
  std::mutex mutex;
  std::string text;
  int thre = 0;
  std::vector<std::thread::id> threads;
  std::atomic<int> depth{0};
  std::atomic<int> deepest{0};
  std::atomic<int> calls{0};
  std::atomic<bool> slow{false};  // the first call takes 30 ms
  std::atomic<bool> inside{false};

  void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    text.clear();
    thre = 0;
    threads.clear();
    depth = 0;
    deepest = 0;
    calls = 0;
    slow = false;
    inside = false;
  }
  std::string got() {
    std::lock_guard<std::mutex> lock(mutex);
    return text;
  }
  std::vector<std::thread::id> on() {
    std::lock_guard<std::mutex> lock(mutex);
    return threads;
  }
  int threCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return thre;
  }
};
Served served;

void serveCom1() {
  const int depth = ++served.depth;
  served.deepest = std::max(served.deepest.load(), depth);
  served.inside = true;
  std::string got;
  int thre = 0;
  for (int i = 0; i < 64; ++i) {
    const uint8_t iir = platform::inportb(com1 + 2);
    if (iir == 0x01) break;
    if (iir == 0x04) got += static_cast<char>(platform::inportb(com1));
    if (iir == 0x02) ++thre;
    if (iir == 0x06) platform::inportb(com1 + 5);
    if (iir == 0x00) platform::inportb(com1 + 6);
  }
  if (served.slow.exchange(false)) std::this_thread::sleep_for(30ms);
  {
    std::lock_guard<std::mutex> lock(served.mutex);
    served.text += got;
    served.thre += thre;
    served.threads.push_back(std::this_thread::get_id());
  }
  platform::outportb(machinetest::picCommand, 0x20);
  --served.depth;
  ++served.calls;
}

std::atomic<int> hookTicks{0};
void countingTick() {
  ++hookTicks;
  platform::outportb(machinetest::picCommand, 0x20);
}

// Injects `text` into `line` after `after`, from a thread of its own.
class LateInput {
 public:
  LateInput(MemLine& line, std::string text, std::chrono::milliseconds after)
      : thread_([&line, text, after] {
          std::this_thread::sleep_for(after);
          line.inject(text);
        }) {}
  ~LateInput() { thread_.join(); }
  LateInput(const LateInput&) = delete;
  LateInput& operator=(const LateInput&) = delete;

 private:
  std::thread thread_;
};

// Halts until the handler has taken `text` or `limit` has passed.
bool haltUntil(const std::string& text, std::chrono::milliseconds limit = 2000ms) {
  for (const auto deadline = SteadyClock::now() + limit;
       served.got() != text && SteadyClock::now() < deadline;) {
    platform::halt();
  }
  return served.got() == text;
}

// ---- The host runner -------------------------------------------------------------------------

// A host runner with in-memory lines and COM1's receive interrupt served by serveCom1.
struct HostRig {
  HostRig() : runner(testbus::memLines()) {
    platform::installBios(runner.machine());
    platform::installRunner(&runner);
    served.reset();
    runner.machine().setvect(0x0C, serveCom1);
    programUart(runner, 0);
  }
  ~HostRig() {
    platform::installRunner(nullptr);
    runner.shutdown();
  }
  HostRig(const HostRig&) = delete;
  HostRig& operator=(const HostRig&) = delete;
  MemLine& wire() { return static_cast<MemLine&>(*runner.line(0)); }

  HostRunner runner;
};

struct HostCase {
  const char* situation;
  std::function<void(HostRig&)> act;  // returns once the character was served, or failed
  bool onMainLine;                    // who served it
};

const HostCase kHostCases[] = {
    {"input arriving while the main line halts",
     [](HostRig& rig) {
       LateInput late(rig.wire(), "h", 5ms);
       EXPECT_TRUE(haltUntil("h"));
     },
     true},
    {"input arriving while the main line waits at the console",
     [](HostRig& rig) {
       int fds[2];
       ASSERT_EQ(pipe(fds), 0);
       {
         LateInput late(rig.wire(), "c", 5ms);
         EXPECT_EQ(platform::runner().waitReadable(fds[0], 200 * 1000 * 1000, nullptr), 0)
             << "nothing came from the console";
       }
       close(fds[0]);
       close(fds[1]);
       EXPECT_EQ(served.got(), "c");
     },
     true},
    {"input arriving while the main line computes",
     [](HostRig& rig) {
       rig.wire().inject("b");
       for (const auto deadline = SteadyClock::now() + 2s;
            served.got().empty() && SteadyClock::now() < deadline;) {
       }
       EXPECT_EQ(served.got(), "b");
     },
     false},
    {"input arriving in a disabled section waits for the release",
     [](HostRig& rig) {
       platform::disable();
       rig.wire().inject("d");
       std::this_thread::sleep_for(80ms);
       EXPECT_EQ(served.calls, 0) << "nothing runs while interrupts are off";
       EXPECT_EQ(rig.wire().waiting(), 0u) << "the receiver took it meanwhile";
       platform::restoreFlag(true);
       EXPECT_TRUE(haltUntil("d"));
     },
     true},
    {"input arriving while a handler runs is served after it, never nested",
     [](HostRig& rig) {
       served.slow = true;
       {
         // While the main line halts, as the first case: injected before it, the device thread
         // could take the character while the main line is still on its way to the halt.
         LateInput late(rig.wire(), "1", 5ms);
         for (const auto deadline = SteadyClock::now() + 2s;
              !served.inside && SteadyClock::now() < deadline;) {
           platform::halt();
         }
       }
       rig.wire().inject("2");
       EXPECT_TRUE(haltUntil("12"));
       EXPECT_EQ(served.deepest, 1);
     },
     true},
};

TEST(HostHandshake, who_serves_a_character_in_each_situation) {
  for (const HostCase& c : kHostCases) {
    SCOPED_TRACE(c.situation);
    HostRig rig;
    c.act(rig);
    const std::vector<std::thread::id> on = served.on();
    ASSERT_FALSE(on.empty());
    const bool main = on.front() == std::this_thread::get_id();
    EXPECT_EQ(main, c.onMainLine) << "served by the " << (main ? "main line" : "device thread");
  }
}

// A main-line THR write wakes nobody: its THRE interrupt is served at the main line's next
// register read, on the main line.
TEST(HostHandshake, a_register_write_takes_effect_at_the_next_read_without_waking_the_thread) {
  HostRig rig;
  rig.runner.out(com1 + 1, ierReceiveAndThre);
  (void)rig.runner.in(com1 + 5);  // whatever the enable raised is served here
  std::this_thread::sleep_for(5ms);
  const int threBefore = served.threCount();
  const uint64_t wakeups = rig.runner.deviceWakeups();
  rig.runner.out(com1, 'x');
  EXPECT_EQ(served.threCount(), threBefore) << "not yet: nothing was read";
  (void)rig.runner.in(com1 + 5);
  EXPECT_EQ(served.threCount(), threBefore + 1);
  EXPECT_EQ(served.on().back(), std::this_thread::get_id());
  EXPECT_LE(rig.runner.deviceWakeups(), wakeups + 1) << "at most a tick of its own";
  EXPECT_EQ(rig.wire().sent(), "x");
}

// A halt ends at the tick boundary when only the BIOS's tick service ran, and at the delivery
// when a hook in vector 8 did (the tick hook at about 1 kHz).
TEST(HostHandshake, a_halt_ends_at_its_tick_boundary_or_at_a_hooked_tick) {
  HostRig rig;
  const int32_t tick = platform::biosTicks();
  platform::halt();
  platform::halt();
  EXPECT_NE(platform::biosTicks(), tick) << "two halts span a tick boundary at least";

  hookTicks = 0;
  rig.runner.machine().setvect(platform::tickVector, countingTick);
  rig.runner.out(0x43, 0x36);
  rig.runner.out(0x40, 1193 & 0xFF);
  rig.runner.out(0x40, 1193 >> 8);
  const auto start = SteadyClock::now();
  for (int i = 0; i < 20; ++i) platform::halt();
  const auto took = SteadyClock::now() - start;
  EXPECT_GE(hookTicks, 10);
  EXPECT_LT(took, 500ms) << "twenty halts on a 1 kHz hook take about 20 ms";
  rig.runner.machine().setvect(platform::tickVector, platform::biosTickService);
}

// A long wait (a prompt, the halts of a time-out) parks the device thread after one look: with the
// tick unhooked nothing wakes it until the main line is busy again, and then it watches the
// lines within 10 ms (its timed look).
TEST(HostHandshake, a_long_wait_parks_the_device_thread_until_the_main_line_is_busy) {
  struct LongWait {
    const char* situation;
    std::function<void()> wait;  // about half a second
  };
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const LongWait kWaits[] = {
      {"a prompt", [&] { platform::runner().waitReadable(fds[0], 500 * 1000 * 1000, nullptr); }},
      {"the halts of a time-out",
       [] {
         for (int i = 0; i < 9; ++i) platform::halt();
       }},
  };
  for (const LongWait& w : kWaits) {
    SCOPED_TRACE(w.situation);
    HostRig rig;
    (void)rig.runner.in(com1 + 5);
    std::this_thread::sleep_for(5ms);
    const uint64_t before = rig.runner.deviceWakeups();
    w.wait();
    EXPECT_LE(rig.runner.deviceWakeups() - before, 3u) << "a look or two, then parked";

    (void)rig.runner.in(com1 + 5);  // busy again
    rig.wire().inject("b");
    for (const auto deadline = SteadyClock::now() + 2s;
         served.got().empty() && SteadyClock::now() < deadline;) {
    }
    EXPECT_EQ(served.got(), "b");
    ASSERT_FALSE(served.on().empty());
    EXPECT_NE(served.on().front(), std::this_thread::get_id()) << "the device thread served it";
  }
  close(fds[0]);
  close(fds[1]);
}

// ---- The synchronous runner ------------------------------------------------------------------

struct SyncCase {
  const char* situation;
  std::function<void(SyncRunner&)> act;
  std::string served;  // what the handler has taken afterwards
  int64_t ticksMoved;  // how far the fake clock moved
};

const SyncCase kSyncCases[] = {
    {"input waiting when the main line halts is served at once",
     [](SyncRunner& r) {
       r.memLine(0).inject("h");
       platform::halt();
     },
     "h", 0},
    {"a halt with nothing waiting moves the clock to the next tick",
     [](SyncRunner&) { platform::halt(); }, "", 1},
    {"input in a disabled section waits for the release and the next halt",
     [](SyncRunner& r) {
       platform::disable();
       r.memLine(0).inject("d");
       platform::halt();
       EXPECT_EQ(served.calls, 0);
       platform::restoreFlag(true);
       platform::halt();
     },
     "d", 1},
    {"a register write is served at the next step, not at the write",
     [](SyncRunner& r) {
       r.out(com1 + 1, ierReceiveAndThre);
       EXPECT_EQ(served.threCount(), 0);
       r.step();
       EXPECT_EQ(served.threCount(), 1);
     },
     "", 0},
};

TEST(SyncHandshake, what_a_halt_and_a_step_serve_in_each_situation) {
  for (const SyncCase& c : kSyncCases) {
    SCOPED_TRACE(c.situation);
    platform::FakeClock clock;
    clock.setTicks(100);
    platform::installClock(&clock);
    SyncRunner runner;
    platform::installRunner(&runner);
    served.reset();
    runner.setvect(0x0C, serveCom1);
    programUart(runner, 0);
    runner.settle();
    const int64_t before = clock.now();

    c.act(runner);

    EXPECT_EQ(served.got(), c.served);
    EXPECT_EQ(platform::nsToTicks(clock.now()) - platform::nsToTicks(before), c.ticksMoved);
    EXPECT_EQ(runner.picIsr(), 0) << "every interrupt was ended, the ticks' too";
    platform::installRunner(nullptr);
    platform::installClock(nullptr);
  }
}

}  // namespace
