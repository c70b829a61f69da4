// The emulated PC: the I/O bus with its device models, the CPU's interrupt flag and vector table,
// interrupt delivery and the halt.
//
// Principles of operation
// - Port I/O is dispatched by address: 0x20-0x21 the 8259, 0x40-0x43 the 8254, the four UARTs at
//   0x3F8, 0x2F8, 0x3E8 and 0x2E8 (COM1 to COM4). Unmapped ports read 0xFF. A device mutex keeps
//   the models consistent between the main line and the device side.
// - The interrupt flag is a lock. disable takes it unless this thread holds it already; restore
//   gives it back only if that disable took it. Delivering an interrupt takes it for the whole
//   handler, so a handler never nests and never runs inside a disabled section; enable inside a
//   handler does not let the main line run (on the PC the main line is suspended meanwhile).
// - The device side (a thread, or the caller of step() in a synchronous test machine) waits on
//   the lines' host descriptors and a wake-up descriptor, moves characters between the lines and
//   the UARTs (a character is taken from the host only when RBR is free, and at once after an
//   RBR read, so that one handler call serves a burst), paces channel 0 of the 8254 on the clock
//   with absolute deadlines, and delivers an interrupt when the 8259 has one pending and the
//   interrupt flag can be taken: it acknowledges the 8259 and calls the handler in the vector of
//   the interrupt number (IRQ0 -> 8, IRQ3 -> 0x0B, IRQ4 -> 0x0C).
// - While the main line holds the flag, the device side does not block on it: it goes on moving
//   characters (a disabled section may be waiting for THRE) and tries again when the flag is
//   given back. The handler's own port I/O reaches the machine that delivered the interrupt.
// - At start the vector of interrupt 8 holds the machine's own tick service, which ends the
//   interrupt at the 8259 as a BIOS does.
// - The device thread blocks every signal: only the main line takes them.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/pc/line.h"
#include "platform/pc/pic8259.h"
#include "platform/pc/pit8254.h"
#include "platform/pc/uart8250.h"
#include "platform/platform.h"

namespace platform {

enum class IoDir : uint8_t { in, out };
struct IoAccess {
  IoDir dir;
  uint16_t port;
  uint8_t value;
  bool operator==(const IoAccess&) const = default;
};

class Machine {
 public:
  static constexpr int comPorts = 4;
  static constexpr std::array<uint16_t, comPorts> uartBase{0x3F8, 0x2F8, 0x3E8, 0x2E8};
  static constexpr std::array<int, comPorts> uartIrq{4, 3, 4, 3};

  struct Config {
    // The wire of COM1 to COM4; a null entry is a port with nothing on its line.
    std::array<std::unique_ptr<Line>, comPorts> lines;
    // true: a device thread runs the device side. false: it runs only inside step() and halt(),
    // on the caller's thread (deterministic tests).
    bool threaded = true;
  };

  explicit Machine(Config config);
  ~Machine();  // stops the device thread and releases the lines
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The bus.
  uint8_t in(uint16_t port);
  void out(uint16_t port, uint8_t value);

  // The CPU.
  cpuFlags saveFlag() const;
  void disable();
  void restoreFlag(cpuFlags flags);
  void enable();
  interruptHandler getvect(int number) const;
  void setvect(int number, interruptHandler handler);
  void halt();

  // One pass of the device side without waiting: characters moved, the timer paced, interrupts
  // delivered until nothing more is to be done. Whether anything happened.
  bool step();

  // Stops the device thread and restores the host devices; the bus stays usable (a line with
  // nothing on it). Safe to call more than once.
  void shutdown();

  // For tests and benchmarks.
  void setRecorder(std::function<void(const IoAccess&)> recorder);
  Line* line(int com) const { return lines_[com].get(); }
  uint64_t interruptsDelivered() const { return delivered_.load(); }
  uint8_t picImr();
  uint8_t picIsr();

 private:
  class Socket;
  struct Decoded;
  enum class ThreadState : uint8_t { notStarted, running, stopped };

  // The bus, with the device mutex held.
  uint8_t busIn(uint16_t port, bool& wakeDevices);
  void busOut(uint16_t port, uint8_t value, bool& wakeDevices);
  void refillReceiver(int com);
  void updateIrqLines();

  // The device side.
  bool moveCharacters();
  bool paceTimer();
  bool deliverOne();
  int64_t nextDeadlineNs();
  int64_t waitNs();
  void pollLines(int64_t timeoutNs);

  // The interrupt flag.
  bool holdsFlag() const;
  void takeFlag();
  bool takeFlagForDelivery();
  void releaseFlag();

  // Halt.
  void countDelivery();
  void wakeHalted();
  void haltOnLines(int64_t ns);
  bool hasNewDelivery();
  void corkLines(bool cork);
  bool takeNewDelivery();
  void waitForDelivery(int64_t ns, bool canDeliver);

  // The device thread.
  void ensureStarted() {
    if (threaded_ && state_.load(std::memory_order_acquire) == ThreadState::notStarted) start();
  }
  void start();
  void stopThread();
  void deviceThread();
  void wake();
  bool onDeviceThread() const;
  static void tickService();

  std::array<std::unique_ptr<Line>, comPorts> lines_;
  std::array<std::unique_ptr<Socket>, comPorts> sockets_;  // what each UART is wired to
  std::array<std::unique_ptr<Uart8250>, comPorts> uarts_;
  std::array<ModemInputs, comPorts> wireInputs_{};  // the modem inputs the UARTs were last given
  int refillBudget_ = 0;                            // RBR refills left in this handler call
  Pic8259 pic_;
  Pit8254 pit_;
  std::mutex devices_;  // the models, the lines and the recorder

  // Interrupt flag.
  std::mutex cpu_;
  std::atomic<std::thread::id> flagOwner_{};
  std::atomic<bool> inHandler_{false};
  std::atomic<bool> deliveryDeferred_{false};  // the device side waits for the flag's release
  std::array<std::atomic<interruptHandler>, 256> vectors_{};

  // Pacing of channel 0.
  int64_t pitStartNs_ = 0;
  int64_t pitTicks_ = 0;

  // Halt.
  std::atomic<uint64_t> delivered_{0};
  uint64_t seenByHalt_ = 0;  // under haltMutex_
  std::mutex haltMutex_;
  std::condition_variable haltCv_;

  std::function<void(const IoAccess&)> recorder_;
  bool threaded_;
  std::mutex startMutex_;
  std::atomic<ThreadState> state_{ThreadState::notStarted};
  std::atomic<bool> threadDone_{false};
  std::atomic<int> wakeFd_{-1};
  std::atomic<int> haltFd_{-1};       // signals a halted main line
  std::atomic<bool> halting_{false};  // the main line waits in haltOnLines
  // The device thread polls no line input while the main line is halted.
  std::atomic<bool> inputLeftToMain_{false};
  std::thread thread_;
  std::atomic<std::thread::id> deviceThreadId_{};
};

// The machine that the platform's port, interrupt and vector operations use: inside an interrupt
// handler the machine that delivered it; otherwise the installed one, or else the host machine,
// made on first use: COMn wired to the device named by VORTEN_COMn, by default /dev/ttyS0 to
// /dev/ttyS3.
Machine& machine();
void installMachine(Machine* machine);  // nullptr: back to the host machine
// Restores the host machine's devices if it was made (a way out of the program).
void shutdownHostMachine();

}  // namespace platform
