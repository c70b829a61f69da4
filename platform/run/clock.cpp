/*
 * Fixes local midnight once on the host's monotonic scale and derives time of day and BIOS ticks
 * from it, so later wall-clock changes do not shift the count; an installed clock takes over for
 * clock()'s callers.
 */
#include "platform/run/clock.h"

#include <algorithm>
#include <atomic>
#include <ctime>

namespace platform {
namespace {

std::atomic<Clock*> installed{nullptr};

}  // namespace

int64_t hostMonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * nsPerSecond + ts.tv_nsec;
}

HostClock::HostClock() {
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  const int64_t mono = hostMonotonicNs();
  tm local{};
  const time_t seconds = wall.tv_sec;
  localtime_r(&seconds, &local);
  const int64_t ofDay =
      (static_cast<int64_t>(local.tm_hour) * 3600 + local.tm_min * 60 + local.tm_sec) *
          nsPerSecond +
      wall.tv_nsec;
  // Can be negative: a monotonic reading of 1 h at 10:00 gives -9 h.
  midnight_ = mono - ofDay;
}

int64_t HostClock::now() {
  return hostMonotonicNs();
}

int64_t HostClock::sinceMidnight(int64_t monotonic) {
  const int64_t d = (monotonic - midnight_) % nsPerDay;
  // The remainder keeps the dividend's sign, so -1 h becomes 23 h.
  return d < 0 ? d + nsPerDay : d;
}

Clock& clock() {
  static HostClock* host = new HostClock();  // never destroyed: used until the last exit step
  Clock* c = installed.load();
  return c != nullptr ? *c : *host;
}

void installClock(Clock* c) {
  installed.store(c);
}

int32_t biosTicks() {
  Clock& c = clock();
  // Caps a clock that reports a full day at the last tick.
  return static_cast<int32_t>(
      std::min<int64_t>(nsToTicks(c.sinceMidnight(c.now())), ticksPerDay - 1));
}

}  // namespace platform
