// The PC-hardware operations of the platform: the main line's go through the installed runner,
// an interrupt handler's straight to the machine that delivered it.
#include "platform/run/runner.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "mbascii/display.h"
#include "platform/platform.h"

namespace platform {

namespace {

std::atomic<Runner*> installed{nullptr};

// Before a runner is installed there is no machine and nothing that could interrupt; the
// interrupt-flag brackets of static constructors (the timer chain) keep this flag meanwhile.
// A runner is installed outside any such bracket.
bool bootInterruptFlag = true;

[[noreturn]] void noRunner() {
  std::fputs("vorten: the emulated PC has no runner: the board was not configured\n", stderr);
  std::abort();
}

Machine* currentMachine() {
  if (Machine* const serving = Machine::serving()) return serving;
  Runner* const r = installed.load(std::memory_order_acquire);
  return r != nullptr ? &r->machine() : nullptr;
}

}  // namespace

Runner& runner() {
  Runner* const r = installed.load(std::memory_order_acquire);
  if (r == nullptr) noRunner();
  return *r;
}

void installRunner(Runner* r) {
  installed.store(r, std::memory_order_release);
}

Machine& machine() {
  Machine* const serving = Machine::serving();
  return serving != nullptr ? *serving : runner().machine();
}

uint8_t inportb(uint16_t port) {
  Machine* const serving = Machine::serving();
  return serving != nullptr ? serving->in(port) : runner().in(port);
}

void outportb(uint16_t port, uint8_t value) {
  if (Machine* const serving = Machine::serving()) {
    serving->out(port, value);
  } else {
    runner().out(port, value);
  }
}

cpuFlags saveFlag() {
  Machine* const m = currentMachine();
  return m != nullptr ? m->saveFlag() : bootInterruptFlag;
}

void disable() {
  if (Machine* const m = currentMachine()) {
    m->disable();
  } else {
    bootInterruptFlag = false;
  }
}

void restoreFlag(cpuFlags flags) {
  if (Machine* const m = currentMachine()) {
    m->restoreFlag(flags);
  } else {
    bootInterruptFlag = flags;
  }
}

void enable() {
  if (Machine* const m = currentMachine()) {
    m->enable();
  } else {
    bootInterruptFlag = true;
  }
}

void receivePace(uint16_t base, int32_t baud) {
  machine().setReceivePace(base, baud);
}

std::size_t showCharacter(unsigned char c, char out[4]) {
  return mbascii::showByte(c, out);
}

void dropStaleInput(uint16_t base) {
  machine().dropWireInput(base);
}

interruptHandler getvect(int number) {
  return machine().getvect(number);
}

void setvect(int number, interruptHandler handler) {
  machine().setvect(number, handler);
}

void halt() {
  runner().halt();
}

void haltAtMost(uint32_t microseconds) {
  runner().halt(int64_t{microseconds} * 1000);
}

void haltUntilTicks(int64_t biosCount) {
  runner().haltUntilTicks(biosCount);
}

int waitReadable(int fd, int milliseconds) {
  const int64_t timeoutNs = milliseconds < 0 ? -1 : int64_t{milliseconds} * 1000 * 1000;
  return runner().waitReadable(fd, timeoutNs, nullptr);
}

}  // namespace platform
