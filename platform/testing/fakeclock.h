// A settable clock for tests: time moves only when the test (or a wait on a simulated clock)
// moves it, so a time-out costs no time and midnight can be crossed at will.
#pragma once

#include <cstdint>

#include "platform/run/clock.h"

namespace platform {

// A clock that moves only when told to. now() is what was set; midnight is at monotonic 0.
class FakeClock : public Clock {
 public:
  int64_t now() override;
  int64_t sinceMidnight(int64_t monotonic) override;
  bool simulated() const override { return true; }
  void advanceIdle() override;  // to the start of the next BIOS tick
  void advanceTo(int64_t ns) override;
  void setNs(int64_t ns);
  void setTicks(int64_t ticksSinceMidnight);  // to the start of that tick
  void advanceTicks(int64_t ticks);
  void advanceNs(int64_t ns);

 private:
  // atomic: the device thread reads it while a test advances it
  alignas(8) int64_t ns_ = 0;
};

}  // namespace platform
