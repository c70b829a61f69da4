#include "platform/host/board/hostrunner.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/host/dos/breaks.h"
#include "platform/host/process/exitpath.h"
#include "platform/run/clock.h"

namespace platform {

namespace {

void signalEvent(int fd) {
  const uint64_t one = 1;
  if (fd >= 0) (void)!write(fd, &one, sizeof one);
}

void drainEvent(int fd) {
  uint64_t count;
  (void)!read(fd, &count, sizeof count);
}

int64_t earliest(int64_t a, int64_t b) {  // of two waits, -1 meaning none
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

// The wait until the machine's next deadline of its own (-1: none).
int64_t untilDeadline(int64_t deadlineNs, int64_t nowNs) {
  return deadlineNs < 0 ? -1 : std::max<int64_t>(0, deadlineNs - nowNs);
}

// The interval timer's ports touch nothing on the lines: a reading of the fine clock between the
// halts of a reply wait leaves the wait as it is (the device thread may stay parked).
bool touchesLines(uint16_t port) {
  return port < pitFirstPort || port > pitFirstPort + 3;
}

int pollFor(PollSet& set, int64_t timeoutNs, const sigset_t* signalsLetIn) {
  const timespec ts = toTimespec(timeoutNs);
  return ppoll(set.fds, set.count, timeoutNs < 0 ? nullptr : &ts, signalsLetIn);
}

}  // namespace

HostRunner::HostRunner(Lines lines)
    : lines_(std::move(lines)),
      machine_(wiresOf(lines_), this),
      ports_(lines_, machine_),
      threadWake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      mainWake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      lookTimer_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}

HostRunner::~HostRunner() {
  shutdown();
  for (const int fd : {threadWake_, mainWake_, lookTimer_}) {
    if (fd >= 0) close(fd);
  }
}

void HostRunner::replaceLine(int com, std::unique_ptr<Line> line) {
  std::lock_guard<BusLock> lock(machine_.deviceLock());
  if (ports_.released()) return;
  if (lines_[com]) lines_[com]->release();
  lines_[com] = std::move(line);
  machine_.rewire(com, lines_[com].get());
}

// ---- The main line ---------------------------------------------------------------------------

uint8_t HostRunner::in(uint16_t port) {
  ensureStarted();
  if (touchesLines(port)) endWait(Wake::parked);
  if (workMarked_.load(std::memory_order_relaxed) && workMarked_.exchange(false)) {
    machine_.step(clock().now());
    std::lock_guard<BusLock> lock(machine_.deviceLock());
    ports_.flushBusy();
  }
  return machine_.in(port);
}

void HostRunner::out(uint16_t port, uint8_t value) {
  if (touchesLines(port)) endWait(Wake::parked);
  machine_.out(port, value);
}

// Marked at every write and every release of the flag: a plain store, and only when not marked.
void HostRunner::deviceWork() {
  if (!workMarked_.load(std::memory_order_relaxed))
    workMarked_.store(true, std::memory_order_release);
}

// Steps the machine and flushes what its handlers queued; the time it stepped at (the host's).
int64_t HostRunner::serve() {
  workMarked_.store(false);
  const int64_t now = clock().now();
  machine_.step(now);
  std::lock_guard<BusLock> lock(machine_.deviceLock());
  ports_.flush();
  return now;
}

// A wait begins: a new generation, unless it is a halt that goes on with the halts before it.
void HostRunner::beginWait(Main kind) {
  const uint64_t state = main_.load(std::memory_order_relaxed);
  if (kind == Main::halting && kindOf(state) == Main::halting) return;
  main_.store(((state >> 2) + 1) << 2 | static_cast<uint64_t>(kind));
  if (lookArmed_) cancelLook();
}

// The main line is busy again: the device thread watches the lines from now on. A wait that
// ends leaves a parked thread parked (the main line may only print and wait again, as a menu
// does after a reply); the first use of a line's port schedules its look.
void HostRunner::endWait(Wake wake) {
  const uint64_t state = main_.load(std::memory_order_relaxed);
  if (kindOf(state) != Main::busy) main_.store(state & ~uint64_t{3});
  if (wake == Wake::parked && parked_.load() && parked_.exchange(false)) scheduleLook();
}

// A parked thread looks at the busy main line 10 ms later (sooner for what is due: the machine's
// next deadline, a line's timed service), not at once: a transaction sent after a prompt waits
// for its reply well within that, and its wait serves the lines itself, so the thread sleeps on.
// Without a timer it is woken at once.
constexpr int64_t lookDelayNs = 10 * 1000 * 1000;

void HostRunner::scheduleLook() {
  int64_t in = lookDelayNs;
  {
    std::lock_guard<BusLock> lock(machine_.deviceLock());
    in = earliest(in, ports_.serviceIntervalNs());
  }
  in = earliest(in, untilDeadline(machine_.nextDeadlineNs(), clock().now()));
  itimerspec at{};
  at.it_value = toTimespec(std::max<int64_t>(in, 1));
  if (lookTimer_ < 0 || in <= 0 || timerfd_settime(lookTimer_, 0, &at, nullptr) != 0) {
    signalEvent(threadWake_);
    return;
  }
  lookArmed_ = true;
}

// A wait began before the look was due: the timer is stopped, and a thread it never woke is
// parked still.
void HostRunner::cancelLook() {
  lookArmed_ = false;
  const itimerspec stop{};
  itimerspec left{};
  if (timerfd_settime(lookTimer_, 0, &stop, &left) != 0) return;
  if (left.it_value.tv_sec != 0 || left.it_value.tv_nsec != 0) parked_.store(true);
}

// The main line's one wait: serves the lines until `deadlineNs` (host monotonic; -1 for none),
// until `fd` is readable, until a signal let in by `signalsLetIn` arrives, or, for a halt, until
// an interrupt has been delivered. Only a halt leaves the state as it is at its end.
int HostRunner::mainWait(Main kind, int64_t deadlineNs, int fd, const sigset_t* signalsLetIn) {
  ensureStarted();
  beginWait(kind);
  int result = 0;
  for (;;) {
    const int64_t now = serve();
    if (kind == Main::halting && machine_.interruptsDelivered() != seenByHalt_) {
      result = 1;
      break;
    }
    if (deadlineNs >= 0 && now >= deadlineNs) break;
    PollSet set;
    set.add(mainWake_, POLLIN);
    const nfds_t console = fd >= 0 ? set.add(fd, POLLIN) : 0;
    const nfds_t broken = breaks::wakeFd() >= 0 ? set.add(breaks::wakeFd(), POLLIN) : 0;
    int64_t timeout;
    {
      std::lock_guard<BusLock> lock(machine_.deviceLock());
      ports_.addTo(set);
      timeout = ports_.serviceIntervalNs();
    }
    // A waiting main line paces the hooked tick and the paced receivers itself (the host
    // runner's clock is the host's: `now` serves for both).
    timeout = earliest(timeout, untilDeadline(machine_.nextDeadlineNs(), now));
    if (deadlineNs >= 0) timeout = earliest(timeout, deadlineNs - now);
    const int ready = pollFor(set, timeout, signalsLetIn);
    const int error = errno;
    if (ready > 0 && set.ready(0)) drainEvent(mainWake_);
    {
      std::lock_guard<BusLock> lock(machine_.deviceLock());
      ports_.service(set);
    }
    const bool breakMarked = broken != 0 && set.ready(broken);
    if (breakMarked) breaks::drainWake();
    if ((ready < 0 && error == EINTR) || breakMarked) {
      serve();
      result = -1;
      errno = EINTR;
      break;
    }
    if (console != 0 && set.ready(console)) {
      serve();
      result = 1;
      break;
    }
  }
  if (kind != Main::halting) endWait(Wake::none);
  return result;
}

bool HostRunner::takeNewDelivery() {
  const uint64_t delivered = machine_.interruptsDelivered();
  const bool fresh = delivered != seenByHalt_;
  seenByHalt_ = delivered;
  return fresh;
}

// A bounded halt sleeps to its bound: an unhooked tick wakes nobody.
void HostRunner::halt(int64_t atMostNs) {
  if (takeNewDelivery()) return;
  Clock& c = clock();
  const int64_t now = c.now();
  const int64_t sinceMidnight = c.sinceMidnight(now);
  const int64_t end = atMostNs >= 0 ? now + atMostNs
                                    : now + ticksToNs(nsToTicks(sinceMidnight) + 1) - sinceMidnight;
  mainWait(Main::halting, end, -1, nullptr);
  takeNewDelivery();
}

void HostRunner::haltUntilTicks(int64_t biosCount) {
  Clock& c = clock();
  const int64_t now = c.now();
  halt(std::max<int64_t>(0, ticksToNs(biosCount) - c.sinceMidnight(now)));
}

// Timed wakes come some tens of microseconds late (about 50 us here, the same for an absolute
// clock_nanosleep with 1 ns timer slack). A pause therefore aims its wait at the deadline less
// the recent wakes' usual lateness less their spread (moving averages), so that most wakes land
// just past the deadline, and spins on the clock only what is left when one comes early. A full
// spin from well before the deadline (the lateness plus twice its spread) cost about 25 us more
// CPU a pause than a plain sleep for ending within 1 us; this costs about what a plain sleep
// costs, and ends some 5 us late rather than 50.
constexpr int64_t maxEarlyNs = 150 * 1000;

void HostRunner::pause(int64_t deadlineNs, const sigset_t* signalsLetIn) {
  const int64_t wakeAt =
      deadlineNs - std::clamp<int64_t>(wakeLateNs_ - wakeSpreadNs_, 0, maxEarlyNs);
  if (mainWait(Main::waiting, wakeAt, -1, signalsLetIn) < 0) return;
  const int64_t late = hostMonotonicNs() - wakeAt;
  if (late >= 0) {
    wakeSpreadNs_ += (std::abs(late - wakeLateNs_) - wakeSpreadNs_) / 8;
    wakeLateNs_ += (late - wakeLateNs_) / 8;
  }
  while (hostMonotonicNs() < deadlineNs) {
  }
}

int HostRunner::waitReadable(int fd, int64_t timeoutNs, const sigset_t* signalsLetIn) {
  const int64_t deadline = timeoutNs < 0 ? -1 : hostMonotonicNs() + timeoutNs;
  return mainWait(Main::waiting, deadline, fd, signalsLetIn);
}

// ---- The device thread -----------------------------------------------------------------------

int64_t HostRunner::timeOfDayNs() {
  Clock& c = clock();
  return c.sinceMidnight(c.now());
}

void HostRunner::interruptDelivered(int) {
  if (onDeviceThread() && kindOf(main_.load()) == Main::halting) signalEvent(mainWake_);
}

void HostRunner::ensureStarted() {
  if (started_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(startMutex_);
  if (started_.load() || stopping_.load() || threadWake_ < 0) return;
  // Only the main line takes signals: the thread inherits a mask that blocks them all but those
  // of a fault, so that a crash on the thread still puts the devices back.
  const sigset_t previous = blockAllButFaultSignals();
  thread_ = std::thread(&HostRunner::deviceThread, this);
  pthread_setname_np(thread_.native_handle(), "VORTEN devices");
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  started_.store(true, std::memory_order_release);
  scheduleLook();  // the thread begins parked (a run that waits at once wakes it never)
}

bool HostRunner::onDeviceThread() const {
  return deviceThreadId_.load() == std::this_thread::get_id();
}

void HostRunner::deviceThread() {
  deviceThreadId_.store(std::this_thread::get_id());
  parked_.store(true);
  sleepOnWake(-1);
  parked_.store(false);
  uint64_t seen = 0;  // the main line's state at the last look
  while (!stopping_.load()) {
    uint64_t state = main_.load();
    if (kindOf(state) == Main::busy) {
      // A main line that began to wait during this tick-long look has had its look: the thread
      // parks at once if the same wait is still on next time round.
      state = serveBusyMainLine();
    } else if (state != seen) {
      sleepOnWake(ticksToNs(1));  // a waiting main line serves everything itself
    } else {
      // Still the wait of a tick ago (a prompt, a time-out): park until the main line is busy.
      // Parking is marked before the second look at the state, which the main line changes
      // before it looks at parked_: one of the two sees the other.
      parked_.store(true);
      if (main_.load() == state) sleepOnWake(-1);
      parked_.store(false);
    }
    seen = state;
  }
  threadDone_.store(true);
  signalEvent(mainWake_);  // shutdown waits for this
}

// The device side is this thread's while the main line is busy: it steps, and waits on the lines
// until input comes, a deadline of the machine's or a line's is due, or it is woken; a BIOS tick
// at most, for work the main line marked meanwhile (a write, the flag's release) wakes nobody.
uint64_t HostRunner::serveBusyMainLine() {
  machine_.step(clock().now());
  PollSet set;
  set.add(threadWake_, POLLIN);
  int64_t timeout = ticksToNs(1);
  {
    std::lock_guard<BusLock> lock(machine_.deviceLock());
    ports_.flush();  // what the handlers of this step queued
    ports_.addTo(set);
    timeout = earliest(timeout, ports_.serviceIntervalNs());
  }
  timeout = earliest(timeout, untilDeadline(machine_.nextDeadlineNs(), clock().now()));
  const bool tickLong = timeout == ticksToNs(1);
  const int ready = pollFor(set, timeout, nullptr);
  deviceWakeups_.fetch_add(1);
  if (ready > 0 && set.ready(0)) drainEvent(threadWake_);
  // A main line that began to wait meanwhile serves the lines itself.
  const uint64_t state = main_.load();
  if (kindOf(state) != Main::busy) return ready == 0 && tickLong ? state : 0;
  std::lock_guard<BusLock> lock(machine_.deviceLock());
  ports_.service(set);
  return state;
}

void HostRunner::sleepOnWake(int64_t timeoutNs) {
  PollSet set;
  set.add(threadWake_, POLLIN);
  const nfds_t look = lookTimer_ >= 0 ? set.add(lookTimer_, POLLIN) : 0;
  const int ready = pollFor(set, timeoutNs, nullptr);
  deviceWakeups_.fetch_add(1);
  if (ready > 0 && set.ready(0)) drainEvent(threadWake_);
  if (ready > 0 && look != 0 && set.ready(look)) drainEvent(lookTimer_);
}

void HostRunner::shutdown() {
  {
    std::lock_guard<std::mutex> lock(startMutex_);
    stopping_.store(true);
  }
  if (thread_.joinable()) {
    if (onDeviceThread()) {  // a way out taken inside a handler: the loop ends when it returns
      thread_.detach();
    } else {
      signalEvent(threadWake_);
      // A way out may have interrupted the main line inside the bus, with the device lock held:
      // do not wait for the thread for ever then (a second at most).
      const int64_t giveUpAt = hostMonotonicNs() + nsPerSecond;
      for (int64_t now = hostMonotonicNs(); !threadDone_.load() && now < giveUpAt;
           now = hostMonotonicNs()) {
        PollSet set;
        set.add(mainWake_, POLLIN);
        if (pollFor(set, giveUpAt - now, nullptr) > 0) drainEvent(mainWake_);
      }
      if (threadDone_.load()) {
        thread_.join();
      } else {
        thread_.detach();
      }
    }
  }
  std::unique_lock<BusLock> lock(machine_.deviceLock(), std::try_to_lock);
  for (int i = 0; i < 100 && !lock.owns_lock(); ++i) {
    const timespec ms = toTimespec(1000 * 1000);
    nanosleep(&ms, nullptr);
    lock.try_lock();
  }
  if (ports_.released()) return;
  ports_.release();
  if (lock.owns_lock()) machine_.unplug();
}

}  // namespace platform
