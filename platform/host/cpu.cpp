// The PC-hardware operations of the platform: each one is the emulated machine's.
#include "platform/pc/machine.h"
#include "platform/platform.h"

namespace platform {

uint8_t inportb(uint16_t port) {
  return machine().in(port);
}

void outportb(uint16_t port, uint8_t value) {
  machine().out(port, value);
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

interruptHandler getvect(int number) {
  return machine().getvect(number);
}

void setvect(int number, interruptHandler handler) {
  machine().setvect(number, handler);
}

void halt() {
  machine().halt();
}

}  // namespace platform
