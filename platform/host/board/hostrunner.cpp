#include "platform/host/board/hostrunner.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/host/dos/breaks.h"
#include "platform/host/process/exitpath.h"
#include "platform/pc/bios.h"
#include "platform/run/clock.h"

namespace platform {

namespace {

// The longest the device thread sleeps with nothing to do (it looks again for lines to retry).
constexpr int64_t maxThreadWaitNs = nsPerSecond;
// A simulated clock may be moved by a test without waking anyone: look at it this often, and
// let a halt on it wait this long for a delivery before moving the clock on itself.
constexpr int64_t simulatedPollNs = 2 * 1000 * 1000;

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

}  // namespace

// The descriptors of one wait: the waiting side's event descriptor, perhaps the console and the
// break's descriptor, and the lines' host descriptors (owner: the COM port, or -1).
struct HostRunner::PollSet {
  pollfd fds[3 + comPorts];
  int owner[3 + comPorts];
  nfds_t count = 0;
  explicit PollSet(int eventFd) { add(eventFd, POLLIN, -1); }
  nfds_t add(int fd, short events, int com) {
    fds[count] = {fd, events, 0};
    owner[count] = com;
    return count++;
  }
};

HostRunner::HostRunner(Lines lines)
    : lines_(std::move(lines)),
      machine_(wiresOf(lines_), this),
      threadWake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      mainWake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

HostRunner::~HostRunner() {
  shutdown();
  for (const int fd : {threadWake_, mainWake_}) {
    if (fd >= 0) close(fd);
  }
}

void HostRunner::replaceLine(int com, std::unique_ptr<Line> line) {
  std::lock_guard<std::mutex> lock(machine_.deviceLock());
  if (released_) return;
  if (lines_[com]) lines_[com]->release();
  lines_[com] = std::move(line);
  machine_.rewire(com, lines_[com].get());
}

// ---- The main line ---------------------------------------------------------------------------

uint8_t HostRunner::in(uint16_t port) {
  ensureStarted();
  if (workMarked_.exchange(false)) {
    machine_.step(clock().now());
    // A transmitter waiting on a full line needs the host to take output now.
    std::lock_guard<std::mutex> lock(machine_.deviceLock());
    for (const auto& l : lines_) {
      if (l && l->txBusy()) l->flush();
    }
  }
  return machine_.in(port);
}

void HostRunner::deviceWork() {
  workMarked_.store(true);
}

void HostRunner::serve() {
  workMarked_.store(false);
  machine_.step(clock().now());
  std::lock_guard<std::mutex> lock(machine_.deviceLock());
  for (const auto& l : lines_) {
    if (l) l->flush();
  }
}

void HostRunner::addLines(PollSet& set) {
  if (released_) return;
  for (int com = 0; com < comPorts; ++com) {
    if (!lines_[com]) continue;
    const int fd = lines_[com]->fd();
    const short events = lines_[com]->events();
    if (fd >= 0 && events != 0) set.add(fd, events, com);
  }
}

int64_t HostRunner::linesServiceNs() {
  int64_t wait = -1;
  for (const auto& l : lines_) {
    if (l) wait = earliest(wait, l->serviceIntervalNs());
  }
  return wait;
}

// Gives every line its service, with what the wait reported for its descriptor (nothing when
// the descriptor changed meanwhile, as when a device was opened by the other side).
void HostRunner::serviceLines(const PollSet& set) {
  short revents[comPorts] = {};
  std::lock_guard<std::mutex> lock(machine_.deviceLock());
  if (released_) return;
  for (nfds_t i = 0; i < set.count; ++i) {
    const int com = set.owner[i];
    if (com >= 0 && lines_[com]->fd() == set.fds[i].fd) revents[com] = set.fds[i].revents;
  }
  for (int com = 0; com < comPorts; ++com) {
    if (lines_[com]) lines_[com]->service(revents[com]);
  }
}

// The main line's one wait: serves the lines until `deadlineNs` (host monotonic; -1 for none),
// until `fd` is readable, until a signal let in by `signalsLetIn` arrives, or, for a halt, until
// an interrupt has been delivered.
int HostRunner::mainWait(Wait kind, int64_t deadlineNs, int fd, const sigset_t* signalsLetIn) {
  ensureStarted();
  waitCount_.fetch_add(1);
  mainWaits_.store(true);
  mainHalts_.store(kind == Wait::halt);
  int result = 0;
  for (;;) {
    serve();
    if (kind == Wait::halt && machine_.interruptsDelivered() != seenByHalt_) {
      result = 1;
      break;
    }
    const int64_t now = hostMonotonicNs();
    if (deadlineNs >= 0 && now >= deadlineNs) break;
    PollSet set(mainWake_);
    const nfds_t console = fd >= 0 ? set.add(fd, POLLIN, -1) : 0;
    const nfds_t broken = breaks::wakeFd() >= 0 ? set.add(breaks::wakeFd(), POLLIN, -1) : 0;
    int64_t timeout;
    {
      std::lock_guard<std::mutex> lock(machine_.deviceLock());
      addLines(set);
      timeout = linesServiceNs();
    }
    // A waiting main line paces a hooked timer itself; the BIOS's own tick service changes
    // nothing anyone could see, and its due ticks are taken at the next wake.
    if (machine_.getvect(tickVector) != biosTickService) {
      const int64_t untilTick = machine_.nextTimerDeadlineNs() - clock().now();
      timeout = earliest(timeout, std::max<int64_t>(0, untilTick));
    }
    if (deadlineNs >= 0) timeout = earliest(timeout, deadlineNs - now);
    const timespec ts = toTimespec(timeout);
    const int ready = ppoll(set.fds, set.count, timeout < 0 ? nullptr : &ts, signalsLetIn);
    const int error = errno;
    if (ready > 0 && (set.fds[0].revents & POLLIN) != 0) drainEvent(mainWake_);
    serviceLines(set);
    const bool breakMarked = broken != 0 && set.fds[broken].revents != 0;
    if (breakMarked) breaks::drainWake();
    if ((ready < 0 && error == EINTR) || breakMarked) {
      serve();
      result = -1;
      errno = EINTR;
      break;
    }
    if (console != 0 && set.fds[console].revents != 0) {
      serve();
      result = 1;
      break;
    }
  }
  mainHalts_.store(false);
  mainWaits_.store(false);
  if (parked_.exchange(false)) signalEvent(threadWake_);  // back to the timer and the lines
  return result;
}

bool HostRunner::takeNewDelivery() {
  const uint64_t delivered = machine_.interruptsDelivered();
  const bool fresh = delivered != seenByHalt_;
  seenByHalt_ = delivered;
  return fresh;
}

void HostRunner::halt() {
  if (takeNewDelivery()) return;
  Clock& c = clock();
  if (c.simulated()) {
    // Nothing moves a simulated clock but its waiters: give the device side a moment to deliver,
    // then move the clock on to the next tick and serve what that brings.
    mainWait(Wait::halt, hostMonotonicNs() + simulatedPollNs, -1, nullptr);
    if (!takeNewDelivery()) {
      c.advanceIdle();
      serve();
      takeNewDelivery();
    }
    return;
  }
  const int64_t now = c.now();
  const int64_t sinceMidnight = c.sinceMidnight(now);
  const int64_t tickEnd = now + ticksToNs(nsToTicks(sinceMidnight) + 1) - sinceMidnight;
  mainWait(Wait::halt, tickEnd, -1, nullptr);
  takeNewDelivery();
}

// Timed sleeps wake some tens of microseconds late, more on a loaded host. A pause therefore
// sleeps to shortly before its deadline and spins the rest on the clock; how far before follows
// how late the recent wakes were: their moving average, twice their moving spread and a little
// room, within bounds. The spread, not a share of the lateness itself, sets the room, so that the
// spin costs no more CPU than the lateness's variation asks for (about 18 us a pause where wakes
// are 70 us late, against 40 us with half the lateness as room; the pause still ends within
// 0.1 us of its deadline nine times in ten).
constexpr int64_t minSpinNs = 5 * 1000;
constexpr int64_t maxSpinNs = 150 * 1000;
constexpr int64_t spinRoomNs = 2 * 1000;

void HostRunner::pause(int64_t deadlineNs, const sigset_t* signalsLetIn) {
  if (clock().simulated()) {
    clock().advanceTo(deadlineNs);
    serve();
    return;
  }
  const int64_t spin =
      std::clamp<int64_t>(wakeLateNs_ + 2 * wakeSpreadNs_ + spinRoomNs, minSpinNs, maxSpinNs);
  const int64_t wakeAt = deadlineNs - spin;
  if (mainWait(Wait::pause, wakeAt, -1, signalsLetIn) < 0) return;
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
  return mainWait(Wait::readable, deadline, fd, signalsLetIn);
}

// ---- The device thread -----------------------------------------------------------------------

void HostRunner::interruptDelivered(int vector) {
  if (!onDeviceThread() || !mainHalts_.load()) return;
  // The BIOS's own tick service changes nothing a halted main line could be waiting for; the
  // halt ends at its own tick boundary.
  if (vector == tickVector && machine_.getvect(tickVector) == biosTickService) return;
  signalEvent(mainWake_);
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
}

bool HostRunner::onDeviceThread() const {
  return deviceThreadId_.load() == std::this_thread::get_id();
}

void HostRunner::deviceThread() {
  deviceThreadId_.store(std::this_thread::get_id());
  Clock& c = clock();
  uint64_t waitSeen = 0;  // the main line's wait in course at the last wake
  while (!stopping_.load()) {
    // A main line that is still in the wait it was in at the last wake (a long one: a prompt, a
    // time-out) serves everything itself: this thread parks, and the main line wakes it when
    // that wait ends. Short waits (a transaction's) never span a whole sleep, so the thread does
    // not park for them. (Parking is marked before the second look at the main line, which marks
    // its wait's end before it looks at parked_: one of the two sees the other.)
    const uint64_t wait = waitCount_.load();
    bool park = false;
    if (mainWaits_.load() && wait == waitSeen) {
      parked_.store(true);
      park = mainWaits_.load() && waitCount_.load() == wait;
      if (!park) parked_.store(false);
    }
    waitSeen = wait;
    // A waiting main line steps the machine itself, and paces a hooked timer too: this thread
    // then steps only for the BIOS's own ticks, and looks again a BIOS tick later.
    const bool mainPaces = mainWaits_.load() && machine_.getvect(tickVector) != biosTickService;
    const int64_t now = c.now();
    if (!park && !mainPaces) {
      if (!mainWaits_.load()) {
        machine_.step(now);
      } else if (now >= machine_.nextTimerDeadlineNs()) {
        machine_.stepTimer(now);  // the lines are the waiting main line's
      }
    }
    PollSet set(threadWake_);
    int64_t timeout = maxThreadWaitNs;
    if (mainPaces) {
      timeout = ticksToNs(1);
    } else if (!park) {
      timeout = std::clamp<int64_t>(machine_.nextTimerDeadlineNs() - c.now(), 0, timeout);
    }
    {
      std::lock_guard<std::mutex> lock(machine_.deviceLock());
      for (const auto& l : lines_) {
        if (l) l->flush();  // what the handlers of this step queued
      }
      if (!park && !mainWaits_.load()) {
        addLines(set);
        timeout = earliest(timeout, linesServiceNs());
      }
    }
    if (c.simulated()) timeout = std::min(timeout, simulatedPollNs);
    const timespec ts = toTimespec(timeout);
    const int ready = ppoll(set.fds, set.count, &ts, nullptr);
    deviceWakeups_.fetch_add(1);
    if (ready > 0 && (set.fds[0].revents & POLLIN) != 0) drainEvent(threadWake_);
    // A main line that began to wait meanwhile serves the lines itself.
    if (!mainWaits_.load()) serviceLines(set);
  }
  threadDone_.store(true);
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
      // do not wait for the thread for ever then.
      for (int i = 0; i < 1000 && !threadDone_.load(); ++i) {
        const timespec ms = toTimespec(1000 * 1000);
        nanosleep(&ms, nullptr);
      }
      if (threadDone_.load()) {
        thread_.join();
      } else {
        thread_.detach();
      }
    }
  }
  std::unique_lock<std::mutex> lock(machine_.deviceLock(), std::try_to_lock);
  for (int i = 0; i < 100 && !lock.owns_lock(); ++i) {
    const timespec ms = toTimespec(1000 * 1000);
    nanosleep(&ms, nullptr);
    lock.try_lock();
  }
  if (released_) return;
  released_ = true;
  for (const auto& l : lines_) {
    if (l) l->release();
  }
  if (lock.owns_lock()) machine_.unplug();
}

}  // namespace platform
