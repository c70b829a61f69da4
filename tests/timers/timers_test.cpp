// Software timers on a fake BIOS clock, and the timer-tick hook on a synchronous emulated PC.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "platform/host/board/hostrunner.h"
#include "platform/pc/bios.h"
#include "platform/pc/machine.h"
#include "platform/platform.h"
#include "platform/testing/fakeclock.h"
#include "platform/testing/syncrunner.h"
#include "timers/pctimer.h"

// The free-store test asks for more storage than exists; the sanitizers' allocators must then
// answer with a null pointer as the plain one does.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
extern "C" const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

using platform::IoAccess;
using platform::IoDir;

constexpr int64_t nsPerDay = 86400 * platform::nsPerSecond;

// A fake clock that also counts how often it was read.
class CountingClock : public platform::FakeClock {
 public:
  int64_t now() override {
    reads.fetch_add(1);
    return FakeClock::now();
  }
  std::atomic<int> reads{0};

  // The BIOS count `count` ticks after midnight of day 0; at ticksPerDay and beyond, the count of
  // the following days, back from 0 as the BIOS counts them.
  void setCount(int64_t count) {
    const int64_t day = count / platform::ticksPerDay;
    setNs(day * nsPerDay + platform::ticksToNs(count % platform::ticksPerDay));
  }
};

// The hook's tests need no serial line at all.
platform::Lines noLines() {
  return {};
}

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(timerPtr, nullptr) << "a timer outlived an earlier test";
    platform::installClock(&clock_);
    machine_ = std::make_unique<platform::SyncRunner>(noLines());
    platform::installRunner(machine_.get());
  }
  void TearDown() override {
    removeTimerHandler();  // nothing unless a test left the hook installed
    platform::installRunner(nullptr);
    machine_.reset();
    platform::installClock(nullptr);
  }

  static std::vector<timer*> chain() {
    std::vector<timer*> timers;
    for (timer* t = timerPtr; t != nullptr; t = t->nextTimer) timers.push_back(t);
    return timers;
  }

  CountingClock clock_;
  std::unique_ptr<platform::SyncRunner> machine_;
};

// ---- Polled timers ---------------------------------------------------------------------------

struct PollCase {
  const char* name;
  timerMode mode;
  int32_t startCount;       // BIOS count at start
  int32_t length;           // start(length); negative: no start
  std::vector<int> pollAt;  // tick offsets from start at which flag is called, in order
  std::vector<int> ones;    // the offsets at which flag returns 1
  // Then, at the start count, loadPreset and loadCurrent (an absolute count) when given.
  std::optional<int32_t> loadPreset = std::nullopt;
  std::optional<int32_t> loadCurrent = std::nullopt;
};

std::vector<int> everyTick(int last) {
  std::vector<int> offsets;
  for (int k = 0; k <= last; ++k) offsets.push_back(k);
  return offsets;
}

constexpr int32_t midnight = 0x1800B0;

const PollCase kPollCases[] = {
    {"pulse_20_runs_out_21_ticks_after_start_then_stays_stopped",
     TM_PULSE,
     1000,
     20,
     everyTick(40),
     {21}},
    {"start_0_runs_out_after_one_tick", TM_PULSE, 1000, 0, everyTick(6), {1}},
    {"retrig_5_polled_without_pause_reports_every_6_ticks",
     TM_RETRIG,
     1000,
     5,
     everyTick(31),
     {6, 12, 18, 24, 30}},
    {"retrig_next_run_out_counts_from_a_late_poll",
     TM_RETRIG,
     1000,
     5,
     {3, 6, 20, 25, 26, 31, 32},
     {6, 20, 26, 32}},
    {"pulse_across_midnight_runs_out_21_ticks_after_start_next_day",
     TM_PULSE,
     midnight - 5,
     20,
     everyTick(40),
     {21}},
    {"pulse_due_on_the_midnight_count_runs_out_one_tick_later",
     TM_PULSE,
     midnight - 20,
     20,
     everyTick(30),
     {21}},
    {"retrig_keeps_its_period_across_midnight",
     TM_RETRIG,
     midnight - 8,
     5,
     everyTick(31),
     {6, 12, 18, 24, 30}},
    {"retrig_started_on_the_last_count_of_the_day",
     TM_RETRIG,
     midnight - 1,
     3,
     everyTick(12),
     {4, 8, 12}},
    // A due count given by loadCurrent is compared with the count exactly.
    {"load_current_ahead_with_preset_0_runs_out_after_that_count",
     TM_PULSE,
     1000,
     -1,
     everyTick(14),
     {11},
     std::nullopt,
     1010},
    {"load_current_behind_the_count_runs_out_at_once", TM_PULSE, 1000, -1, {0, 1}, {0}, 0, 990},
    {"load_current_after_start_replaces_its_due_count",
     TM_PULSE,
     1000,
     20,
     everyTick(8),
     {4},
     std::nullopt,
     1003},
    // A new preset changes the next arming, not the one running.
    {"retrig_given_preset_1_after_start_5_keeps_its_due_count",
     TM_RETRIG,
     1000,
     5,
     everyTick(10),
     {6, 8, 10},
     1},
    {"pulse_given_a_preset_longer_than_a_day_after_start_still_runs_out_across_midnight",
     TM_PULSE,
     midnight - 3,
     5,
     everyTick(12),
     {6},
     0x200000},
};

TEST_F(TimerTest, flag_reports_the_run_out_on_the_bios_count) {
  for (const PollCase& c : kPollCases) {
    SCOPED_TRACE(c.name);
    clock_.setCount(c.startCount);
    timer t(c.mode, nullptr);
    if (c.length >= 0) t.start(c.length);
    if (c.loadPreset) t.loadPreset(*c.loadPreset);
    if (c.loadCurrent) t.loadCurrent(*c.loadCurrent);
    for (int offset : c.pollAt) {
      SCOPED_TRACE(offset);
      clock_.setCount(static_cast<int64_t>(c.startCount) + offset);
      const bool due = std::find(c.ones.begin(), c.ones.end(), offset) != c.ones.end();
      EXPECT_EQ(t.flag(), due ? 1 : 0);
    }
  }
}

TEST_F(TimerTest, start_on_a_running_timer_restarts_it_from_the_present_count) {
  clock_.setCount(500);
  timer t;
  t.start(20);
  clock_.setCount(510);
  t.start(5);
  clock_.setCount(515);
  EXPECT_EQ(t.flag(), 0);
  clock_.setCount(516);
  EXPECT_EQ(t.flag(), 1);
  clock_.setCount(521);  // the first arming's due count has no effect any more
  EXPECT_EQ(t.flag(), 0);
}

TEST_F(TimerTest, stop_clears_preset_and_current_and_start_sets_both_again) {
  clock_.setCount(300);
  timer t(TM_RETRIG, nullptr);
  t.status = 1;
  t.start(7);
  EXPECT_EQ(t.preset, 7);
  EXPECT_EQ(t.current, 307);
  t.stop();
  EXPECT_EQ(t.preset, 0);
  EXPECT_EQ(t.current, 0);
  t.start(9);
  EXPECT_EQ(t.preset, 9);
  EXPECT_EQ(t.current, 309);
  EXPECT_EQ(t.mode, TM_RETRIG);  // start leaves mode and status alone
  EXPECT_EQ(t.status, 1);
}

TEST_F(TimerTest, flag_on_a_stopped_timer_returns_0_without_reading_the_clock) {
  clock_.setCount(100);
  timer neverStarted;
  timer stopped;
  stopped.start(3);
  stopped.stop();
  timer ranOut;
  ranOut.start(0);
  clock_.setCount(101);
  ASSERT_EQ(ranOut.flag(), 1);
  clock_.setCount(200);

  clock_.reads = 0;
  EXPECT_EQ(neverStarted.flag(), 0);
  EXPECT_EQ(stopped.flag(), 0);
  EXPECT_EQ(ranOut.flag(), 0);
  EXPECT_EQ(clock_.reads.load(), 0);

  timer running;
  running.start(50);
  clock_.reads = 0;
  EXPECT_EQ(running.flag(), 0);
  EXPECT_GT(clock_.reads.load(), 0);  // the counting clock does see a read
}

// ---- The chain -------------------------------------------------------------------------------

TEST_F(TimerTest, chain_keeps_construction_order_and_destruction_unlinks) {
  std::optional<timer> first;  // not on the free store: its destruction releases nothing
  first.emplace();
  timer* second = new timer;
  timer* third = new timer(TM_RETRIG, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(chain(), (std::vector<timer*>{&*first, second, third}));

  delete second;
  EXPECT_EQ(chain(), (std::vector<timer*>{&*first, third}));
  timer* fourth = new timer;
  EXPECT_EQ(chain(), (std::vector<timer*>{&*first, third, fourth}));

  first.reset();  // the head goes: the next one is the head
  EXPECT_EQ(chain(), (std::vector<timer*>{third, fourth}));
  delete fourth;  // the tail goes
  EXPECT_EQ(chain(), (std::vector<timer*>{third}));
  delete third;
  EXPECT_EQ(timerPtr, nullptr);
}

TEST_F(TimerTest, free_store_without_storage_yields_null_and_leaves_the_chain) {
  static_assert(noexcept(timer::operator new(sizeof(timer))));
  timer existing;
  // Out of the optimizer's sight: a size known to be impossible is a warning at link time.
  volatile std::size_t impossible = std::numeric_limits<std::size_t>::max();
  void* p = timer::operator new(impossible);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(chain(), (std::vector<timer*>{&existing}));
}

// ---- The tick hook ---------------------------------------------------------------------------

// A previous interrupt-8 handler that only counts its calls.
std::atomic<int> previousCalls{0};
void fakePrevious() {
  previousCalls.fetch_add(1);
}

class HookTest : public TimerTest {
 protected:
  void SetUp() override {
    TimerTest::SetUp();
    previousCalls = 0;
    platform::setvect(8, fakePrevious);
    machine_->setRecorder([this](const IoAccess& a) {
      if (a.dir == IoDir::out) writes_.push_back(a);
    });
  }
  void TearDown() override {
    machine_->setRecorder(nullptr);
    TimerTest::TearDown();
  }

  // One hook tick, as IRQ0 would run it.
  void tick() {
    platform::interruptHandler handler = platform::getvect(8);
    ASSERT_NE(handler, nullptr);
    handler();
  }
  int eoiWrites() const {
    int n = 0;
    for (const IoAccess& a : writes_) n += a == IoAccess{IoDir::out, 0x20, 0x20};
    return n;
  }

  std::vector<IoAccess> writes_;
};

struct TimerSetup {
  timerMode mode;
  int32_t preset;
  int32_t current;
  int32_t loadInCallback;  // the value the callback gives loadCurrent on its own timer, or -1
};
struct RunOut {
  int tick;
  int id;  // position in the chain
  bool operator==(const RunOut&) const = default;
};
struct WalkCase {
  const char* name;
  std::vector<TimerSetup> timers;
  int ticks;
  std::vector<RunOut> runOuts;  // callbacks in the order they ran
  std::vector<int32_t> finalCurrent;
  std::vector<int8_t> finalStatus;
};

const WalkCase kWalkCases[] = {
    {"stopped_timer_is_skipped", {{TM_PULSE, 5, 0, -1}}, 10, {}, {0}, {0}},
    {"pulse_loaded_with_3_runs_out_once_on_tick_3", {{TM_PULSE, 0, 3, -1}}, 10, {{3, 0}}, {0}, {1}},
    {"retrig_preset_4_runs_out_on_ticks_4_8_12",
     {{TM_RETRIG, 4, 4, -1}},
     13,
     {{4, 0}, {8, 0}, {12, 0}},
     {3},
     {1}},
    {"retrig_preset_0_runs_out_once", {{TM_RETRIG, 0, 2, -1}}, 6, {{2, 0}}, {0}, {1}},
    {"reload_from_preset_overwrites_a_load_by_the_callback",
     {{TM_RETRIG, 4, 4, 99}},
     4,
     {{4, 0}},
     {4},
     {1}},
    {"callbacks_run_in_chain_order",
     {{TM_RETRIG, 2, 2, -1}, {TM_PULSE, 0, 2, -1}, {TM_RETRIG, 1, 1, -1}},
     4,
     {{1, 2}, {2, 0}, {2, 1}, {2, 2}, {3, 2}, {4, 0}, {4, 2}},
     {2, 0, 1},
     {1, 1, 1}},
    {"stopped_timer_between_running_ones",
     {{TM_PULSE, 0, 3, -1}, {TM_PULSE, 7, 0, -1}, {TM_RETRIG, 4, 4, -1}},
     8,
     {{3, 0}, {4, 2}, {8, 2}},
     {0, 0, 4},
     {1, 0, 1}},
};

// What the callbacks of the walk cases saw.
struct WalkLog {
  const WalkCase* running = nullptr;
  std::vector<timer*> timers;
  int tick = 0;
  std::vector<RunOut> runOuts;
  std::vector<int32_t> currentSeen;
};
WalkLog walkLog;

template <int Id>
void walkCallback() {
  walkLog.runOuts.push_back({walkLog.tick, Id});
  if (walkLog.timers.size() <= static_cast<std::size_t>(Id)) return;
  walkLog.currentSeen.push_back(walkLog.timers[Id]->current);
  const int32_t load = walkLog.running ? walkLog.running->timers[Id].loadInCallback : -1;
  if (load >= 0) walkLog.timers[Id]->loadCurrent(load);
}
constexpr void (*kWalkCallbacks[])() = {walkCallback<0>, walkCallback<1>, walkCallback<2>};

TEST_F(HookTest, new_timer_counts_down_marks_calls_back_and_reloads) {
  installTimerHandler(1);
  for (const WalkCase& c : kWalkCases) {
    SCOPED_TRACE(c.name);
    walkLog = WalkLog{};
    walkLog.running = &c;
    std::vector<std::unique_ptr<timer>> owned;
    for (std::size_t i = 0; i < c.timers.size(); ++i) {
      owned.emplace_back(new timer(c.timers[i].mode, kWalkCallbacks[i]));
      owned.back()->loadPreset(c.timers[i].preset);
      owned.back()->loadCurrent(c.timers[i].current);
      walkLog.timers.push_back(owned.back().get());
    }
    for (walkLog.tick = 1; walkLog.tick <= c.ticks; ++walkLog.tick) tick();

    EXPECT_EQ(walkLog.runOuts, c.runOuts);
    for (int32_t seen : walkLog.currentSeen) EXPECT_EQ(seen, 0) << "reloaded before its callback";
    for (std::size_t i = 0; i < owned.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(owned[i]->current, c.finalCurrent[i]);
      EXPECT_EQ(owned[i]->status, c.finalStatus[i]);
      EXPECT_EQ(owned[i]->preset, c.timers[i].preset);
    }
  }
}

TEST_F(HookTest, hook_leaves_a_timer_started_on_the_bios_count_alone) {
  installTimerHandler(1);
  clock_.setCount(4000);
  timer polledTimer(TM_PULSE, kWalkCallbacks[0]);
  polledTimer.start(2);
  walkLog = WalkLog{};
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_EQ(polledTimer.current, 4002);
  EXPECT_EQ(polledTimer.status, 0);
  EXPECT_TRUE(walkLog.runOuts.empty());

  clock_.setCount(4003);  // it still runs out on the BIOS count
  EXPECT_EQ(polledTimer.flag(), 1);

  polledTimer.start(2);
  polledTimer.loadCurrent(2);  // back to ticks left: the hook counts it down
  walkLog.timers = {&polledTimer};
  tick();
  tick();
  EXPECT_EQ(polledTimer.status, 1);
  EXPECT_EQ(walkLog.runOuts, (std::vector<RunOut>{{0, 0}}));
}

struct ChainCase {
  int16_t mult;
  int ticks;
  std::vector<int> previousOn;  // the ticks on which the previous handler runs
};
const ChainCase kChainCases[] = {
    {1, 5, {1, 2, 3, 4, 5}},
    {4, 12, {4, 8, 12}},
    {3, 7, {3, 6}},
};

TEST_F(HookTest, previous_handler_runs_every_mult_ticks_and_the_others_end_the_interrupt) {
  for (const ChainCase& c : kChainCases) {
    SCOPED_TRACE(c.mult);
    installTimerHandler(c.mult);
    for (int k = 1; k <= c.ticks; ++k) {
      SCOPED_TRACE(k);
      previousCalls = 0;
      writes_.clear();
      tick();
      const bool previous =
          std::find(c.previousOn.begin(), c.previousOn.end(), k) != c.previousOn.end();
      EXPECT_EQ(previousCalls.load(), previous ? 1 : 0);
      const std::vector<IoAccess> endOfInterrupt{{IoDir::out, 0x20, 0x20}};
      EXPECT_EQ(writes_, previous ? std::vector<IoAccess>{} : endOfInterrupt);
    }
    removeTimerHandler();
  }
}

struct DivisorCase {
  int16_t mult;
  uint8_t low;
  uint8_t high;
};
const DivisorCase kDivisorCases[] = {
    {1, 0x00, 0x00}, {2, 0x00, 0x80}, {4, 0x00, 0x40}, {10, 0x99, 0x19}, {55, 0xA7, 0x04},
};

TEST_F(HookTest, install_programs_the_interval_timer_and_remove_restores_the_standard_rate) {
  for (const DivisorCase& c : kDivisorCases) {
    SCOPED_TRACE(c.mult);
    writes_.clear();
    installTimerHandler(c.mult);
    EXPECT_EQ(writes_, (std::vector<IoAccess>{{IoDir::out, 0x43, 0x36},
                                              {IoDir::out, 0x40, c.low},
                                              {IoDir::out, 0x40, c.high}}));
    EXPECT_EQ(platform::getvect(8), newTimer);
    EXPECT_EQ(oldTimer, fakePrevious);
    EXPECT_EQ(timerMult, c.mult);

    writes_.clear();
    removeTimerHandler();
    EXPECT_EQ(writes_,
              (std::vector<IoAccess>{
                  {IoDir::out, 0x43, 0x36}, {IoDir::out, 0x40, 0x00}, {IoDir::out, 0x40, 0x00}}));
    EXPECT_EQ(platform::getvect(8), fakePrevious);
  }
}

TEST_F(HookTest, reinstalling_after_removal_starts_the_tick_count_afresh) {
  installTimerHandler(4);
  tick();
  tick();
  removeTimerHandler();
  EXPECT_EQ(timerCount, 2);  // removal leaves the count

  installTimerHandler(4);
  EXPECT_EQ(timerCount, 0);
  for (int k = 1; k <= 4; ++k) {
    tick();
    EXPECT_EQ(previousCalls.load(), k == 4 ? 1 : 0) << "tick " << k;
  }
}

TEST_F(HookTest, installing_with_a_factor_below_1_or_twice_and_removing_twice_change_nothing) {
  installTimerHandler(4);
  tick();
  removeTimerHandler();
  writes_.clear();

  for (int16_t mult : {int16_t{0}, int16_t{-1}, std::numeric_limits<int16_t>::min()}) {
    SCOPED_TRACE(mult);
    installTimerHandler(mult);
    EXPECT_EQ(timerMult, 4);
    EXPECT_EQ(timerCount, 1);
    EXPECT_EQ(platform::getvect(8), fakePrevious);
  }
  removeTimerHandler();
  EXPECT_EQ(platform::getvect(8), fakePrevious);
  EXPECT_TRUE(writes_.empty());

  installTimerHandler(2);
  writes_.clear();
  installTimerHandler(10);  // a second installation must not save newTimer as the previous one
  EXPECT_EQ(oldTimer, fakePrevious);
  EXPECT_EQ(timerMult, 2);
  EXPECT_TRUE(writes_.empty());
}

// ---- The hook on the emulated interval timer --------------------------------------------------

std::atomic<int> liveCallbacks{0};
void countLive() {
  liveCallbacks.fetch_add(1);
}

// IRQ0 interrupts due within `ns` of programming the divisor, on absolute deadlines.
int64_t interruptsWithin(int64_t ns, int64_t divisor) {
  int64_t n = 0;
  while (platform::pitCountsToNs((n + 1) * divisor) <= ns) ++n;
  return n;
}

TEST_F(TimerTest, live_hook_at_55_calls_back_about_1001_8_times_a_second) {
  int eois = 0;
  machine_->setRecorder([&eois](const IoAccess& a) {
    eois += a == IoAccess{IoDir::out, 0x20, 0x20};
  });
  clock_.setCount(10000);
  liveCallbacks = 0;
  timer polledTimer;
  polledTimer.start(10);
  timer counted(TM_RETRIG, countLive);
  counted.loadPreset(1);
  counted.loadCurrent(1);

  installTimerHandler(55);
  machine_->step();  // the machine takes up the new divisor now
  const int64_t begin = clock_.now();
  bool halfWayFlag = true;
  while (clock_.now() - begin < platform::nsPerSecond) {
    machine_->halt();
    machine_->step();
    if (halfWayFlag && clock_.now() - begin >= platform::nsPerSecond / 2) {
      halfWayFlag = false;
      EXPECT_EQ(polledTimer.flag(), 0);  // 10 BIOS ticks in: its due count not yet passed
      EXPECT_EQ(polledTimer.current, 10010);
    }
  }
  const int64_t elapsed = clock_.now() - begin;
  removeTimerHandler();

  EXPECT_EQ(liveCallbacks.load(), interruptsWithin(elapsed, 1191));
  EXPECT_EQ(static_cast<uint64_t>(eois), machine_->interruptsDelivered());  // one EOI each
  EXPECT_EQ(polledTimer.current, 10010);  // 19 BIOS ticks in: untouched by the hook, and due
  EXPECT_EQ(polledTimer.flag(), 1);
  machine_->setRecorder(nullptr);
}

// The device thread runs newTimer while the main line arms, polls and stops a timer of its own:
// the hook must leave that timer to the BIOS count, and (under ThreadSanitizer) the two sides
// must not race on the chain or the fields.
TEST(ThreadedHookTest, main_line_timer_changes_and_the_hook_on_the_device_thread_do_not_race) {
  ASSERT_EQ(timerPtr, nullptr);
  platform::installClock(nullptr);
  platform::HostRunner machine(noLines());  // a device thread paces the interval timer
  platform::installBios(machine.machine());
  platform::installRunner(&machine);
  liveCallbacks = 0;
  {
    timer counted(TM_RETRIG, countLive);
    counted.loadPreset(1);
    counted.loadCurrent(1);
    timer polledTimer;
    installTimerHandler(55);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) {
      polledTimer.start(1000);
      const int32_t due = polledTimer.current;
      platform::halt();  // at least one hook tick
      if (polledTimer.current != due || polledTimer.flag() != 0) {
        ADD_FAILURE() << "the hook changed a timer armed with start";
        break;
      }
      polledTimer.stop();
    }
    removeTimerHandler();
  }
  EXPECT_GT(liveCallbacks.load(), 30);  // about 300 at 1 kHz
  platform::installRunner(nullptr);
}

// ---- Fine clock -------------------------------------------------------------------------------

TEST(FineClock, reading_from_its_parts) {
  constexpr int64_t tickClocks = 65536;
  const auto micros = [](int64_t clocks) { return clocks * 1000000 / 1193182; };
  const struct {
    const char* name;
    int32_t before;
    int32_t after;
    uint16_t latched;
    int64_t expected;
  } cases[] = {
      {"right_at_the_tick", 100, 100, 0, micros(100 * tickClocks)},
      {"half_a_tick_on", 100, 100, 32768, micros(100 * tickClocks + 32768)},
      {"one_clock_before_the_next", 100, 100, 1, micros(101 * tickClocks - 1)},
      {"one_clock_on", 100, 100, 65535, micros(100 * tickClocks + 1)},
      {"tick_between_the_reads_latched_after_it", 100, 101, 65000, micros(101 * tickClocks + 536)},
      {"tick_between_the_reads_latched_before_it", 100, 101, 100, micros(100 * tickClocks + 65436)},
      {"midnight_count", 0x1800AF, 0x1800AF, 0, micros(0x1800AFLL * tickClocks)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fineMicros(c.before, c.after, c.latched), c.expected);
  }
  EXPECT_EQ(fineMicros(18, 18, 0) / 1000, 988) << "18 ticks are 988.6 ms";
}

TEST_F(TimerTest, fine_clock_sets_channel_0_to_mode_2_once_and_follows_the_bios_count) {
  installTimerHandler(1);  // the hook's programming leaves channel 0 in mode 3
  removeTimerHandler();
  std::vector<IoAccess> writes;
  machine_->setRecorder([&writes](const IoAccess& a) {
    if (a.dir == IoDir::out) writes.push_back(a);
  });
  clock_.setCount(1000);
  const int64_t first = pcMicros();
  const int64_t second = pcMicros();
  machine_->setRecorder(nullptr);
  const std::vector<IoAccess> expected = {
      {IoDir::out, 0x43, 0x34}, {IoDir::out, 0x40, 0x00}, {IoDir::out, 0x40, 0x00},  // mode 2
      {IoDir::out, 0x43, 0x00},                                                      // latch
      {IoDir::out, 0x43, 0x00},                                                      // latch
  };
  EXPECT_EQ(writes, expected);
  EXPECT_EQ(first, fineMicros(1000, 1000, 0));
  EXPECT_EQ(second, first);
  EXPECT_EQ(pcMicrosResolution(), fineMicros(1, 1, 0))
      << "the emulated channel 0 gives its reload value as its count: whole ticks only";
  clock_.setCount(1019);
  EXPECT_EQ(pcMicrosSince(first), fineMicros(19, 19, 0));
  // Across midnight: 3 ticks before it to 2 after it are 5 ticks.
  clock_.setCount(midnight - 3);
  const int64_t lateAtNight = pcMicros();
  clock_.setCount(midnight + 2);
  const int64_t span = pcMicrosSince(lateAtNight);
  EXPECT_GE(span, fineMicros(5, 5, 0) - 1);
  EXPECT_LE(span, fineMicros(5, 5, 0) + 1);
  // A reading behind the one it is measured from, by less than half a day, is no time at all.
  EXPECT_EQ(pcMicrosBetween(lateAtNight, lateAtNight - 40), 0);
  EXPECT_EQ(pcMicrosBetween(fineMicros(1000, 1000, 0), fineMicros(999, 999, 0)), 0);
}

// A clock that moves 100 ns each time it is read: two fine-clock readings in a row latch the same
// count of channel 0 (838 ns) more often than not, as the first two of a reply wait do.
class CreepingClock : public platform::FakeClock {
 public:
  int64_t now() override {
    advanceNs(100);
    return FakeClock::now();
  }
};

// Where the count moves, the resolution is a microsecond from the first reading on, even when
// that reading and the next latch the same count: taken for a tick, it would stretch the first
// time-out of a run by a tick.
TEST(FineClock, resolution_is_a_microsecond_where_the_count_moves_from_the_first_reading) {
  CreepingClock clock;
  clock.setNs(platform::ticksToNs(1000));
  platform::installClock(&clock);
  {
    platform::HostRunner machine(noLines());  // latches follow the clock
    platform::installBios(machine.machine());
    platform::installRunner(&machine);
    (void)pcMicros();
    EXPECT_EQ(pcMicrosResolution(), 1);
    platform::installRunner(nullptr);
  }
  platform::installClock(nullptr);
}

}  // namespace
