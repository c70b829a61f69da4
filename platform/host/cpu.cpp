// The PC-hardware operations of the platform: the main line's go through the runner, an
// interrupt handler's straight to the machine that delivered it.
#include <atomic>

#include "platform/host/board.h"
#include "platform/host/runner.h"
#include "platform/platform.h"

namespace platform {

namespace {
std::atomic<Runner*> installed{nullptr};
}  // namespace

Runner& runner() {
  Runner* const r = installed.load(std::memory_order_acquire);
  return r != nullptr ? *r : hostRunner();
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
  return machine().saveFlag();
}

void disable() {
  machine().disable();
}

void restoreFlag(cpuFlags flags) {
  machine().restoreFlag(flags);
}

void enable() {
  machine().enable();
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

}  // namespace platform
