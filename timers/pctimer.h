// Module PCTIMER: software timers kept in one chain, and an optional hook on the PC timer tick.
//
// How it works
// - Every timer is in the chain headed by timerPtr from the end of its construction to the start
//   of its destruction, oldest first. The chain and the fields the hook uses are changed with
//   interrupts disabled.
// - Polled: start(val) records the BIOS tick count at which the timer is due; flag() compares it
//   with the present count. The count returns to 0 at midnight; flag() sees that (the count is then
//   more than preset below the due count) and takes the count as of the next day, so a started
//   timer runs out about val ticks after start at any time of day.
// - Counted down: while the tick hook is installed (installTimerHandler), newTimer runs on every
//   hook tick, counts down each running timer, marks (status) and calls back (isr) the ones that
//   reach 0 and reloads the retriggering ones from preset; the previous interrupt-8 handler is
//   still called once every timerMult hook ticks.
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
};

extern timer* timerPtr;

// Timer-tick hook.
extern int16_t timerMult;
extern int16_t timerCount;
extern platform::interruptHandler oldTimer;
void newTimer();
void installTimerHandler(int16_t newMult);
void removeTimerHandler();
