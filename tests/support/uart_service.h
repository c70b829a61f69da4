// Interrupt handlers for the tests: plain functions, as the vector table holds them, that serve a
// UART through the platform's port operations and log what they took.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/run/runner.h"

namespace machinetest {

inline constexpr uint16_t picCommand = 0x20;
inline constexpr uint16_t picMask = 0x21;

struct ServiceLog {
  std::mutex mutex;
  std::string received;
  std::vector<int> vectors;  // one entry per call
  std::atomic<int> calls{0};

  void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    received.clear();
    vectors.clear();
    calls = 0;
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }
};

inline ServiceLog& serviceLog() {
  static ServiceLog log;
  return log;
}

// Serves every pending cause of COM `Com` (at most MaxReads IIR reads), then ends the interrupt.
template <int Vector, int Com, int MaxReads = 2048>
void serveUart() {
  const uint16_t base = platform::uartBase[Com];
  std::string got;
  for (int i = 0; i < MaxReads; ++i) {
    const uint8_t iir = platform::inportb(static_cast<uint16_t>(base + 2));
    if (iir == 0x01) break;
    if (iir == 0x04) got += static_cast<char>(platform::inportb(base));
    if (iir == 0x06) platform::inportb(static_cast<uint16_t>(base + 5));
    if (iir == 0x00) platform::inportb(static_cast<uint16_t>(base + 6));
  }
  ServiceLog& log = serviceLog();
  {
    std::lock_guard<std::mutex> lock(log.mutex);
    log.received += got;
    log.vectors.push_back(Vector);
  }
  platform::outportb(picCommand, 0x20);
  ++log.calls;
}

// 9600 baud, 8 data bits, the given interrupts enabled, OUT2 on, the IRQ unmasked at the 8259.
inline void programUart(platform::Runner& m, int com, uint8_t ier = 0x01) {
  const uint16_t base = platform::uartBase[com];
  m.out(static_cast<uint16_t>(base + 3), 0x80);
  m.out(base, 12);
  m.out(static_cast<uint16_t>(base + 1), 0);
  m.out(static_cast<uint16_t>(base + 3), 0x03);
  m.out(static_cast<uint16_t>(base + 1), ier);
  m.out(static_cast<uint16_t>(base + 4), 0x08);
  const int irq = platform::uartIrq[com];
  m.out(picMask, static_cast<uint8_t>(m.in(picMask) & ~(1u << irq)));
}

}  // namespace machinetest
