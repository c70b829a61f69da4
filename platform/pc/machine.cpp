#include "platform/pc/machine.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/host/clock.h"
#include "platform/host/exitpath.h"
#include "platform/host/ttyline.h"

namespace platform {

namespace {

constexpr uint16_t picCommandPort = 0x20;
constexpr uint8_t nonSpecificEoi = 0x20;
constexpr int timerIrq = 0;
constexpr int tickVector = 8;
constexpr uint8_t lcrDlab = 0x80;

// One pass of the device side moves at most one character per UART and delivers at most one
// interrupt; a step ends when a pass finds nothing to do, or after this many passes.
constexpr int maxPassesPerStep = 1000;
// Pacing that has fallen this far behind (a stopped process, a simulated clock that jumped)
// starts again from now instead of catching up with a burst of ticks.
constexpr int64_t maxPitLagNs = 100 * 1000 * 1000;
// A simulated clock may be moved by a test without waking the device thread: look at it often.
constexpr int64_t simulatedPollNs = 2 * 1000 * 1000;
// How long a threaded machine's halt waits on a simulated clock before moving it on.
constexpr int64_t simulatedHaltNs = 2 * 1000 * 1000;
constexpr int64_t maxWaitNs = nsPerSecond;
// Characters the receiver takes in at its RBR reads during one handler call.
constexpr int refillsPerHandlerCall = 256;

std::atomic<Machine*> installed{nullptr};
std::atomic<Machine*> hostMade{nullptr};
// The machine whose interrupt handler runs on this thread: the handler's port I/O goes there.
thread_local Machine* serving = nullptr;

const std::thread::id noThread{};

timespec toTimespec(int64_t ns) {
  return timespec{static_cast<time_t>(ns / nsPerSecond), static_cast<long>(ns % nsPerSecond)};
}

}  // namespace

// The wire as a UART sees it: the configured line, or nothing at all (no line configured, or
// the machine shut down). Nothing on the wire: characters sent are lost, none arrive, and the
// modem inputs stand still.
class Machine::Socket final : public Line {
 public:
  explicit Socket(Line* line) : line_(line) {}
  Line* plugged() const { return line_; }
  void unplug() { line_ = nullptr; }

  void activate() override {
    if (line_) line_->activate();
  }
  void setParams(const LineParams& params) override {
    if (line_) line_->setParams(params);
  }
  bool send(uint8_t byte) override { return line_ ? line_->send(byte) : true; }
  bool txBusy() const override { return line_ && line_->txBusy(); }
  void cork() override {
    if (line_) line_->cork();
  }
  void uncork() override {
    if (line_) line_->uncork();
  }
  void uncorkLater() override {
    if (line_) line_->uncorkLater();
  }
  void setModem(bool dtr, bool rts) override {
    if (line_) line_->setModem(dtr, rts);
  }
  ModemInputs modemInputs() const override { return line_ ? line_->modemInputs() : ModemInputs{}; }
  int receive() override { return line_ ? line_->receive() : -1; }
  int pollFd() const override { return line_ ? line_->pollFd() : -1; }
  short pollEvents() const override { return line_ ? line_->pollEvents() : 0; }
  void service(short revents) override {
    if (line_) line_->service(revents);
  }
  int64_t serviceIntervalNs() const override { return line_ ? line_->serviceIntervalNs() : -1; }
  void release() override {
    if (line_) line_->release();
  }

 private:
  Line* line_;
};

// An I/O address decoded: which device, which of its registers.
struct Machine::Decoded {
  enum class Kind : uint8_t { none, pic, pit, uart };
  Kind kind = Kind::none;
  int com = 0;
  uint8_t reg = 0;

  static Decoded of(uint16_t port) {
    struct Range {
      uint16_t first;
      uint16_t count;
      Kind kind;
      int com;
    };
    static constexpr Range map[] = {
        {0x20, 2, Kind::pic, 0},         {0x40, 4, Kind::pit, 0},
        {uartBase[0], 8, Kind::uart, 0}, {uartBase[1], 8, Kind::uart, 1},
        {uartBase[2], 8, Kind::uart, 2}, {uartBase[3], 8, Kind::uart, 3},
    };
    for (const Range& r : map) {
      if (port >= r.first && port < r.first + r.count) {
        return {r.kind, r.com, static_cast<uint8_t>(port - r.first)};
      }
    }
    return {};
  }
};

Machine::Machine(Config config) : lines_(std::move(config.lines)), threaded_(config.threaded) {
  for (int com = 0; com < comPorts; ++com) {
    sockets_[com] = std::make_unique<Socket>(lines_[com].get());
    uarts_[com] = std::make_unique<Uart8250>(*sockets_[com]);
    wireInputs_[com] = sockets_[com]->modemInputs();
  }
  vectors_[tickVector].store(&Machine::tickService);
}

Machine::~Machine() {
  shutdown();
  for (std::atomic<int>* eventFd : {&wakeFd_, &haltFd_}) {
    const int fd = eventFd->exchange(-1);
    if (fd >= 0) close(fd);
  }
}

// ---- The bus ---------------------------------------------------------------------------------

uint8_t Machine::in(uint16_t port) {
  ensureStarted();
  bool wakeDevices = false;
  uint8_t value;
  {
    std::lock_guard<std::mutex> lock(devices_);
    value = busIn(port, wakeDevices);
    if (recorder_) recorder_({IoDir::in, port, value});
  }
  if (wakeDevices) wake();
  return value;
}

void Machine::out(uint16_t port, uint8_t value) {
  ensureStarted();
  bool wakeDevices = false;
  {
    std::lock_guard<std::mutex> lock(devices_);
    busOut(port, value, wakeDevices);
    if (recorder_) recorder_({IoDir::out, port, value});
  }
  if (wakeDevices) wake();
}

uint8_t Machine::busIn(uint16_t port, bool& wakeDevices) {
  const Decoded d = Decoded::of(port);
  switch (d.kind) {
    case Decoded::Kind::pic:
      return pic_.read(d.reg);
    case Decoded::Kind::pit:
      return pit_.read(d.reg);
    case Decoded::Kind::uart: {
      Uart8250& uart = *uarts_[d.com];
      const bool rbr = d.reg == Uart8250::RBR_THR_DLL && (uart.lcr() & lcrDlab) == 0;
      const uint8_t value = uart.read(d.reg);
      if (rbr) {
        refillReceiver(d.com);
        wakeDevices = true;  // the line may have room for more now
      }
      updateIrqLines();
      return value;
    }
    case Decoded::Kind::none:
      break;
  }
  return 0xFF;  // nothing drives the data bus
}

void Machine::busOut(uint16_t port, uint8_t value, bool& wakeDevices) {
  const Decoded d = Decoded::of(port);
  switch (d.kind) {
    case Decoded::Kind::pic:
      pic_.write(d.reg, value);  // a mask or an EOI may let an interrupt through
      wakeDevices = true;
      return;
    case Decoded::Kind::pit:
      pit_.write(d.reg, value);  // a new count moves the next deadline
      wakeDevices = true;
      return;
    case Decoded::Kind::uart: {
      // A character the main line writes to THR waits for the device side's next pass, which
      // hands it on together with those its transmit interrupts add: a frame leaves in one write.
      const bool thr = d.reg == Uart8250::RBR_THR_DLL && (uarts_[d.com]->lcr() & lcrDlab) == 0;
      const bool deferred = thr && serving != this;
      if (deferred) sockets_[d.com]->cork();
      uarts_[d.com]->write(d.reg, value);
      if (deferred) sockets_[d.com]->uncorkLater();
      updateIrqLines();
      // THR, IER, LCR (the host device opened) and MCR can each raise an interrupt or change
      // what the device side waits for; the scratch register cannot.
      static constexpr bool wakes[8] = {true, true, false, true, true, false, false, false};
      wakeDevices = wakes[d.reg];
      return;
    }
    case Decoded::Kind::none:
      return;
  }
}

// RBR was read: the next character waiting on the wire comes in at once, so that one service
// call takes a whole burst. Within one handler call only up to a budget: the 8259 is
// edge-triggered, and a handler that gives up on an endless burst with data still waiting would
// leave the line high and never be called again. Past the budget the receiver runs dry, the line
// falls, and the device side's next character raises a fresh interrupt.
void Machine::refillReceiver(int com) {
  Uart8250& uart = *uarts_[com];
  if ((uart.mcr() & Uart8250::mcrLoopback) != 0 || !uart.receiverFree()) return;
  if (serving == this) {
    if (refillBudget_ == 0) return;
    --refillBudget_;
  }
  const int c = sockets_[com]->receive();
  if (c >= 0) uart.receive(static_cast<uint8_t>(c));
}

// COM1 and COM3 drive IRQ4, COM2 and COM4 IRQ3; two UARTs on one line are wired-OR.
void Machine::updateIrqLines() {
  bool level[8] = {};
  for (int com = 0; com < comPorts; ++com) {
    if (uarts_[com]->interruptLine()) level[uartIrq[com]] = true;
  }
  for (const int irq : {3, 4}) pic_.setLine(irq, level[irq]);
}

void Machine::setRecorder(std::function<void(const IoAccess&)> recorder) {
  std::lock_guard<std::mutex> lock(devices_);
  recorder_ = std::move(recorder);
}

uint8_t Machine::picImr() {
  std::lock_guard<std::mutex> lock(devices_);
  return pic_.imr();
}

uint8_t Machine::picIsr() {
  std::lock_guard<std::mutex> lock(devices_);
  return pic_.isr();
}

// ---- The CPU ---------------------------------------------------------------------------------

bool Machine::holdsFlag() const {
  return flagOwner_.load() == std::this_thread::get_id();
}

cpuFlags Machine::saveFlag() const {
  return !holdsFlag();
}

void Machine::takeFlag() {
  cpu_.lock();
  flagOwner_.store(std::this_thread::get_id());
}

void Machine::releaseFlag() {
  flagOwner_.store(noThread);
  cpu_.unlock();
  // An interrupt that came while the flag was held is taken now, as the CPU takes a pending
  // INTR as soon as IF is set again.
  if (deliveryDeferred_.exchange(false)) wake();
}

void Machine::disable() {
  if (!holdsFlag()) takeFlag();
}

void Machine::restoreFlag(cpuFlags flags) {
  if (flags && holdsFlag() && !inHandler_.load()) releaseFlag();
}

void Machine::enable() {
  // Inside a handler the main line stays suspended until the handler returns.
  if (holdsFlag() && !inHandler_.load()) releaseFlag();
}

interruptHandler Machine::getvect(int number) const {
  return vectors_[number & 0xFF].load();
}

void Machine::setvect(int number, interruptHandler handler) {
  ensureStarted();
  vectors_[number & 0xFF].store(handler);
}

// The BIOS's own tick service, reduced to what the hardware needs: the end of the interrupt.
void Machine::tickService() {
  outportb(picCommandPort, nonSpecificEoi);
}

// ---- The device side -------------------------------------------------------------------------

bool Machine::step() {
  if (!threaded_) pollLines(0);
  bool any = false;
  bool deliveredAny = false;
  corkLines(true);  // what the handlers send in this pass goes out together
  for (int pass = 0; pass < maxPassesPerStep; ++pass) {
    bool moved;
    {
      std::lock_guard<std::mutex> lock(devices_);
      moved = moveCharacters();
      moved = paceTimer() || moved;
    }
    const bool delivered = deliverOne();
    if (!moved && !delivered) break;
    any = true;
    deliveredAny = deliveredAny || delivered;
  }
  corkLines(false);
  if (deliveredAny) wakeHalted();
  return any;
}

void Machine::corkLines(bool cork) {
  std::lock_guard<std::mutex> lock(devices_);
  for (const auto& wire : sockets_) {
    if (cork)
      wire->cork();
    else
      wire->uncork();
  }
}

bool Machine::moveCharacters() {
  bool moved = false;
  for (int com = 0; com < comPorts; ++com) {
    Uart8250& uart = *uarts_[com];
    Socket& wire = *sockets_[com];
    if ((uart.lsr() & Uart8250::lsrThre) == 0 && !wire.txBusy()) {
      uart.transmitterDone();
      moved = true;
    }
    const ModemInputs inputs = wire.modemInputs();
    if (!(inputs == wireInputs_[com])) {
      wireInputs_[com] = inputs;
      uart.setModemInputs(inputs);
      moved = true;
    }
    if (uart.receiverFree()) {
      const int c = wire.receive();
      if (c >= 0) {
        uart.receive(static_cast<uint8_t>(c));
        moved = true;
      }
    }
  }
  if (moved) updateIrqLines();
  return moved;
}

// Channel 0 raises IRQ0 every `divisor` counts. The deadlines are absolute (the start of the
// count plus k periods), so rounding never accumulates over a long run.
bool Machine::paceTimer() {
  const int64_t now = clock().now();
  if (pit_.takeReprogrammed()) {
    pitStartNs_ = now;
    pitTicks_ = 0;
  }
  const int64_t deadline = nextDeadlineNs();
  if (now < deadline) return false;
  if (now - deadline > maxPitLagNs) {
    pitStartNs_ = now;
    pitTicks_ = 0;
  } else {
    ++pitTicks_;
  }
  pic_.setLine(timerIrq, true);  // the 8259 latches the rising edge
  pic_.setLine(timerIrq, false);
  return true;
}

int64_t Machine::nextDeadlineNs() {
  return pitStartNs_ + pitCountsToNs((pitTicks_ + 1) * static_cast<int64_t>(pit_.divisor0()));
}

// The device side never blocks on the flag: a disabled section of the main line may be waiting
// for something only the device side can do. When the flag is taken, the release wakes it.
bool Machine::takeFlagForDelivery() {
  if (holdsFlag()) return false;
  deliveryDeferred_.store(true);
  for (;;) {
    if (flagOwner_.load() != noThread) return false;
    if (cpu_.try_lock()) break;
    std::this_thread::yield();  // between the lock and the owner's mark: a moment
  }
  deliveryDeferred_.store(false);
  flagOwner_.store(std::this_thread::get_id());
  return true;
}

bool Machine::deliverOne() {
  {
    std::lock_guard<std::mutex> lock(devices_);
    if (pic_.pending() < 0) return false;
  }
  if (!takeFlagForDelivery()) return false;
  int vector;
  {
    std::lock_guard<std::mutex> lock(devices_);
    vector = pic_.acknowledge();
    refillBudget_ = refillsPerHandlerCall;
  }
  if (vector < 0) {
    releaseFlag();
    return false;
  }
  // A vector left empty is an unhandled interrupt: nothing runs, nothing ends it at the 8259.
  if (const interruptHandler handler = vectors_[vector].load()) {
    Machine* const outer = serving;
    serving = this;
    inHandler_.store(true);
    handler();
    inHandler_.store(false);
    serving = outer;
  }
  releaseFlag();
  countDelivery();
  return true;
}

// The longest the device thread may sleep: to the next timer deadline or the next time a line
// wants service, whichever is first.
int64_t Machine::waitNs() {
  const int64_t now = clock().now();
  int64_t wait = std::clamp<int64_t>(nextDeadlineNs() - now, 0, maxWaitNs);
  for (const auto& wire : sockets_) {
    const int64_t interval = wire->serviceIntervalNs();
    if (interval >= 0) wait = std::min(wait, interval);
  }
  if (clock().simulated()) wait = std::min(wait, simulatedPollNs);
  return wait;
}

namespace {

// The descriptors of one wait: an event descriptor (owner -1) and the lines' host descriptors.
struct PollSet {
  pollfd fds[1 + Machine::comPorts];
  int owner[1 + Machine::comPorts];
  nfds_t count = 0;
  explicit PollSet(int eventFd) {
    if (eventFd >= 0) add(eventFd, POLLIN, -1);
  }
  void add(int fd, short events, int com) {
    fds[count] = {fd, events, 0};
    owner[count++] = com;
  }
};

}  // namespace

// Waits (at most timeoutNs) for the wake-up descriptor or a line's host descriptor, then gives
// every line its service.
void Machine::pollLines(int64_t timeoutNs) {
  const int wakeFd = wakeFd_.load();
  PollSet set(wakeFd);
  // While the main line is halted it waits on the lines' input itself: the device thread leaves
  // that to it rather than race it for the same characters, and is woken when the halt ends.
  // (The mark comes before the look at halting_, so that a halt ending meanwhile sees it.)
  inputLeftToMain_.store(true);
  const bool leaveInput = halting_.load();
  bool inputLeft = false;
  {
    std::lock_guard<std::mutex> lock(devices_);
    for (int com = 0; com < comPorts; ++com) {
      const int fd = sockets_[com]->pollFd();
      if (fd < 0) continue;
      short events = sockets_[com]->pollEvents();
      if (leaveInput && (events & POLLIN) != 0) {
        events = static_cast<short>(events & ~POLLIN);
        inputLeft = true;
      }
      set.add(fd, events, com);
    }
  }
  if (!inputLeft) inputLeftToMain_.store(false);  // nothing to wake the device thread for
  const timespec timeout = toTimespec(timeoutNs);
  const int ready = ppoll(set.fds, set.count, &timeout, nullptr);
  short revents[comPorts] = {};
  for (nfds_t i = 0; ready > 0 && i < set.count; ++i) {
    if (set.owner[i] < 0) {
      uint64_t drained;
      if (set.fds[i].revents & POLLIN) (void)!read(wakeFd, &drained, sizeof drained);
    } else {
      revents[set.owner[i]] = set.fds[i].revents;
    }
  }
  std::lock_guard<std::mutex> lock(devices_);
  for (nfds_t i = 0; i < set.count; ++i) {
    // The descriptor may have changed meanwhile (the main line opened the device).
    if (set.owner[i] >= 0 && sockets_[set.owner[i]]->pollFd() != set.fds[i].fd)
      revents[set.owner[i]] = 0;
  }
  for (int com = 0; com < comPorts; ++com) sockets_[com]->service(revents[com]);
}

void Machine::start() {
  std::lock_guard<std::mutex> lock(startMutex_);
  if (state_.load() != ThreadState::notStarted) return;
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return;  // no device thread: the bus still works, nothing is delivered
  wakeFd_.store(fd);
  haltFd_.store(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  // Only the main line takes signals: the thread inherits a mask that blocks them all.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  state_.store(ThreadState::running, std::memory_order_release);
  thread_ = std::thread(&Machine::deviceThread, this);
  pthread_setname_np(thread_.native_handle(), "VORTEN devices");
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void Machine::deviceThread() {
  deviceThreadId_.store(std::this_thread::get_id());
  while (state_.load() == ThreadState::running) {
    step();
    int64_t wait;
    {
      std::lock_guard<std::mutex> lock(devices_);
      wait = waitNs();
    }
    pollLines(wait);
  }
  threadDone_.store(true);
}

void Machine::stopThread() {
  std::lock_guard<std::mutex> lock(startMutex_);
  if (state_.exchange(ThreadState::stopped) != ThreadState::running) return;
  if (onDeviceThread()) {  // a way out taken inside a handler: the loop ends when it returns
    thread_.detach();
    return;
  }
  const int fd = wakeFd_.load();
  const uint64_t one = 1;
  if (fd >= 0) (void)!write(fd, &one, sizeof one);
  // A way out taken from a fatal signal may have interrupted the main line inside the bus, with
  // the device mutex held: do not wait for the thread forever then.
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

void Machine::shutdown() {
  stopThread();
  std::unique_lock<std::mutex> lock(devices_, std::try_to_lock);
  for (int i = 0; i < 100 && !lock.owns_lock(); ++i) {
    const timespec ms = toTimespec(1000 * 1000);
    nanosleep(&ms, nullptr);
    lock.try_lock();
  }
  for (const auto& wire : sockets_) {
    Line* const line = wire->plugged();
    wire->unplug();
    if (line) line->release();
  }
}

void Machine::wake() {
  // Inside a handler the side that delivered it goes on with its pass: no need to wake anyone.
  if (serving == this) return;
  if (state_.load(std::memory_order_acquire) != ThreadState::running || onDeviceThread()) return;
  const int fd = wakeFd_.load();
  const uint64_t one = 1;
  if (fd >= 0) (void)!write(fd, &one, sizeof one);
}

bool Machine::onDeviceThread() const {
  return deviceThreadId_.load() == std::this_thread::get_id();
}

// ---- Halt ------------------------------------------------------------------------------------

void Machine::countDelivery() {
  delivered_.fetch_add(1);
}

// One wake-up of a halted main line per pass of the device side, however many interrupts the
// pass delivered (a transmission delivers one per character). Taking the mutex orders the count
// before a halt that is about to wait.
void Machine::wakeHalted() {
  { std::lock_guard<std::mutex> lock(haltMutex_); }
  haltCv_.notify_all();
  const int fd = haltFd_.load();
  const uint64_t one = 1;
  if (halting_.load() && fd >= 0) (void)!write(fd, &one, sizeof one);
}

// The halted main line waits on the lines' input itself, beside the device thread: a reply that
// arrives wakes it at once and it serves the interrupt itself, without waiting for the device
// thread to wake it in turn. A delivery by the device thread meanwhile ends the wait too.
void Machine::haltOnLines(int64_t ns) {
  const int haltFd = haltFd_.load();
  PollSet set(haltFd);
  {
    std::lock_guard<std::mutex> lock(devices_);
    for (int com = 0; com < comPorts; ++com) {
      const int fd = sockets_[com]->pollFd();
      const short events = static_cast<short>(sockets_[com]->pollEvents() & POLLIN);
      if (fd >= 0 && events != 0) set.add(fd, events, com);
    }
  }
  if (set.count == 1) {  // no line waits for input: the deliveries alone end the wait
    waitForDelivery(ns, true);
    return;
  }
  halting_.store(true);
  if (!hasNewDelivery()) {
    const timespec timeout = toTimespec(ns);
    ppoll(set.fds, set.count, &timeout, nullptr);
  } else {
    for (nfds_t i = 0; i < set.count; ++i) set.fds[i].revents = 0;
  }
  halting_.store(false);
  if (inputLeftToMain_.exchange(false)) wake();
  std::lock_guard<std::mutex> lock(devices_);
  for (nfds_t i = 0; i < set.count; ++i) {
    if (set.fds[i].revents == 0) continue;
    if (set.owner[i] < 0) {
      uint64_t drained;
      (void)!read(haltFd, &drained, sizeof drained);
    } else if (sockets_[set.owner[i]]->pollFd() == set.fds[i].fd) {
      sockets_[set.owner[i]]->service(set.fds[i].revents);
    }
  }
}

bool Machine::hasNewDelivery() {
  std::lock_guard<std::mutex> lock(haltMutex_);
  return delivered_.load() != seenByHalt_;
}

// Whether an interrupt was delivered since the last halt returned; marks it seen.
bool Machine::takeNewDelivery() {
  std::lock_guard<std::mutex> lock(haltMutex_);
  const uint64_t delivered = delivered_.load();
  const bool fresh = delivered != seenByHalt_;
  seenByHalt_ = delivered;
  return fresh;
}

void Machine::waitForDelivery(int64_t ns, bool canDeliver) {
  std::unique_lock<std::mutex> lock(haltMutex_);
  haltCv_.wait_for(lock, std::chrono::nanoseconds(ns),
                   [&] { return canDeliver && delivered_.load() != seenByHalt_; });
}

void Machine::halt() {
  ensureStarted();
  if (takeNewDelivery()) return;
  Clock& c = clock();
  const bool canDeliver = !holdsFlag();
  if (!threaded_) {
    if (canDeliver && step() && takeNewDelivery()) return;
    if (c.simulated()) {
      c.advanceIdle();
    } else {
      const int64_t now = c.now();
      const int64_t sinceMidnight = c.sinceMidnight(now);
      const timespec rest = toTimespec(ticksToNs(nsToTicks(sinceMidnight) + 1) - sinceMidnight);
      nanosleep(&rest, nullptr);
    }
    if (canDeliver) step();  // the interrupts of the new tick
    takeNewDelivery();
    return;
  }
  if (c.simulated()) {
    if (canDeliver) waitForDelivery(simulatedHaltNs, true);
    if (!takeNewDelivery()) {
      c.advanceIdle();
      wake();
    }
    return;
  }
  // A halted CPU takes its interrupts at once: what the devices have ready now (the transmit
  // interrupts of a frame just queued) is served here rather than after the device thread wakes.
  if (canDeliver && step() && takeNewDelivery()) return;
  const int64_t sinceMidnight = c.sinceMidnight(c.now());
  const int64_t untilTick = ticksToNs(nsToTicks(sinceMidnight) + 1) - sinceMidnight;
  if (canDeliver) {
    haltOnLines(untilTick);
    step();
  } else {
    waitForDelivery(untilTick, false);
  }
  takeNewDelivery();
}

// ---- The installed machine -------------------------------------------------------------------

namespace {

Machine::Config hostConfig() {
  Machine::Config config;
  for (int com = 0; com < Machine::comPorts; ++com) {
    const std::string name = "COM" + std::to_string(com + 1);
    const char* named = std::getenv(("VORTEN_" + name).c_str());
    const std::string path = named ? named : "/dev/ttyS" + std::to_string(com);
    config.lines[com] = std::make_unique<TtyLine>(name, path);
  }
  config.threaded = true;
  return config;
}

Machine& hostMachine() {
  // Never destroyed: static destructors still use the platform at exit.
  static Machine* const host = [] {
    auto* made = new Machine(hostConfig());
    hostMade.store(made);
    onWayOut(shutdownHostMachine);
    return made;
  }();
  return *host;
}

}  // namespace

Machine& machine() {
  if (serving != nullptr) return *serving;
  Machine* const m = installed.load(std::memory_order_acquire);
  return m != nullptr ? *m : hostMachine();
}

void installMachine(Machine* m) {
  installed.store(m, std::memory_order_release);
}

void shutdownHostMachine() {
  if (Machine* const m = hostMade.load()) m->shutdown();
}

}  // namespace platform
