// The emulated PC on the test's own thread: a synchronous machine (its device side runs only in
// step() and halt()) with an in-memory wire on every COM port and a fake clock.
#include <gtest/gtest.h>
#include <algorithm>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/pc/bios.h"
#include "platform/pc/machine.h"
#include "platform/platform.h"
#include "platform/testing/fakeclock.h"
#include "platform/testing/memline.h"
#include "tests/support/testbus.h"
#include "tests/support/uart_service.h"

namespace {

using machinetest::picCommand;
using machinetest::picMask;
using machinetest::programUart;
using machinetest::serveUart;
using machinetest::serviceLog;
using platform::IoAccess;
using platform::IoDir;
using platform::MemLine;
using platform::SyncRunner;
using testbus::describe;
using testbus::memLines;

constexpr uint16_t com1 = 0x3F8;

std::atomic<int> ticks{0};
void countTick() {
  ++ticks;
  platform::outportb(picCommand, 0x20);
}

struct FlagProbe {
  bool beforeEnable = true;
  bool afterEnable = true;
};
FlagProbe probe;
void probeFlag() {
  probe.beforeEnable = platform::saveFlag();
  platform::enable();
  probe.afterEnable = platform::saveFlag();
  platform::outportb(picCommand, 0x20);
}

class SyncMachine : public ::testing::Test {
 protected:
  SyncMachine() {
    platform::installClock(&clock_);
    machine_ = std::make_unique<SyncRunner>();
    platform::installRunner(machine_.get());
    serviceLog().reset();
    ticks = 0;
  }
  ~SyncMachine() override {
    platform::installRunner(nullptr);
    machine_.reset();
    platform::installClock(nullptr);
  }

  SyncRunner& m() { return *machine_; }
  MemLine& wire(int com = 0) { return *static_cast<MemLine*>(m().line(com)); }
  void maskTimer() { m().out(picMask, static_cast<uint8_t>(m().in(picMask) | 0x01)); }
  void record() {
    m().setRecorder([this](const IoAccess& a) { accesses_.push_back(a); });
  }
  void settle() { m().settle(); }
  // Moves the fake clock on in small steps, running the device side after each one.
  void run(int64_t ns, int64_t stepNs) {
    for (int64_t t = 0; t < ns; t += stepNs) {
      clock_.advanceNs(stepNs);
      m().step();
    }
  }

  platform::FakeClock clock_;
  std::unique_ptr<SyncRunner> machine_;
  std::vector<IoAccess> accesses_;
};

// ---- The bus ---------------------------------------------------------------------------------

TEST_F(SyncMachine, unmapped_ports_read_0xff_and_ignore_writes) {
  const uint16_t kPorts[] = {0x00, 0x1F, 0x22, 0x3F, 0x44, 0x2F0, 0x2F7, 0x300, 0x3F0, 0xFFFF};
  for (const uint16_t port : kPorts) {
    SCOPED_TRACE(port);
    m().out(port, 0x12);
    EXPECT_EQ(m().in(port), 0xFF);
  }
  EXPECT_EQ(m().picImr(), platform::Pic8259::biosMask) << "no stray write reached the 8259";
}

TEST_F(SyncMachine, each_uart_answers_at_its_own_base) {
  for (int com = 0; com < platform::comPorts; ++com) {
    m().out(static_cast<uint16_t>(platform::uartBase[com] + 7), static_cast<uint8_t>(0xA0 + com));
  }
  for (int com = 0; com < platform::comPorts; ++com) {
    SCOPED_TRACE("COM" + std::to_string(com + 1));
    const uint16_t base = platform::uartBase[com];
    EXPECT_EQ(m().in(static_cast<uint16_t>(base + 7)), 0xA0 + com) << "scratch register";
    EXPECT_EQ(m().in(static_cast<uint16_t>(base + 5)), 0x60) << "LSR: transmitter empty";
    EXPECT_EQ(m().in(static_cast<uint16_t>(base + 2)), 0x01) << "IIR: nothing pending";
  }
}

TEST_F(SyncMachine, pic_is_at_0x20_and_0x21) {
  m().out(picMask, 0x5A);
  EXPECT_EQ(m().picImr(), 0x5A);
  EXPECT_EQ(m().in(picMask), 0x5A);
  m().out(picCommand, 0x0B);  // OCW3: read ISR
  EXPECT_EQ(m().in(picCommand), 0x00);
}

TEST_F(SyncMachine, recorder_sees_every_access_in_order_with_its_value) {
  record();
  m().out(com1 + 7, 0x5A);
  (void)m().in(com1 + 7);
  (void)m().in(0x100);
  m().out(picMask, 0xFE);
  m().setRecorder(nullptr);
  (void)m().in(com1 + 7);
  const std::vector<IoAccess> expected = {
      {IoDir::out, com1 + 7, 0x5A},
      {IoDir::in, com1 + 7, 0x5A},
      {IoDir::in, 0x100, 0xFF},
      {IoDir::out, picMask, 0xFE},
  };
  EXPECT_EQ(accesses_, expected) << describe(accesses_);
}

// ---- The wire of each port -------------------------------------------------------------------

TEST_F(SyncMachine, each_uart_drives_its_own_line) {
  for (int com = 0; com < platform::comPorts; ++com) {
    SCOPED_TRACE("COM" + std::to_string(com + 1));
    SyncRunner fresh;
    const uint16_t base = platform::uartBase[com];
    auto line = [&](int c) -> MemLine& { return *static_cast<MemLine*>(fresh.line(c)); };

    fresh.out(static_cast<uint16_t>(base + 3), 0x80);
    EXPECT_EQ(line(com).activations(), 1) << "opening the divisor latch opens the device";
    fresh.out(base, 12);
    fresh.out(static_cast<uint16_t>(base + 3), 0x06);
    const platform::LineParams params{9600, 7, platform::Parity::none, 2};
    EXPECT_EQ(line(com).params(), params);
    fresh.out(static_cast<uint16_t>(base + 4), 0x03);
    EXPECT_TRUE(line(com).dtr());
    EXPECT_TRUE(line(com).rts());
    fresh.out(base, 'Z');
    EXPECT_EQ(line(com).sent(), "Z");

    line(com).setModemInputs({.cts = false, .dsr = true, .ri = false, .dcd = true});
    fresh.step();
    EXPECT_EQ(fresh.in(static_cast<uint16_t>(base + 6)), 0xA1) << "CTS off and changed";

    for (int other = 0; other < platform::comPorts; ++other) {
      if (other == com) continue;
      EXPECT_EQ(line(other).activations(), 0) << "COM" << other + 1;
      EXPECT_EQ(line(other).sent(), "") << "COM" << other + 1;
    }
  }
}

TEST_F(SyncMachine, a_busy_line_keeps_thre_clear_until_it_has_passed_the_character_on) {
  programUart(m(), 0);
  wire().holdTx(true);
  m().out(com1, 'A');
  m().step();
  EXPECT_EQ(m().in(com1 + 5) & 0x20, 0) << "held by the line";
  wire().releaseTx();
  m().step();
  EXPECT_EQ(m().in(com1 + 5) & 0x60, 0x60);
}

TEST_F(SyncMachine, a_port_without_a_line_has_nothing_on_its_wire) {
  auto lines = testbus::memLines();
  lines[1] = nullptr;
  SyncRunner bare(std::move(lines));
  const uint16_t com2 = platform::uartBase[1];
  EXPECT_EQ(bare.line(1), nullptr);
  programUart(bare, 1);
  bare.out(com2, 'x');
  bare.step();
  EXPECT_EQ(bare.in(com2 + 5), 0x60) << "the character went nowhere at once";
  EXPECT_EQ(bare.in(com2 + 2), 0x01) << "nothing received";
  EXPECT_EQ(bare.in(com2 + 6), 0xB0) << "modem inputs steady: CTS, DSR and DCD on";
}

// ---- Interrupt delivery ----------------------------------------------------------------------

TEST_F(SyncMachine, a_received_character_reaches_the_vector_of_its_port_irq) {
  struct Case {
    int com;
    int vector;
    platform::interruptHandler handler;
  };
  const Case kCases[] = {
      {0, 0x0C, &serveUart<0x0C, 0>},
      {1, 0x0B, &serveUart<0x0B, 1>},
      {2, 0x0C, &serveUart<0x0C, 2>},
      {3, 0x0B, &serveUart<0x0B, 3>},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("COM" + std::to_string(c.com + 1));
    SyncRunner fresh;
    platform::installRunner(&fresh);
    serviceLog().reset();
    fresh.out(picMask, 0xFF);
    fresh.setvect(c.vector, c.handler);
    programUart(fresh, c.com);
    std::vector<IoAccess> seen;
    fresh.setRecorder([&](const IoAccess& a) { seen.push_back(a); });

    static_cast<MemLine*>(fresh.line(c.com))->inject("k");
    EXPECT_TRUE(fresh.step());

    EXPECT_EQ(serviceLog().text(), "k");
    EXPECT_EQ(serviceLog().vectors, std::vector<int>{c.vector});
    EXPECT_EQ(fresh.interruptsDelivered(), 1u);
    EXPECT_EQ(fresh.picIsr(), 0) << "the handler's EOI reached the 8259";
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (IoAccess{IoDir::out, picCommand, 0x20})) << describe(seen);
    fresh.setRecorder(nullptr);
  }
  platform::installRunner(machine_.get());
}

TEST_F(SyncMachine, a_burst_is_served_in_one_handler_call) {
  maskTimer();
  m().setvect(0x0C, &serveUart<0x0C, 0>);
  programUart(m(), 0);
  std::string burst;
  for (int i = 0; i < 200; ++i) burst += static_cast<char>(i);
  wire().inject(burst);

  m().step();

  EXPECT_EQ(serviceLog().calls, 1);
  EXPECT_EQ(serviceLog().text(), burst);
  EXPECT_EQ(wire().waiting(), 0u);
}

// A handler that stops after a bounded number of IIR reads must not be left with the line high
// (the 8259 is edge-triggered and would never ask again): an endless burst still comes through.
TEST_F(SyncMachine, a_long_burst_reaches_a_bounded_handler_over_several_calls) {
  maskTimer();
  m().setvect(0x0C, &serveUart<0x0C, 0, 300>);
  programUart(m(), 0);
  std::string burst;
  for (int i = 0; i < 3000; ++i) burst += static_cast<char>('a' + i % 26);
  wire().inject(burst);

  settle();

  EXPECT_EQ(serviceLog().text(), burst);
  EXPECT_GT(serviceLog().calls, 1);
}

TEST_F(SyncMachine, an_empty_vector_is_an_unhandled_interrupt) {
  maskTimer();
  m().setvect(0x0C, nullptr);
  programUart(m(), 0);
  wire().inject("x");
  m().step();
  EXPECT_EQ(m().interruptsDelivered(), 1u);
  EXPECT_EQ(m().picIsr(), 0x10) << "nothing ended it";
}

TEST_F(SyncMachine,
       the_handler_reaches_the_machine_that_interrupted_even_when_another_is_installed) {
  SyncRunner other;
  other.out(picMask, 0xFF);
  other.setvect(0x0C, &serveUart<0x0C, 0>);
  programUart(other, 0);
  std::vector<IoAccess> otherSaw;
  other.setRecorder([&](const IoAccess& a) { otherSaw.push_back(a); });
  record();

  static_cast<MemLine*>(other.line(0))->inject("q");
  other.step();

  EXPECT_EQ(serviceLog().text(), "q");
  EXPECT_FALSE(otherSaw.empty());
  EXPECT_TRUE(accesses_.empty()) << describe(accesses_);
  other.setRecorder(nullptr);
}

// ---- The interrupt flag ----------------------------------------------------------------------

TEST_F(SyncMachine, interrupt_flag_nests_as_save_disable_restore) {
  EXPECT_TRUE(m().saveFlag());
  const platform::cpuFlags outer = m().saveFlag();
  m().disable();
  EXPECT_FALSE(m().saveFlag());
  const platform::cpuFlags inner = m().saveFlag();
  m().disable();
  m().restoreFlag(inner);
  EXPECT_FALSE(m().saveFlag()) << "the inner restore leaves interrupts off";
  m().restoreFlag(outer);
  EXPECT_TRUE(m().saveFlag());
  m().restoreFlag(true);
  EXPECT_TRUE(m().saveFlag()) << "restoring an enabled flag twice is harmless";
  m().disable();
  m().enable();
  EXPECT_TRUE(m().saveFlag());
  m().enable();
  EXPECT_TRUE(m().saveFlag());
}

TEST_F(SyncMachine, a_disabled_section_holds_off_delivery_until_restore) {
  maskTimer();
  m().setvect(0x0C, &serveUart<0x0C, 0>);
  programUart(m(), 0);
  const platform::cpuFlags flags = m().saveFlag();
  m().disable();
  wire().inject("x");
  m().step();
  EXPECT_EQ(serviceLog().calls, 0);
  EXPECT_EQ(wire().waiting(), 0u) << "the device side moved the character into the UART";
  m().restoreFlag(flags);
  m().step();
  EXPECT_EQ(serviceLog().text(), "x");
}

TEST_F(SyncMachine, inside_a_handler_interrupts_are_off_and_enable_keeps_them_off) {
  probe = FlagProbe{};
  m().setvect(8, &probeFlag);
  m().step();  // the timer's pace starts now
  clock_.advanceTicks(1);
  m().step();
  EXPECT_EQ(m().interruptsDelivered(), 1u);
  EXPECT_FALSE(probe.beforeEnable);
  EXPECT_FALSE(probe.afterEnable) << "the main line stays suspended while a handler runs";
  EXPECT_TRUE(m().saveFlag()) << "the flag is free again after the handler";
}

// ---- The interval timer ----------------------------------------------------------------------

TEST_F(SyncMachine, channel0_raises_irq0_on_absolute_deadlines) {
  struct Case {
    uint32_t divisor;
    int64_t seconds;
    int64_t stepNs;  // not a multiple of the period: each tick is seen late
  };
  const Case kCases[] = {
      {1191, 5, 700 * 1000},         // the tick hook's rate for 55 times the standard
      {65536, 10, 7 * 1000 * 1000},  // the standard tick, programmed as 0
      {6553, 5, 3 * 1000 * 1000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("divisor " + std::to_string(c.divisor));
    m().setvect(8, &countTick);
    m().out(0x43, 0x36);
    m().out(0x40, static_cast<uint8_t>(c.divisor & 0xFF));
    m().out(0x40, static_cast<uint8_t>((c.divisor >> 8) & 0xFF));
    m().step();
    ticks = 0;

    run(c.seconds * platform::nsPerSecond, c.stepNs);

    const int64_t expected = c.seconds * platform::pitHz / c.divisor;
    EXPECT_NEAR(ticks.load(), expected, 1);
  }
}

TEST_F(SyncMachine, pacing_far_behind_starts_again_instead_of_bursting) {
  m().setvect(8, &countTick);
  m().step();
  clock_.advanceNs(10 * platform::nsPerSecond);
  m().step();
  EXPECT_EQ(ticks, 1);
  run(platform::pitCountsToNs(65536) + 1000, 1000 * 1000);
  EXPECT_EQ(ticks, 2) << "one period after the new start";
}

void chainedTick() {
  ++ticks;
  platform::biosTickService();
}

// Under the BIOS's own tick service nothing would see an IRQ0: the ticks pass unseen, and nothing
// is due on the timer's account. A hook that chains to the service gets each one, ended there.
TEST_F(SyncMachine, under_the_bios_tick_service_the_ticks_pass_unseen_and_a_hook_gets_each) {
  record();
  m().step();
  clock_.advanceTicks(3);
  m().step();
  EXPECT_EQ(m().interruptsDelivered(), 0u);
  EXPECT_EQ(accesses_, std::vector<IoAccess>{}) << describe(accesses_);
  EXPECT_FALSE(m().machine().tickHooked());
  EXPECT_EQ(m().machine().nextDeadlineNs(), -1);

  m().setvect(8, &chainedTick);
  EXPECT_TRUE(m().machine().tickHooked());
  EXPECT_GT(m().machine().nextDeadlineNs(), clock_.now()) << "a tick from the last start";
  clock_.advanceTicks(1);
  m().step();
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(m().picIsr(), 0);
  const std::vector<IoAccess> expected = {{IoDir::out, picCommand, 0x20}};
  EXPECT_EQ(accesses_, expected) << describe(accesses_);
  EXPECT_EQ(m().getvect(0x0B), nullptr);
  EXPECT_EQ(m().getvect(0x0C), nullptr);
}

// ---- Wires and floods ------------------------------------------------------------------------

// A MemLine that counts the UART's calls for input and modem inputs.
class CountingLine : public MemLine {
 public:
  int receive() override {
    ++pulls;
    return MemLine::receive();
  }
  platform::ModemInputs modemInputs() const override {
    ++pulls;
    return MemLine::modemInputs();
  }
  mutable int pulls = 0;
};

// A pass looks only at wires whose host side had news: a drained wire is not asked again until
// its descriptor reports something.
TEST_F(SyncMachine, a_step_asks_only_the_wires_whose_host_side_had_news) {
  platform::Lines lines;
  std::array<CountingLine*, platform::comPorts> counted{};
  for (int com = 0; com < platform::comPorts; ++com) {
    auto line = std::make_unique<CountingLine>();
    counted[com] = line.get();
    lines[com] = std::move(line);
  }
  SyncRunner own(std::move(lines));
  platform::installRunner(&own);
  own.setvect(0x0C, &serveUart<0x0C, 0>);
  programUart(own, 0);
  own.settle();
  for (CountingLine* line : counted) line->pulls = 0;

  for (int i = 0; i < 10; ++i) own.step();
  for (int com = 0; com < platform::comPorts; ++com) EXPECT_EQ(counted[com]->pulls, 0) << com;

  counted[0]->inject("xyz");
  own.settle();
  EXPECT_EQ(serviceLog().text(), "xyz");
  EXPECT_GT(counted[0]->pulls, 0);
  EXPECT_LE(counted[0]->pulls, 10) << "a few calls for three characters";
  for (int com = 1; com < platform::comPorts; ++com) EXPECT_EQ(counted[com]->pulls, 0) << com;
  platform::installRunner(machine_.get());
}

// A flood is taken at once up to a burst of two longest frames, and then no faster than a
// 115200-baud line carries it in the programmed format; the budget comes back with idle time, so
// a reply after a quiet moment is taken whole at once.
TEST_F(SyncMachine, a_flood_is_taken_at_line_speed_once_a_burst_has_come_through) {
  maskTimer();
  m().machine().paceReceivers(true);
  m().setvect(0x0C, &serveUart<0x0C, 0>);
  programUart(m(), 0);  // 8N1: 10 bits, 11,520 characters a second at 115200 baud
  constexpr int64_t characterNs = 10 * platform::nsPerSecond / 115200;
  settle();
  wire().inject(std::string(5000, 'f'));
  settle();
  EXPECT_EQ(serviceLog().text().size(), 1026u);
  const int64_t due = m().machine().nextDeadlineNs();
  EXPECT_GT(due, clock_.now()) << "the paced receiver's next batch is due later";

  struct Interval {
    int64_t ns;
    std::size_t taken;
  };
  const Interval kIntervals[] = {
      {characterNs - 1, 0},  // not a whole character's time yet
      {1, 1},
      {100 * characterNs, 100},
      {2500 * characterNs, 1026},  // a burst at most, however long the line was quiet
  };
  for (const Interval& i : kIntervals) {
    SCOPED_TRACE(i.ns);
    const std::size_t before = serviceLog().text().size();
    clock_.advanceNs(i.ns);
    settle();
    EXPECT_EQ(serviceLog().text().size() - before, i.taken);
  }
  EXPECT_EQ(wire().waiting(), 5000u - 1026 - 1 - 100 - 1026);

  // 7E2: 11 bits a character.
  m().out(com1 + 3, 0x1E);
  const std::size_t before = serviceLog().text().size();
  clock_.advanceNs(110 * 11 * platform::nsPerSecond / 115200);
  settle();
  EXPECT_EQ(serviceLog().text().size() - before, 110u);
}

// ---- Halt ------------------------------------------------------------------------------------

TEST_F(SyncMachine, halt_returns_at_once_after_a_delivery_and_otherwise_at_the_tick_boundary) {
  maskTimer();
  m().setvect(0x0C, &serveUart<0x0C, 0>);
  programUart(m(), 0);
  clock_.setNs(platform::ticksToNs(100) + 12345);

  wire().inject("a");
  m().halt();
  EXPECT_EQ(serviceLog().text(), "a");
  EXPECT_EQ(clock_.now(), platform::ticksToNs(100) + 12345) << "no time passed";

  m().halt();
  EXPECT_EQ(clock_.now(), platform::ticksToNs(101));
  m().halt();
  EXPECT_EQ(clock_.now(), platform::ticksToNs(102));

  // With interrupts off nothing can be delivered: the halt lasts to the boundary.
  m().disable();
  wire().inject("b");
  m().halt();
  EXPECT_EQ(clock_.now(), platform::ticksToNs(103));
  EXPECT_EQ(serviceLog().text(), "a");
  m().enable();
  m().halt();
  EXPECT_EQ(serviceLog().text(), "ab");
  EXPECT_EQ(clock_.now(), platform::ticksToNs(103));
}

// ---- The installed machine -------------------------------------------------------------------

TEST_F(SyncMachine, platform_operations_reach_the_installed_machine) {
  record();
  platform::outportb(com1 + 7, 0x33);
  EXPECT_EQ(platform::inportb(com1 + 7), 0x33);
  platform::setvect(0x0C, &serveUart<0x0C, 0>);
  EXPECT_EQ(m().getvect(0x0C), (&serveUart<0x0C, 0>));
  EXPECT_EQ(platform::getvect(0x0C), (&serveUart<0x0C, 0>));
  platform::disable();
  EXPECT_FALSE(m().saveFlag());
  platform::restoreFlag(true);
  EXPECT_TRUE(platform::saveFlag());
  EXPECT_EQ(accesses_.size(), 2u);
  EXPECT_EQ(&platform::machine(), &machine_->machine());
}

// A test (or a program) that installs no runner fails loudly at its first use of the hardware,
// instead of reaching for a host device.
TEST(NoRunner, using_the_hardware_without_a_runner_ends_the_program_with_a_message) {
  platform::installRunner(nullptr);
  EXPECT_DEATH(platform::inportb(0x3F8 + 5), "no runner");
  EXPECT_DEATH(platform::halt(), "no runner");
  // The interrupt-flag brackets of static constructors run before any board exists.
  platform::disable();
  EXPECT_FALSE(platform::saveFlag());
  platform::enable();
  EXPECT_TRUE(platform::saveFlag());
}

}  // namespace

namespace {

// A runner's side of the machine that keeps the time of day the BIOS count is read from.
struct TimeOfDay final : platform::MachineEvents {
  void interruptDelivered(int) override {}
  void deviceWork() override {}
  int64_t timeOfDayNs() override { return ns; }
  int64_t ns = 0;
};

uint16_t latchChannel0(platform::Machine& m) {
  m.out(0x43, 0x00);  // counter latch, channel 0
  const uint8_t low = m.in(0x40);
  return static_cast<uint16_t>(low | m.in(0x40) << 8);
}

}  // namespace

// Under the BIOS's own tick a latch of channel 0 tells where the channel stands in the tick, as
// on the PC: 65,536 input clocks a tick, counting down.
TEST(PitLatch, a_latched_count_is_where_channel_0_stands_in_the_current_bios_tick) {
  TimeOfDay time;
  platform::Machine m({}, &time);
  platform::installBios(m);
  struct Case {
    int64_t ns;
    uint16_t count;
  };
  const int64_t tick7 = platform::ticksToNs(7);
  const Case cases[] = {
      {tick7, 0},                           // the tick begins: 65,536 (0) to go
      {tick7 + 1'000'000, 65536 - 1193},    // 1 ms in: 1,193 input clocks gone
      {tick7 + 27'000'000, 65536 - 32215},  // 27 ms in
      {platform::ticksToNs(8) - 1, 1},      // the last clock of the tick
      // The day's last tick, to its last nanosecond, stands at its last clock: the latch never
      // begins another tick that the BIOS count does not have.
      {platform::nsPerDay - 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    time.ns = c.ns;
    EXPECT_EQ(latchChannel0(m), c.count);
  }
}

// Through the day's last ticks up to midnight, the BIOS count and the latched count together
// (the fine clock's parts) never step back, and midnight itself begins tick 0 at its first clock.
TEST(PitLatch, the_count_and_the_latch_never_step_back_before_midnight) {
  TimeOfDay time;
  platform::Machine m({}, &time);
  platform::installBios(m);
  constexpr int64_t last = platform::biosTicksPerDay - 1;
  int64_t previous = -1;
  for (int64_t ns = platform::ticksToNs(last - 3); ns < platform::nsPerDay; ns += 997'123) {
    SCOPED_TRACE(ns);
    time.ns = ns;
    const int64_t ticks = std::min(platform::nsToTicks(ns), last);  // as biostime has it
    const int64_t position = ticks * 65536 + ((65536 - latchChannel0(m)) & 0xFFFF);
    EXPECT_GE(position, previous);
    previous = position;
  }
  EXPECT_EQ(platform::nsToTicks(platform::nsPerDay - 1), last) << "the day holds its ticks";
  time.ns = 0;
  EXPECT_EQ(latchChannel0(m), 0);
}

// The conversions between nanoseconds, BIOS ticks and timer counts split their operands so as to
// stay in 64 bits: they give what the exact products give, over a day, a week and at the edges
// where rounding turns.
TEST(TimeUnits, the_64_bit_conversions_agree_with_exact_arithmetic) {
  __extension__ using Wide = __int128;
  const auto down = [](int64_t x, int64_t num, int64_t den) {
    return static_cast<int64_t>(static_cast<Wide>(x) * num / den);
  };
  const auto up = [](int64_t x, int64_t num, int64_t den) {
    return static_cast<int64_t>((static_cast<Wide>(x) * num + den - 1) / den);
  };
  constexpr int64_t week = 7 * platform::nsPerDay;
  std::vector<int64_t> values = {
      0, 1, 838, 839, 54'925'493, 54'925'494, platform::nsPerDay - 1, platform::nsPerDay, week};
  for (int64_t x = 12'345; x < week; x += 86'399'999'999) values.push_back(x);
  for (const int64_t x : values) {
    SCOPED_TRACE(x);
    EXPECT_EQ(platform::nsToTicks(x), down(x, platform::biosTicksPerDay, platform::nsPerDay));
    EXPECT_EQ(platform::nsToPitCounts(x), down(x, platform::pitHz, platform::nsPerSecond));
    const int64_t ticks = x % (8 * platform::biosTicksPerDay);
    EXPECT_EQ(platform::ticksToNs(ticks), up(ticks, platform::nsPerDay, platform::biosTicksPerDay));
    const int64_t counts = x / 8;  // a week of counts and more
    EXPECT_EQ(platform::pitCountsToNs(counts),
              down(counts, platform::nsPerSecond, platform::pitHz));
  }
}

TEST(PitLatch, a_runner_that_keeps_no_clock_latches_the_reload_value) {
  platform::Machine m({});
  platform::installBios(m);
  EXPECT_EQ(latchChannel0(m), 0) << "65,536, the BIOS's count";
}
