// The time base of the emulated PC: the host's monotonic clock, or a clock a test installs
// (platform/testing/fakeclock.h).
// The BIOS tick count and the interval timer's pace both come from here.
#pragma once

#include <cstdint>
#include <ctime>

#include "platform/pc/ports.h"

namespace platform {

inline constexpr int32_t ticksPerDay = biosTicksPerDay;

// The host's CLOCK_MONOTONIC in nanoseconds: the one time base of the host side.
int64_t hostMonotonicNs();
// A wait of `ns` nanoseconds (none for a negative one) as the system calls take it.
inline timespec toTimespec(int64_t ns) {
  ns = ns < 0 ? 0 : ns;
  return timespec{static_cast<time_t>(ns / nsPerSecond), static_cast<long>(ns % nsPerSecond)};
}

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic nanoseconds.
  virtual int64_t now() = 0;
  // Nanoseconds since local midnight at monotonic time `monotonic`.
  virtual int64_t sinceMidnight(int64_t monotonic) = 0;
  // A simulated clock does not move by itself: whoever waits advances it (see advanceIdle).
  virtual bool simulated() const { return false; }
  // A simulated clock jumps to the next BIOS tick boundary; a host clock does nothing.
  virtual void advanceIdle() {}
  // A simulated clock moves on to `ns` (never back); a host clock does nothing.
  virtual void advanceTo(int64_t ns) { (void)ns; }
};

// The host's clock: CLOCK_MONOTONIC, with the local time of day read once at start.
class HostClock : public Clock {
 public:
  HostClock();
  int64_t now() override;
  int64_t sinceMidnight(int64_t monotonic) override;

 private:
  int64_t midnight_;  // monotonic time of the local midnight before the start
};

// The clock in use; the host clock unless a test installed another.
Clock& clock();
void installClock(Clock* clock);  // nullptr: back to the host clock

// BIOS ticks since midnight on the clock in use, 0 to ticksPerDay - 1.
int32_t biosTicks();

}  // namespace platform
