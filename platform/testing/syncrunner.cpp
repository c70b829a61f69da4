#include "platform/testing/syncrunner.h"

#include <poll.h>
#include <time.h>

#include "platform/pc/bios.h"
#include "platform/run/clock.h"
#include "platform/testing/memline.h"

namespace platform {

namespace {

Lines memLines() {
  Lines lines;
  for (auto& l : lines) l = std::make_unique<MemLine>();
  return lines;
}

}  // namespace

SyncRunner::SyncRunner() : SyncRunner(memLines()) {}

SyncRunner::SyncRunner(Lines lines)
    : lines_(std::move(lines)), machine_(wiresOf(lines_)), ports_(lines_, machine_) {
  machine_.paceReceivers(false);
  installBios(machine_);
}

MemLine& SyncRunner::memLine(int com) const {
  return dynamic_cast<MemLine&>(*lines_[com]);
}

bool SyncRunner::step() {
  {
    std::lock_guard<BusLock> lock(machine_.deviceLock());
    PollSet set;
    ports_.addTo(set);
    (void)ports_.serviceIntervalNs();  // the lines that want a timed service get it now
    poll(set.fds, set.count, 0);
    ports_.service(set);
  }
  const bool any = machine_.step(clock().now());
  std::lock_guard<BusLock> lock(machine_.deviceLock());
  ports_.flush();
  return any;
}

void SyncRunner::settle() {
  for (int pass = 0; pass < 10000 && step(); ++pass) {
  }
}

bool SyncRunner::takeNewDelivery() {
  const uint64_t delivered = machine_.interruptsDelivered();
  const bool fresh = delivered != seenByHalt_;
  seenByHalt_ = delivered;
  return fresh;
}

void SyncRunner::halt(int64_t atMostNs) {
  if (takeNewDelivery()) return;
  const bool canDeliver = !machine_.holdsFlag();
  if (canDeliver && step() && takeNewDelivery()) return;
  Clock& c = clock();
  const int64_t now = c.now();
  const int64_t sinceMidnight = c.sinceMidnight(now);
  int64_t rest = ticksToNs(nsToTicks(sinceMidnight) + 1) - sinceMidnight;
  const bool bounded = atMostNs >= 0 && atMostNs < rest;
  if (bounded) rest = atMostNs;
  if (c.simulated()) {
    if (bounded) {
      c.advanceTo(now + rest);
    } else {
      c.advanceIdle();
    }
  } else {
    const timespec wait = toTimespec(rest);
    nanosleep(&wait, nullptr);
  }
  if (canDeliver) step();  // the interrupts of the new tick
  takeNewDelivery();
}

void SyncRunner::pause(int64_t deadlineNs, const sigset_t* signalsLetIn) {
  Clock& c = clock();
  if (c.simulated()) {
    c.advanceTo(deadlineNs);
    step();
    return;
  }
  const timespec rest = toTimespec(deadlineNs - c.now());
  ppoll(nullptr, 0, &rest, signalsLetIn);
}

int SyncRunner::waitReadable(int fd, int64_t timeoutNs, const sigset_t* signalsLetIn) {
  pollfd p{fd, POLLIN, 0};
  const timespec timeout = toTimespec(timeoutNs);
  return ppoll(&p, 1, timeoutNs < 0 ? nullptr : &timeout, signalsLetIn);
}

}  // namespace platform
