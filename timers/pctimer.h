// Module PCTIMER: software timers kept in one chain, and an optional hook on the PC timer tick.
//
// How it works
// - Every timer is in the chain headed by timerPtr from the end of its construction to the start
//   of its destruction, oldest first. The chain and the fields the hook uses are changed with
//   interrupts disabled.
// - Polled: start(val) records the BIOS tick count at which the timer is due, and the count at
//   which it was armed (armedAt); flag() compares the due count with the present count. The count
//   returns to 0 at midnight (0x1800B0 ticks a day); for a timer armed by start or by its own
//   retrigger, flag() sees that (the count is then below armedAt) and takes the count as of the
//   next day, so a started timer runs out about val ticks after start at any time of day. A due
//   count given by loadCurrent, or a preset changed by loadPreset, is compared exactly: the
//   next-day view needs the count at arming, which only start and the retrigger know.
// - Counted down: while the tick hook is installed (installTimerHandler), newTimer runs on every
//   hook tick, counts down each running timer, marks (status) and calls back (isr) the ones that
//   reach 0 and reloads the retriggering ones from preset; the previous interrupt-8 handler is
//   still called once every timerMult hook ticks, and newTimer ends the interrupt at the 8259
//   itself on the other ticks.
// - Both ways at once: a timer armed with start holds an absolute BIOS count, not ticks left, so
//   the hook leaves it alone (member polled, set by start, cleared by stop and loadCurrent); it
//   keeps running on the BIOS count through flag(). While the hook is installed, start, stop and
//   flag make their changes with interrupts disabled, as the hook may walk the chain at any time.
// - Installing the hook starts its count of ticks afresh (timerCount = 0), also after a removal.
//   installTimerHandler with a factor below 1, or while the hook is installed, and
//   removeTimerHandler while it is not installed, leave everything as it was.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

enum timerMode : int8_t { TM_PULSE = 0, TM_RETRIG = 1 };

class timer {
 public:
  timer();
  timer(timerMode tMode, void (*timerIsr)());
  ~timer();
  timer(const timer&) = delete;
  timer& operator=(const timer&) = delete;

  // On the free store: a null pointer, and no timer, when no storage is left.
  static void* operator new(std::size_t size) noexcept;
  static void operator delete(void* p) noexcept;

  void start(int32_t val);
  void stop();
  int16_t flag();
  void loadPreset(int32_t val);
  void loadCurrent(int32_t val);
  void setMode(timerMode tmode);
  void setIsr(void (*timerIsr)());

  int8_t mode;
  int8_t status;
  int32_t preset;
  int32_t current;
  timer* nextTimer;
  void (*isr)();
  // Armed by start (or by flag's retrigger): current is a BIOS count, armed at the count armedAt,
  // and the tick hook does not count it down.
  bool polled;
  int32_t armedAt;
};

extern timer* timerPtr;

// Timer-tick hook.
extern int16_t timerMult;
extern int16_t timerCount;
extern platform::interruptHandler oldTimer;
void newTimer();
void installTimerHandler(int16_t newMult);
void removeTimerHandler();

// Halts until an interrupt, or until the first running timer armed on the BIOS count (start) is
// due: a wait on such timers sleeps to its deadline, not from tick to tick. A plain halt when
// none runs.
void haltUntilDue();

// Fine clock: microseconds since midnight, the BIOS tick count refined within the tick by the
// count of the interval timer's channel 0, latched through ports 0x43 and 0x40. Channel 0 counts
// 65,536 input clocks (1.193182 MHz) a tick; the first reading puts it into mode 2 (rate
// generator), whose count falls once per clock from 65,536 to 1, with that same count, so the
// tick rate stays as the BIOS set it. While the tick hook is installed channel 0 runs faster, and
// the clock reads whole ticks only. Back to 0 at midnight, as the BIOS count.
int64_t pcMicros();
// The BIOS count alone, in the fine clock's microseconds: up to a tick (54,925) behind the true
// time, and cheap to read, for a bound far longer than a tick. Spans between these readings
// (pcMicrosBetween) lose at most a tick.
int64_t pcTickMicros();
inline constexpr int64_t pcTickMicrosResolution = 54925;
// Microseconds from `since`, an earlier pcMicros(), to now; a span across midnight counts too.
int64_t pcMicrosSince(int64_t since);
// Microseconds from `since` to `now`, both pcMicros() readings; a span across midnight counts too,
// and a reading behind `since` by less than half a day is no time at all.
int64_t pcMicrosBetween(int64_t since, int64_t now);
// How far a reading may be behind the true time: 1 once channel 0's latched count has been seen
// to move (up to 64 readings are taken to see it); a whole tick (54,925) where it does not, and
// while the tick hook is installed. A wait that must not end early waits this much longer than
// its length.
int64_t pcMicrosResolution();
// The reading from its parts: the BIOS count before and after the latch, and the latched count
// (0 stands for 65,536). A tick that came between the two BIOS reads counts when the latched
// count shows the new tick begun (less than half of it run).
int64_t fineMicros(int32_t ticksBefore, int32_t ticksAfter, uint16_t latched);
