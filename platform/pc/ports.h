// The PC's fixed wiring, as the emulated machine, its device models and its BIOS see it: I/O
// addresses, interrupt lines and vectors, and the few register values they share.
#pragma once

#include <array>
#include <cstdint>
#include <numeric>

#include "platform/platform.h"

namespace platform {

inline constexpr int comPorts = 4;
// COM1 to COM4: eight registers each from these bases; COM1 and COM3 drive IRQ4, COM2 and COM4
// IRQ3 (two UARTs on one request line are wired-OR).
inline constexpr std::array<uint16_t, comPorts> uartBase{0x3F8, 0x2F8, 0x3E8, 0x2E8};
inline constexpr std::array<int, comPorts> uartIrq{4, 3, 4, 3};

// The 8259's ports and its end of interrupt are the platform interface's (platform.h: picCommand,
// picMask, picEoi): one set of names for the system and the machine.
inline constexpr uint16_t pitFirstPort = 0x40;  // channels 0 to 2, then the mode control (0x43)

inline constexpr int timerIrq = 0;
inline constexpr int tickVector = 8;  // IRQ0 as the BIOS programs the 8259 (vector base 8)

// UART register offsets from the base address; with DLAB set, 0 and 1 are the divisor latch.
namespace uartreg {
enum Reg : uint8_t {
  RBR_THR_DLL = 0,
  IER_DLM = 1,
  IIR = 2,
  LCR = 3,
  MCR = 4,
  LSR = 5,
  MSR = 6,
  SCR = 7
};
}  // namespace uartreg

inline constexpr uint8_t lcrDlab = 0x80;  // divisor latch access

// The interval timer runs at 1,193,182 Hz; the BIOS tick is 65,536 of its counts.
inline constexpr int64_t pitHz = 1193182;
inline constexpr int64_t pitCountsPerTick = 65536;
inline constexpr int64_t nsPerSecond = 1000000000;

// x * num / den for x >= 0, in 64 bits: x is split at a multiple of den, so that no product
// exceeds (den - 1) * num. Exact, rounded down or up, while that and the result fit.
struct Ratio {
  int64_t num;
  int64_t den;
  constexpr int64_t down(int64_t x) const { return x / den * num + x % den * num / den; }
  constexpr int64_t up(int64_t x) const { return x / den * num + (x % den * num + den - 1) / den; }
};
constexpr Ratio reduced(int64_t num, int64_t den) {
  const int64_t common = std::gcd(num, den);
  return {num / common, den / common};
}

inline constexpr Ratio nsPerPitCount = reduced(nsPerSecond, pitHz);
inline constexpr Ratio pitCountsPerNs = reduced(pitHz, nsPerSecond);

// Nanoseconds of `counts` interval-timer counts, rounded down.
constexpr int64_t pitCountsToNs(int64_t counts) {
  return nsPerPitCount.down(counts);
}

// The BIOS count returns to 0 at midnight after this many ticks. Its tick is the day divided
// into that many (65,536 timer counts but for 1.7 ppm): the count runs up to its last value
// and returns to 0 exactly at midnight, as a PC's does, with no tick longer than the others.
inline constexpr int64_t biosTicksPerDay = 0x1800B0;
inline constexpr int64_t nsPerDay = 86400 * nsPerSecond;
inline constexpr Ratio ticksPerNs = reduced(biosTicksPerDay, nsPerDay);
inline constexpr Ratio nsPerTick = reduced(nsPerDay, biosTicksPerDay);

// Whole BIOS ticks in `ns` nanoseconds.
constexpr int64_t nsToTicks(int64_t ns) {
  return ticksPerNs.down(ns);
}
// The start of tick `ticks`, in nanoseconds (rounded up, so that nsToTicks of it is `ticks`).
constexpr int64_t ticksToNs(int64_t ticks) {
  return nsPerTick.up(ticks);
}

// Interval-timer counts in `ns` nanoseconds, rounded down.
constexpr int64_t nsToPitCounts(int64_t ns) {
  return pitCountsPerNs.down(ns);
}

}  // namespace platform
