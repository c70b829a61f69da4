// The emulated PC: the I/O bus with its device models, the CPU's interrupt flag and vector table,
// and one step of the device side. A pure model: it owns no descriptor, no thread and no wait,
// and it reads no clock of its own (the time comes with each step). Runners drive it
// (platform/run/runner.h).
//
// Principles of operation
// - Port I/O is dispatched by address (ports.h): 0x20-0x21 the 8259, 0x40-0x43 the 8254, the four
//   UARTs at 0x3F8, 0x2F8, 0x3E8 and 0x2E8 (COM1 to COM4). Unmapped ports read 0xFF. A device
//   lock keeps the models and their wires consistent between the threads that use them.
// - The interrupt flag is a lock. disable takes it unless this thread holds it already; restore
//   gives it back only if that disable took it. Delivering an interrupt takes it for the whole
//   handler, so a handler never nests and never runs inside a disabled section; enable inside a
//   handler does not let the main line run (on the PC the main line is suspended meanwhile).
// - step(now) is the device side: each UART with news on its wire (wireAttention) or a character
//   held for it catches up with its wire (it takes its own received characters, see
//   uart8250.h), channel 0 of the 8254 is paced on absolute deadlines, and an
//   interrupt is delivered when the 8259 has one pending and the flag can be taken: the 8259 is
//   acknowledged and the handler in the vector of the interrupt number runs (IRQ0 -> 8,
//   IRQ3 -> 0x0B, IRQ4 -> 0x0C). The device side never blocks on the flag: a disabled section
//   may be waiting for THRE. A delivery that found the flag taken happens at a later step.
// - A flood costs bounded time: each receiver takes a burst of two longest frames (1,026
//   characters) at once, and beyond that no more characters than a 115200-baud line carries in
//   the programmed format; the rest wait on the host side (nextDeadlineNs tells when). Only what
//   nobody asked for is paced: each character the program sends makes the burst whole again,
//   so a reply comes at the speed its line delivers it.
// - The world hears of the machine through MachineEvents: an interrupt was delivered, and the
//   main line changed something the device side must act on (a register write, the flag given
//   back). A handler's own port I/O reaches the machine that delivered the interrupt.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/pc/buslock.h"
#include "platform/pc/line.h"
#include "platform/pc/pic8259.h"
#include "platform/pc/pit8254.h"
#include "platform/pc/ports.h"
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

// What a machine tells its runner. Called without the device lock held.
class MachineEvents {
 public:
  virtual ~MachineEvents() = default;
  // A handler has run (on the thread that called step()).
  virtual void interruptDelivered(int vector) = 0;
  // A port write or the flag's release outside a handler changed what the device side must do
  // (an interrupt may be pending, a character queued, the timer reprogrammed).
  virtual void deviceWork() = 0;
  // Nanoseconds since midnight now, on the clock the BIOS count is read from; -1 when the
  // runner keeps no such clock. While the BIOS's own tick runs, a latched count of channel 0 is
  // where the channel stands in the current BIOS tick.
  virtual int64_t timeOfDayNs() { return -1; }
};

class Machine {
 public:
  static constexpr int comPorts = platform::comPorts;

  // The wires of COM1 to COM4 (a null entry: nothing on that line); they must outlive the
  // machine. Vector 8 starts empty: the board or the test installs the BIOS (bios.h).
  explicit Machine(std::array<Wire*, comPorts> wires, MachineEvents* events = nullptr);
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
  bool holdsFlag() const;  // the calling thread has interrupts off
  interruptHandler getvect(int number) const;
  void setvect(int number, interruptHandler handler);

  // The device side, up to `nowNs` on the runner's clock: passes until one finds nothing to do.
  // Whether anything happened.
  bool step(int64_t nowNs);
  // The next moment the device side has work of its own, whether or not a wire has news: the
  // hooked tick's next IRQ0 (see tickHooked), a paced receiver's next characters; -1 for none.
  int64_t nextDeadlineNs();
  uint64_t interruptsDelivered() const { return delivered_.load(); }
  // Vector 8 holds another handler than the BIOS's own tick service (a hook, or nothing at all):
  // channel 0's IRQ0s are then delivered. Under the BIOS's service they pass unseen, for nothing
  // but the BIOS count would change, and that biostime reads from the clock.
  bool tickHooked() const;
  // The BIOS's own tick service, told by the BIOS as it fills vector 8 (bios.h).
  void setBiosTickService(interruptHandler service) { biosTick_.store(service); }

  // The host side of COM port `com` has news for its UART (input may wait, the modem inputs or
  // the transmitter may have changed): the next pass looks at that wire. A pass looks only at
  // wires with news and at transmitters holding a character. With the device lock held.
  void wireAttention(int com);
  // Whether receivers are paced to their lines' speed (the default; see above). Off, a receiver
  // takes whatever its wire holds at once, as tests of the driver's ring want.
  void paceReceivers(bool on);
  // The receiver of the UART at `base` is paced as a line at `baud` in its format from now on
  // (beyond its burst); 115200 unless set. Nothing for a port that is no UART's.
  void setReceivePace(uint16_t base, int64_t baud);

  // Every UART loses its wire: nothing on the lines from now on (the host side was released).
  // With the device lock held.
  void unplug();
  // COM port `com`'s UART is wired to `wire` from now on (null: nothing). With the device lock
  // held.
  void rewire(int com, Wire* wire);

  // The program has dropped the received characters of the UART at `base` as stale: so are those
  // its wire holds (Wire::dropReceived). Nothing for a port that is no UART's.
  void dropWireInput(uint16_t base);

  // The lock under which the wires are used; a runner holds it while it serves its host ports.
  BusLock& deviceLock() { return devices_; }

  // For tests and benchmarks.
  void setRecorder(std::function<void(const IoAccess&)> recorder);
  uint8_t picImr();
  uint8_t picIsr();

  // The machine whose handler runs on this thread, or null.
  static Machine* serving();

 private:
  struct Decoded;

  uint8_t busIn(uint16_t port);
  bool busOut(uint16_t port, uint8_t value);  // whether the device side has work
  void updateIrqLines();
  void updateIrqLine(int irq);
  bool serviceWires();
  bool paceTimer(int64_t nowNs);
  void topUpReceivers(int64_t nowNs);
  void requestSent(int com);
  int64_t timerDeadlineNs() const;
  int64_t receiverDeadlineNs() const;
  bool deliverOne();
  bool takeFlagForDelivery();
  void takeFlag();
  void releaseFlag();
  void tellDeviceWork();

  NullLine nothing_;
  std::array<std::unique_ptr<Uart8250>, comPorts> uarts_;
  Pic8259 pic_;
  Pit8254 pit_;
  BusLock devices_;  // the models, the wires and the recorder
  std::function<void(const IoAccess&)> recorder_;
  void tellPitItsCount();

  MachineEvents* events_;

  // Interrupt flag.
  BusLock cpu_;
  std::atomic<std::thread::id> flagOwner_{};
  std::atomic<bool> inHandler_{false};
  std::array<std::atomic<interruptHandler>, 256> vectors_{};
  std::atomic<interruptHandler> biosTick_{nullptr};
  std::atomic<uint64_t> delivered_{0};

  // Pacing of channel 0, under the device lock.
  int64_t pitStartNs_ = 0;
  int64_t pitTicks_ = 0;
  // Under the device lock: the ports whose wires have news (bit per COM port), and for each
  // receiver the moment up to which its budget has been topped up.
  uint8_t attention_ = (1u << comPorts) - 1;
  std::array<int64_t, comPorts> paceSinceNs_{};
  std::array<int64_t, comPorts> paceBaud_{};
  bool paced_ = true;
};

}  // namespace platform
