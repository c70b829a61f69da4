#include "platform/testing/fakeclock.h"

#include <atomic>

namespace platform {

int64_t FakeClock::now() {
  return std::atomic_ref<int64_t>(ns_).load();
}

int64_t FakeClock::sinceMidnight(int64_t monotonic) {
  const int64_t d = monotonic % nsPerDay;
  return d < 0 ? d + nsPerDay : d;
}

void FakeClock::setNs(int64_t ns) {
  std::atomic_ref<int64_t>(ns_).store(ns);
}

void FakeClock::setTicks(int64_t ticksSinceMidnight) {
  setNs(ticksToNs(ticksSinceMidnight));
}

void FakeClock::advanceTicks(int64_t ticks) {
  setNs(ticksToNs(nsToTicks(now()) + ticks) + (now() - ticksToNs(nsToTicks(now()))));
}

void FakeClock::advanceNs(int64_t ns) {
  std::atomic_ref<int64_t>(ns_).fetch_add(ns);
}

void FakeClock::advanceTo(int64_t ns) {
  if (ns > now()) setNs(ns);
}

void FakeClock::advanceIdle() {
  setNs(ticksToNs(nsToTicks(now()) + 1));
}

}  // namespace platform
