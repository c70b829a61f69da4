// vorten-tickdemo [seconds]: speeds the PC timer tick up 55 times (divisor 1191, about 1 kHz),
// counts the callbacks of a retriggering one-tick timer for some seconds (3 by default) and
// compares the count with the interrupts the interval timer's rate gives for the time elapsed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "platform/host/board/board.h"
#include "platform/platform.h"
#include "timers/pctimer.h"

namespace {

constexpr int16_t speedUp = 55;
constexpr double pitHz = 1193182.0;
constexpr double pitCountsPerBiosTick = 65536.0;
constexpr double hookHz = pitHz / (65536 / speedUp);  // the divisor is truncated
constexpr long maxSeconds = 3600;

std::atomic<uint32_t> callbacks{0};

void onHookTick() {
  callbacks.fetch_add(1, std::memory_order_relaxed);
}

// The seconds asked for, or 0 when the argument is not a whole number from 1 to maxSeconds.
long secondsFrom(int argc, char** argv) {
  if (argc < 2) return 3;
  char* end = nullptr;
  const long seconds = std::strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || seconds < 1 || seconds > maxSeconds) return 0;
  return seconds;
}

// Waits on the BIOS tick count, idling in halt between interrupts.
void waitSeconds(long seconds) {
  timer wait;
  wait.start(static_cast<int32_t>(seconds * pitHz / pitCountsPerBiosTick + 0.5));
  while (wait.flag() == 0) platform::halt();
}

void run(long seconds) {
  timer hookTimer(TM_RETRIG, onHookTick);
  hookTimer.loadPreset(1);
  hookTimer.loadCurrent(1);

  const auto begin = std::chrono::steady_clock::now();
  installTimerHandler(speedUp);
  waitSeconds(seconds);
  removeTimerHandler();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;

  const uint32_t counted = callbacks.load();
  const double expected = hookHz * elapsed.count();
  platform::printf("Tick hook at %d (%.1f Hz): %u callbacks in %.3f s, expected %.1f, ratio %.4f\n",
                   speedUp, hookHz, static_cast<unsigned>(counted), elapsed.count(), expected,
                   counted / expected);
}

}  // namespace

int main(int argc, char** argv) {
  platform::configureBoard({});
  const long seconds = secondsFrom(argc, argv);
  if (seconds == 0) {
    platform::printf("usage: vorten-tickdemo [seconds, 1 to %ld]\n", maxSeconds);
    platform::exit(2);
  }
  run(seconds);
  platform::exit(0);
}
