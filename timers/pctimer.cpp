#include "timers/pctimer.h"

#include <algorithm>
#include <new>

timer* timerPtr = nullptr;

int16_t timerMult = 1;
int16_t timerCount = 0;
platform::interruptHandler oldTimer = nullptr;

namespace {

// The BIOS time-of-day count returns to 0 after this many ticks.
constexpr int64_t biosTicksPerDay = 0x1800B0;

// Interval timer (8253/8254) and interrupt controller (8259) ports and commands.
constexpr int timerVector = 8;  // IRQ0
constexpr uint16_t pitControlPort = 0x43;
constexpr uint16_t pitChannel0Port = 0x40;
constexpr uint8_t pitChannel0Mode3Binary = 0x36;  // channel 0, low then high byte, square wave
constexpr uint8_t pitChannel0Mode2Binary = 0x34;  // channel 0, low then high byte, rate generator
constexpr uint8_t pitLatchChannel0 = 0x00;
constexpr int32_t pitStandardCount = 0x10000;  // a programmed 0 counts 65,536
constexpr int64_t pitClockHz = 1193182;
constexpr int64_t microsPerSecond = 1000000;
constexpr int64_t microsPerDay = biosTicksPerDay * pitStandardCount * microsPerSecond / pitClockHz;

// Set once the fine clock has put channel 0 into mode 2; the tick hook's programming undoes it.
bool fineClockMode = false;
// Whether channel 0's latched count has been seen to move since it was put into mode 2, and the
// count latched last: until it moves, the clock reads whole ticks only.
bool fineCountMoves = false;
bool moveLookedFor = false;  // the resolution has looked for it moving since the mode was set
bool haveLatched = false;
uint16_t lastLatched = 0;
// Readings a resolution asked for takes at most to see a count move: far more than one count's
// time on the emulated bus, and no time at all where the clock stands still.
constexpr int movingCountReadings = 64;

// Set while newTimer holds interrupt 8: the main line then brackets its timer changes.
bool hookInstalled = false;

// a + b with 32-bit wrap-around.
int32_t sum32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

void linkTimer(timer* t) {
  platform::InterruptsOff off;
  if (timerPtr == nullptr) {
    timerPtr = t;
  } else {
    timer* last = timerPtr;
    while (last->nextTimer != nullptr) last = last->nextTimer;
    last->nextTimer = t;
  }
  t->nextTimer = nullptr;
}

void unlinkTimer(timer* t) {
  platform::InterruptsOff off;
  if (timerPtr == t) {
    timerPtr = t->nextTimer;
    return;
  }
  for (timer* p = timerPtr; p != nullptr; p = p->nextTimer) {
    if (p->nextTimer == t) {
      p->nextTimer = t->nextTimer;
      return;
    }
  }
}

// The present BIOS count as a timer sees it. One armed on the BIOS count (by start or its
// retrigger) knows the count it was armed at: a count below that has passed midnight since, and
// is taken as of the next day. Any other running timer compares the count as it is.
int64_t countSeenBy(const timer& t, int32_t count) {
  return t.polled && count < t.armedAt ? count + biosTicksPerDay : count;
}

// Arms t on the BIOS count: due `length` ticks after `count`.
void armAt(timer& t, int32_t count, int32_t length) {
  t.current = sum32(count, length);
  t.armedAt = count;
  t.polled = true;
}

// One hook tick for one timer.
void countDown(timer& t) {
  if (t.current == 0 || t.polled) return;
  --t.current;
  if (t.current != 0) return;
  t.status = 1;
  if (t.isr != nullptr) t.isr();
  if (t.mode == TM_RETRIG) t.current = t.preset;
}

void programChannel0(uint16_t count, uint8_t mode = pitChannel0Mode3Binary) {
  platform::InterruptsOff off;
  fineClockMode = mode == pitChannel0Mode2Binary;
  fineCountMoves = false;
  moveLookedFor = false;
  haveLatched = false;
  platform::outportb(pitControlPort, mode);
  platform::outportb(pitChannel0Port, static_cast<uint8_t>(count & 0xFF));
  platform::outportb(pitChannel0Port, static_cast<uint8_t>(count >> 8));
}

}  // namespace

timer::timer() : timer(TM_PULSE, nullptr) {}

timer::timer(timerMode tMode, void (*timerIsr)())
    : mode(tMode),
      status(0),
      preset(0),
      current(0),
      nextTimer(nullptr),
      isr(timerIsr),
      polled(false),
      armedAt(0) {
  linkTimer(this);
}

timer::~timer() {
  platform::InterruptsOff off;
  unlinkTimer(this);
}

void* timer::operator new(std::size_t size) noexcept {
  return ::operator new(size, std::nothrow);
}

void timer::operator delete(void* p) noexcept {
  ::operator delete(p);
}

void timer::start(int32_t val) {
  platform::InterruptsOff off(hookInstalled);
  preset = val;
  armAt(*this, platform::biostime(0), val);
}

void timer::stop() {
  platform::InterruptsOff off(hookInstalled);
  preset = 0;
  current = 0;
  polled = false;
}

int16_t timer::flag() {
  platform::InterruptsOff off(hookInstalled);
  if (current == 0) return 0;
  const int32_t count = platform::biostime(0);
  if (countSeenBy(*this, count) <= current) return 0;
  // The next run-out of a retriggering timer counts from this poll.
  if (mode == TM_RETRIG)
    armAt(*this, count, preset);
  else
    current = 0;
  return 1;
}

void timer::loadPreset(int32_t val) {
  platform::InterruptsOff off;
  preset = val;
}

void timer::loadCurrent(int32_t val) {
  platform::InterruptsOff off;
  current = val;
  polled = false;
}

void timer::setMode(timerMode tmode) {
  platform::InterruptsOff off;
  mode = tmode;
}

void timer::setIsr(void (*timerIsr)()) {
  platform::InterruptsOff off;
  isr = timerIsr;
}

void haltUntilDue() {
  int64_t due = -1;
  int32_t count;
  {
    platform::InterruptsOff off(hookInstalled);
    count = platform::biostime(0);
    for (const timer* t = timerPtr; t != nullptr; t = t->nextTimer) {
      if (t->current == 0 || !t->polled) continue;
      // flag() sees the run-out at the count after `current`, in the day the timer was armed.
      const int64_t at = int64_t{t->current} + 1 - (count < t->armedAt ? biosTicksPerDay : 0);
      due = due < 0 ? at : std::min(due, at);
    }
  }
  if (due > count) {
    platform::haltUntilTicks(due);
  } else {
    platform::halt();
  }
}

void newTimer() {
  timer* t = timerPtr;
  platform::enable();
  for (; t != nullptr; t = t->nextTimer) countDown(*t);
  if (++timerCount == timerMult) {
    timerCount = 0;
    oldTimer();  // the standard tick service; it ends the interrupt itself
  } else {
    platform::outportb(platform::picCommand, platform::picEoi);
  }
}

void installTimerHandler(int16_t newMult) {
  if (newMult < 1 || hookInstalled) return;
  platform::InterruptsOff off;
  timerMult = newMult;
  timerCount = 0;
  const auto newCount = static_cast<uint16_t>(pitStandardCount / static_cast<int32_t>(newMult));
  oldTimer = platform::getvect(timerVector);
  platform::setvect(timerVector, newTimer);
  hookInstalled = true;
  programChannel0(newCount);
}

void removeTimerHandler() {
  if (!hookInstalled) return;
  platform::InterruptsOff off;
  platform::setvect(timerVector, oldTimer);
  programChannel0(0);
  hookInstalled = false;
}

int64_t fineMicros(int32_t ticksBefore, int32_t ticksAfter, uint16_t latched) {
  // Input clocks since the tick began: 0 right at it (the count reloads to 65,536), 65,535 at 1.
  const int32_t elapsed = (pitStandardCount - latched) & (pitStandardCount - 1);
  const int32_t ticks =
      ticksBefore == ticksAfter || elapsed >= pitStandardCount / 2 ? ticksBefore : ticksAfter;
  const int64_t clocks = static_cast<int64_t>(ticks) * pitStandardCount + elapsed;
  return clocks * microsPerSecond / pitClockHz;
}

int64_t pcMicros() {
  const int32_t before = platform::biostime(0);
  uint16_t latched = 0;
  if (!hookInstalled) {
    const platform::InterruptsOff off;
    if (!fineClockMode) programChannel0(0, pitChannel0Mode2Binary);
    platform::outportb(pitControlPort, pitLatchChannel0);
    const uint8_t low = platform::inportb(pitChannel0Port);
    const uint8_t high = platform::inportb(pitChannel0Port);
    latched = static_cast<uint16_t>(low | high << 8);
    if (haveLatched && latched != lastLatched) fineCountMoves = true;
    lastLatched = latched;
    haveLatched = true;
  }
  return fineMicros(before, platform::biostime(0), latched);
}

int64_t pcTickMicros() {
  const int32_t ticks = platform::biostime(0);
  return fineMicros(ticks, ticks, 0);
}

// Two readings closer than one count of channel 0 (838 ns) latch the same count, as the first
// two of a wait often do: before the count is taken for one that never moves (whole ticks), a
// few more readings look for it moving, once for each setting of the mode.
int64_t pcMicrosResolution() {
  if (!moveLookedFor && !hookInstalled) {
    for (int i = 0; i < movingCountReadings && !fineCountMoves; ++i) pcMicros();
    moveLookedFor = true;
  }
  return fineCountMoves && !hookInstalled ? 1 : fineMicros(1, 1, 0);
}

// Back by more than half a day is midnight passed; back by less is a reading taken on another
// path a moment before (never a time-out's worth): no time at all.
int64_t pcMicrosBetween(int64_t since, int64_t now) {
  const int64_t span = now - since;
  if (span < -microsPerDay / 2) return span + microsPerDay;
  return std::max<int64_t>(span, 0);
}

int64_t pcMicrosSince(int64_t since) {
  return pcMicrosBetween(since, pcMicros());
}
