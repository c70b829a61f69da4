#include "platform/pc/machine.h"

#include <algorithm>

namespace platform {

namespace {

// A step ends when a pass finds nothing to do, or after this many passes (each moves at most one
// character per UART and delivers at most one interrupt).
constexpr int maxPassesPerStep = 1000;
// Pacing that has fallen this far behind (a stopped process, a simulated clock that jumped)
// starts again from now instead of catching up with a burst of ticks.
constexpr int64_t maxPitLagNs = 100 * 1000 * 1000;
// Characters a receiver takes in at its RBR reads during one handler call (uart8250.h).
constexpr int refillsPerHandlerCall = 256;
// A receiver takes this many characters at once (two of the longest frames a slave sends),
// and beyond them no more than its line carries; a paced receiver is topped up in batches of
// this much line time at least, not one character per step.
constexpr int64_t receiveBurst = 2 * 513;
constexpr int64_t paceBatchNs = 10 * 1000 * 1000;
// The pace is the line's at the fastest speed an 8250 runs on the PC (divisor 1), in the
// programmed format: no more than such a line could make the program spend. (At the programmed
// speed a backlog that a host device server or pty took in faster than that speed would hold
// each reply behind it for seconds.) A receiver may be given a pace of its own (setReceivePace).
constexpr int64_t paceBaud = 115200;

int64_t characterNs(const Uart8250& uart, int64_t baud) {
  return std::max<int64_t>(1, uart.characterBits() * nsPerSecond / baud);
}

int64_t earliest(int64_t a, int64_t b) {  // of two deadlines, -1 meaning none
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

// The machine whose interrupt handler runs on this thread: the handler's port I/O goes there.
thread_local Machine* servingMachine = nullptr;

const std::thread::id noThread{};

}  // namespace

// An I/O address decoded: which device, which of its registers.
struct Machine::Decoded {
  enum class Kind : uint8_t { none, pic, pit, uart };
  Kind kind = Kind::none;
  int com = 0;
  uint8_t reg = 0;

  static Decoded of(uint16_t port) {
    // Each device decodes a block of 2^n ports aligned on its size: one mask and one compare.
    struct Range {
      uint16_t first;
      uint16_t count;
      Kind kind;
      int com;
      constexpr bool aligned() const { return (count & (count - 1)) == 0 && first % count == 0; }
    };
    // The UARTs first: nearly every access is one of their registers.
    static constexpr Range map[] = {
        {uartBase[0], 8, Kind::uart, 0}, {uartBase[1], 8, Kind::uart, 1},
        {uartBase[2], 8, Kind::uart, 2}, {uartBase[3], 8, Kind::uart, 3},
        {picCommand, 2, Kind::pic, 0},   {pitFirstPort, 4, Kind::pit, 0},
    };
    static_assert(
        std::all_of(std::begin(map), std::end(map), [](const Range& r) { return r.aligned(); }));
    for (const Range& r : map) {
      if ((port & ~(r.count - 1u)) == r.first)
        return {r.kind, r.com, static_cast<uint8_t>(port - r.first)};
    }
    return {};
  }
};

Machine::Machine(std::array<Wire*, comPorts> wires, MachineEvents* events) : events_(events) {
  paceBaud_.fill(paceBaud);
  for (int com = 0; com < comPorts; ++com) {
    uarts_[com] = std::make_unique<Uart8250>(wires[com] != nullptr ? *wires[com] : nothing_);
  }
}

void Machine::unplug() {
  for (int com = 0; com < comPorts; ++com) rewire(com, nullptr);
}

void Machine::rewire(int com, Wire* wire) {
  uarts_[com]->rewire(wire != nullptr ? *wire : nothing_);
  wireAttention(com);
}

void Machine::wireAttention(int com) {
  attention_ |= static_cast<uint8_t>(1u << com);
}

void Machine::setReceivePace(uint16_t base, int64_t baud) {
  const Decoded d = Decoded::of(base);
  if (d.kind != Decoded::Kind::uart || d.reg != 0 || baud <= 0) return;
  std::lock_guard<BusLock> lock(devices_);
  paceBaud_[d.com] = baud;
}

void Machine::dropWireInput(uint16_t base) {
  const Decoded d = Decoded::of(base);
  if (d.kind != Decoded::Kind::uart || d.reg != 0) return;
  std::lock_guard<BusLock> lock(devices_);
  uarts_[d.com]->dropWireInput();
}

Machine* Machine::serving() {
  return servingMachine;
}

// ---- The bus ---------------------------------------------------------------------------------

uint8_t Machine::in(uint16_t port) {
  std::lock_guard<BusLock> lock(devices_);
  const uint8_t value = busIn(port);
  if (recorder_) recorder_({IoDir::in, port, value});
  return value;
}

void Machine::out(uint16_t port, uint8_t value) {
  bool work;
  {
    std::lock_guard<BusLock> lock(devices_);
    work = busOut(port, value);
    if (recorder_) recorder_({IoDir::out, port, value});
  }
  // Inside a handler the side that delivered it goes on with its pass.
  if (work && servingMachine != this) tellDeviceWork();
}

uint8_t Machine::busIn(uint16_t port) {
  const Decoded d = Decoded::of(port);
  switch (d.kind) {
    case Decoded::Kind::pic:
      return pic_.read(d.reg);
    case Decoded::Kind::pit:
      return pit_.read(d.reg);
    case Decoded::Kind::uart: {
      Uart8250& uart = *uarts_[d.com];
      const bool before = uart.interruptLine();
      const uint8_t value = uart.read(d.reg);
      if (uart.interruptLine() != before) updateIrqLine(uartIrq[d.com]);
      return value;
    }
    case Decoded::Kind::none:
      break;
  }
  return 0xFF;  // nothing drives the data bus
}

// Whether the write gives the device side work: a counter latch of the 8254 (mode control,
// access bits 00) only captures a count, so reading the fine clock leaves the device side alone;
// a port nothing decodes changes nothing.
bool Machine::busOut(uint16_t port, uint8_t value) {
  const Decoded d = Decoded::of(port);
  switch (d.kind) {
    case Decoded::Kind::pic:
      pic_.write(d.reg, value);
      return true;
    case Decoded::Kind::pit:
      tellPitItsCount();
      pit_.write(d.reg, value);
      return d.reg != 3 || (value & 0x30) != 0;
    case Decoded::Kind::uart: {
      Uart8250& uart = *uarts_[d.com];
      const bool before = uart.interruptLine();
      uart.write(d.reg, value);
      if (d.reg == uartreg::RBR_THR_DLL) requestSent(d.com);
      if (uart.interruptLine() != before) updateIrqLine(uartIrq[d.com]);
      return true;
    }
    case Decoded::Kind::none:
      break;
  }
  return false;
}

// Channel 0 counts down from its divisor once each BIOS tick while nothing hooks the tick: a count
// latched now is the divisor less the timer's input clocks since the tick began, and never
// past its last count in the tick (a tick is a hair longer than 65,536 clocks, ports.h), so that
// the fine clock never steps back before the BIOS count moves on.
void Machine::tellPitItsCount() {
  if (events_ == nullptr || tickHooked()) return;
  const int64_t sinceMidnight = events_->timeOfDayNs();
  if (sinceMidnight < 0) return;
  const int64_t tickStart = ticksToNs(nsToTicks(sinceMidnight));
  const auto divisor = static_cast<int64_t>(pit_.divisor0());
  const int64_t clocks = std::min(nsToPitCounts(sinceMidnight - tickStart), divisor - 1);
  pit_.setCurrentCount0(static_cast<uint16_t>((divisor - clocks) & 0xFFFF));
}

// The level of one IRQ line: any UART wired to it asking. A register access changes only its own
// UART's output, so only that UART's line is looked at again.
void Machine::updateIrqLine(int irq) {
  bool level = false;
  for (int com = 0; com < comPorts; ++com)
    level = level || (uartIrq[com] == irq && uarts_[com]->interruptLine());
  pic_.setLine(irq, level);
}

void Machine::updateIrqLines() {
  for (const int irq : {3, 4}) updateIrqLine(irq);
}

void Machine::setRecorder(std::function<void(const IoAccess&)> recorder) {
  std::lock_guard<BusLock> lock(devices_);
  recorder_ = std::move(recorder);
}

uint8_t Machine::picImr() {
  std::lock_guard<BusLock> lock(devices_);
  return pic_.imr();
}

uint8_t Machine::picIsr() {
  std::lock_guard<BusLock> lock(devices_);
  return pic_.isr();
}

void Machine::tellDeviceWork() {
  if (events_ != nullptr) events_->deviceWork();
}

// ---- The CPU ---------------------------------------------------------------------------------

bool Machine::holdsFlag() const {
  return flagOwner_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

cpuFlags Machine::saveFlag() const {
  return !holdsFlag();
}

void Machine::takeFlag() {
  cpu_.lock();
  flagOwner_.store(std::this_thread::get_id(), std::memory_order_release);
}

void Machine::releaseFlag() {
  flagOwner_.store(noThread, std::memory_order_release);
  cpu_.unlock();
}

void Machine::disable() {
  if (!holdsFlag()) takeFlag();
}

void Machine::restoreFlag(cpuFlags flags) {
  if (flags) enable();
}

void Machine::enable() {
  // Inside a handler the main line stays suspended until the handler returns.
  if (!holdsFlag() || inHandler_.load(std::memory_order_acquire)) return;
  releaseFlag();
  // An interrupt that came while the flag was held is taken now, as the CPU takes a pending
  // INTR as soon as IF is set again.
  tellDeviceWork();
}

interruptHandler Machine::getvect(int number) const {
  return vectors_[number & 0xFF].load();
}

void Machine::setvect(int number, interruptHandler handler) {
  vectors_[number & 0xFF].store(handler);
}

// ---- The device side -------------------------------------------------------------------------

bool Machine::step(int64_t nowNs) {
  bool any = false;
  for (int pass = 0; pass < maxPassesPerStep; ++pass) {
    bool moved;
    bool pending;
    {
      std::lock_guard<BusLock> lock(devices_);
      if (pass == 0) topUpReceivers(nowNs);
      moved = serviceWires();
      moved = paceTimer(nowNs) || moved;
      pending = pic_.pending() >= 0;
    }
    const bool delivered = pending && deliverOne();
    if (!moved && !delivered) break;
    any = true;
  }
  return any;
}

// Only the wires with news and the transmitters waiting for theirs; a wire that ran dry is left
// alone until its host side has news again.
bool Machine::serviceWires() {
  bool moved = false;
  for (int com = 0; com < comPorts; ++com) {
    const uint8_t bit = static_cast<uint8_t>(1u << com);
    Uart8250& uart = *uarts_[com];
    if ((attention_ & bit) == 0 && !uart.holdsTransmit()) continue;
    moved = uart.serviceWire() || moved;
    if (uart.wireDrained()) attention_ &= static_cast<uint8_t>(~bit);
  }
  if (moved) updateIrqLines();
  return moved;
}

void Machine::paceReceivers(bool on) {
  std::lock_guard<BusLock> lock(devices_);
  paced_ = on;
  for (const auto& uart : uarts_) uart->setReceiveBudget(Uart8250::unlimited);
}

// A character sent (a THR write) may be a request: the reply it asks for is taken at the speed
// its line delivers it, so the receiver's budget is a whole burst again. A line that talks
// unasked earns no more than one burst for each character the program sends.
void Machine::requestSent(int com) {
  Uart8250& uart = *uarts_[com];
  if (!paced_ || (uart.lcr() & lcrDlab) != 0) return;
  uart.setReceiveBudget(receiveBurst);
}

// Tops each receiver's budget up by the characters its line has carried since, up to a burst.
void Machine::topUpReceivers(int64_t nowNs) {
  if (!paced_) return;
  for (int com = 0; com < comPorts; ++com) {
    Uart8250& uart = *uarts_[com];
    const int64_t budget = uart.receiveBudget();
    if (budget < 0 || budget >= receiveBurst || nowNs < paceSinceNs_[com]) {
      if (budget < 0) uart.setReceiveBudget(receiveBurst);
      paceSinceNs_[com] = nowNs;
      continue;
    }
    const int64_t perCharacter = characterNs(uart, paceBaud_[com]);
    const int64_t earned = (nowNs - paceSinceNs_[com]) / perCharacter;
    if (earned == 0) continue;
    const int64_t topped = std::min(receiveBurst, budget + earned);
    uart.setReceiveBudget(topped);
    paceSinceNs_[com] = topped == receiveBurst ? nowNs : paceSinceNs_[com] + earned * perCharacter;
  }
}

// Channel 0 raises IRQ0 every `divisor` counts. The deadlines are absolute (the start of the
// count plus k periods), so rounding never accumulates over a long run. Unhooked, the ticks pass
// unseen and the count starts again from now.
bool Machine::paceTimer(int64_t nowNs) {
  if (pit_.takeReprogrammed()) {
    pitStartNs_ = nowNs;
    pitTicks_ = 0;
  }
  const int64_t deadline = timerDeadlineNs();
  if (nowNs < deadline) return false;
  const bool hooked = tickHooked();
  if (!hooked || nowNs - deadline > maxPitLagNs) {
    pitStartNs_ = nowNs;
    pitTicks_ = 0;
    if (!hooked) return false;
  } else {
    ++pitTicks_;
  }
  pic_.setLine(timerIrq, true);  // the 8259 latches the rising edge
  pic_.setLine(timerIrq, false);
  return true;
}

int64_t Machine::timerDeadlineNs() const {
  return pitStartNs_ + pitCountsToNs((pitTicks_ + 1) * static_cast<int64_t>(pit_.divisor0()));
}

// When a receiver out of budget with input waiting has earned its next batch.
int64_t Machine::receiverDeadlineNs() const {
  int64_t deadline = -1;
  for (int com = 0; com < comPorts; ++com) {
    const Uart8250& uart = *uarts_[com];
    if (uart.receiveBudget() != 0 || (attention_ & (1u << com)) == 0) continue;
    const int64_t perCharacter = characterNs(uart, paceBaud_[com]);
    // Half a burst at most, so that a fast pace is not cut to a burst a batch.
    const int64_t characters = std::clamp<int64_t>(paceBatchNs / perCharacter, 1, receiveBurst / 2);
    const int64_t batch = characters * perCharacter;
    deadline = earliest(deadline, paceSinceNs_[com] + batch);
  }
  return deadline;
}

int64_t Machine::nextDeadlineNs() {
  std::lock_guard<BusLock> lock(devices_);
  int64_t deadline = receiverDeadlineNs();
  if (tickHooked()) deadline = earliest(deadline, pit_.reprogrammed() ? 0 : timerDeadlineNs());
  return deadline;
}

bool Machine::tickHooked() const {
  const interruptHandler bios = biosTick_.load();
  return bios == nullptr || getvect(tickVector) != bios;
}

// Never blocks on the flag: a disabled section of the main line may be waiting for something
// only the device side can do. The flag's release tells the runner (deviceWork), which steps
// again.
bool Machine::takeFlagForDelivery() {
  if (holdsFlag()) return false;
  for (;;) {
    if (flagOwner_.load(std::memory_order_acquire) != noThread) return false;
    if (cpu_.try_lock()) break;
    std::this_thread::yield();  // between the lock and the owner's mark: a moment
  }
  flagOwner_.store(std::this_thread::get_id(), std::memory_order_release);
  return true;
}

// Called when the 8259 had an interrupt pending a moment ago.
bool Machine::deliverOne() {
  if (!takeFlagForDelivery()) return false;
  int vector;
  {
    std::lock_guard<BusLock> lock(devices_);
    vector = pic_.acknowledge();
    for (const auto& uart : uarts_) uart->limitRefills(refillsPerHandlerCall);
  }
  if (vector < 0) {
    releaseFlag();
    return false;
  }
  // A vector left empty is an unhandled interrupt: nothing runs, nothing ends it at the 8259.
  if (const interruptHandler handler = vectors_[vector].load()) {
    Machine* const outer = servingMachine;
    servingMachine = this;
    inHandler_.store(true, std::memory_order_release);
    handler();
    inHandler_.store(false, std::memory_order_release);
    servingMachine = outer;
  }
  {
    std::lock_guard<BusLock> lock(devices_);
    for (const auto& uart : uarts_) uart->limitRefills(Uart8250::unlimited);
  }
  releaseFlag();
  delivered_.fetch_add(1);
  if (events_ != nullptr) events_->interruptDelivered(vector);
  return true;
}

}  // namespace platform
