// DOS services on the host: the break service, the time of day, delay and exit (files are in
// files.cpp).
//
// The break (Ctrl-C, Ctrl-Break, SIGTERM, SIGHUP, end of console input) works as under DOS: the
// signal only marks it, and the next console or file operation runs the registered handler in
// normal context, where it may print and close files. The handler's zero result ends the program
// at once with status 0.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/host/dos/breaks.h"
#include "platform/host/process/exitpath.h"
#include "platform/platform.h"
#include "platform/run/clock.h"
#include "platform/run/runner.h"

namespace platform {

namespace breaks {
namespace {

constexpr int breakSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> marked{0};  // lock-free: set by a signal handler or another thread
int wakeEvent = -1;
breakHandler handler = nullptr;
bool handlerRunning = false;  // the handler's own console calls do not run it again
bool signalsCaught = false;

void signalWake() {
  const uint64_t one = 1;
  if (wakeEvent >= 0) (void)!write(wakeEvent, &one, sizeof one);
}

void onBreakSignal(int) {
  const int saved = errno;
  marked = 1;
  signalWake();
  errno = saved;
}

bool ignoredByParent(int signal) {
  struct sigaction current {};
  sigaction(signal, nullptr, &current);
  return current.sa_handler == SIG_IGN;
}

}  // namespace

void mark() {
  marked = 1;
  signalWake();
}

int wakeFd() {
  return wakeEvent;
}

void drainWake() {
  uint64_t count;
  if (wakeEvent >= 0) (void)!read(wakeEvent, &count, sizeof count);
}

bool pending() {
  return marked.load() != 0 && !handlerRunning;
}

void servicePending() {
  if (!pending()) return;
  marked = 0;
  handlerRunning = true;
  const int result = handler != nullptr ? handler() : 0;
  handlerRunning = false;
  if (result == 0) endNow(0);
}

// No SA_RESTART: a console read blocked in the kernel returns EINTR and services the break. A
// signal the parent chose to ignore (nohup, a background job of a script) stays ignored.
void catchSignals() {
  if (signalsCaught) return;
  signalsCaught = true;
  wakeEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  struct sigaction action {};
  action.sa_handler = onBreakSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : breakSignals) {
    if (!ignoredByParent(signal)) sigaction(signal, &action, nullptr);
  }
}

sigset_t signalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : breakSignals) sigaddset(&set, signal);
  return set;
}

}  // namespace breaks

void ctrlbrk(breakHandler h) {
  breaks::handler = h;
  breaks::catchSignals();
}

bool breakPending() {
  return breaks::pending();
}

void markBreak() {
  breaks::mark();
}

void delay(unsigned milliseconds) {
  breaks::servicePending();
  if (milliseconds == 0) return;  // the break handler's chance, no pause
  // Sleeps end within microseconds of their deadline, not the kernel's default 50 us late.
  static const bool precise = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
  (void)precise;
  // Toward a deadline on the monotonic clock: a signal that interrupts the pause neither
  // shortens nor stretches it, and a break ends it (the wait watches the break's descriptor, so
  // one that comes just before the pause ends it too). The serial lines are served meanwhile.
  // On the clock in use: a test's simulated clock is moved on rather than waited for.
  Clock& c = clock();
  const int64_t deadline = c.now() + static_cast<int64_t>(milliseconds) * 1000000;
  while (c.now() < deadline) {
    if (!breaks::pending()) runner().pause(deadline, nullptr);
    breaks::servicePending();
  }
}

// Command 0 reads the tick count. Command 1 would set it; the host's clock is not set from here.
int32_t biostime(int command, int32_t) {
  return command == 0 ? biosTicks() : 0;
}

void exit(int status) {
  runWayOut();
  std::exit(status);
}

}  // namespace platform
