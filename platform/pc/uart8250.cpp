#include "platform/pc/uart8250.h"

#include <array>

namespace platform {

namespace {

constexpr uint8_t kLcrWordLength = 0x03;
constexpr uint8_t kLcrTwoStops = 0x04;
constexpr uint8_t kLcrParityBits = 0x38;  // enable, even, stick

constexpr uint8_t kLsrErrors = 0x1E;  // overrun, parity, framing, break
constexpr uint8_t kLsrParity = 0x04;
constexpr uint8_t kLsrFraming = 0x08;

constexpr uint8_t kMcrDtr = 0x01;
constexpr uint8_t kMcrRts = 0x02;
constexpr uint8_t kMcrOut1 = 0x04;
constexpr uint8_t kMcrWritable = 0x1F;

constexpr uint8_t kIerWritable = 0x0F;
constexpr uint8_t kIerThre = 0x02;

constexpr uint8_t kMsrCts = 0x10;
constexpr uint8_t kMsrDsr = 0x20;
constexpr uint8_t kMsrRi = 0x40;
constexpr uint8_t kMsrDcd = 0x80;
constexpr uint8_t kMsrStatus = 0xF0;
constexpr uint8_t kMsrTeri = 0x04;

constexpr int32_t kClockBaud = 115200;  // 1.8432 MHz / 16

// Interrupt causes in the 8250's priority order: the IER bit that enables each (also its bit in
// pendingCauses()) and the IIR value that identifies it.
struct Cause {
  uint8_t ierBit;
  uint8_t iir;
};
constexpr Cause kCauses[] = {
    {0x04, 0x06},  // receiver line status: overrun, parity, framing error or break
    {0x01, 0x04},  // received data available
    {0x02, 0x02},  // transmitter holding register empty
    {0x08, 0x00},  // modem status: a delta bit in MSR
};

// IIR for each set of enabled pending causes (IER's four bits): the first of them in priority.
constexpr std::array<uint8_t, 16> kIirFor = [] {
  std::array<uint8_t, 16> table{};
  for (unsigned enabled = 0; enabled < table.size(); ++enabled) {
    table[enabled] = Uart8250::iirNone;
    for (const Cause& cause : kCauses) {
      if (enabled & cause.ierBit) {
        table[enabled] = cause.iir;
        break;
      }
    }
  }
  return table;
}();

// LCR bits 3 to 5 (parity enable, even, stick) as the line sees them. With stick parity the
// parity bit is fixed: 1 (mark) for "odd", 0 (space) for "even".
constexpr Parity kParity[8] = {
    Parity::none, Parity::odd,  Parity::none, Parity::even,
    Parity::none, Parity::mark, Parity::none, Parity::space,
};

uint8_t statusBits(const ModemInputs& in) {
  return static_cast<uint8_t>((in.cts ? kMsrCts : 0) | (in.dsr ? kMsrDsr : 0) |
                              (in.ri ? kMsrRi : 0) | (in.dcd ? kMsrDcd : 0));
}

}  // namespace

Uart8250::Uart8250(Wire& wire) : line_(&wire), wire_(wire.modemInputs()) {
  msr_ = statusBits(wire_);
}

bool Uart8250::dlab() const {
  return (lcr_ & lcrDlab) != 0;
}
bool Uart8250::loopback() const {
  return (mcr_ & mcrLoopback) != 0;
}

uint8_t Uart8250::pendingCauses() const {
  uint8_t causes = 0;
  if (lsr_ & kLsrErrors) causes |= 0x04;
  if (lsr_ & lsrDataReady) causes |= 0x01;
  if (thrInterrupt_) causes |= 0x02;
  if (msr_ & ~kMsrStatus) causes |= 0x08;
  return causes;
}

void Uart8250::updateInterrupt() {
  iir_ = kIirFor[pendingCauses() & ier_ & 0x0F];
}

bool Uart8250::receiverFree() const {
  return (lsr_ & lsrDataReady) == 0;
}

// Only the reads with side effects (RBR, IIR, LSR, MSR) can change the interrupt.
uint8_t Uart8250::read(uint8_t reg) {
  switch (reg & 7) {
    case RBR_THR_DLL:
      return dlab() ? static_cast<uint8_t>(divisor_ & 0xFF) : withInterruptUpdated(readRbr());
    case IER_DLM:
      return dlab() ? static_cast<uint8_t>(divisor_ >> 8) : ier_;
    case IIR:
      return withInterruptUpdated(readIir());
    case LCR:
      return lcr_;
    case MCR:
      return mcr_;
    case LSR:
      return withInterruptUpdated(readLsr());
    case MSR:
      return withInterruptUpdated(readMsr());
    default:
      return scr_;
  }
}

uint8_t Uart8250::withInterruptUpdated(uint8_t value) {
  updateInterrupt();
  return value;
}

void Uart8250::write(uint8_t reg, uint8_t value) {
  switch (reg & 7) {
    case RBR_THR_DLL:
      if (dlab()) {
        divisor_ = static_cast<uint16_t>((divisor_ & 0xFF00) | value);
      } else {
        transmit(value);
      }
      break;
    case IER_DLM:
      if (dlab()) {
        divisor_ = static_cast<uint16_t>((divisor_ & 0x00FF) | (value << 8));
      } else {
        writeIer(value);
      }
      break;
    case LCR:
      writeLcr(value);
      break;
    case MCR:
      writeMcr(value);
      break;
    case SCR:
      scr_ = value;
      break;
    default:  // IIR, LSR and MSR are read-only on the 16450
      break;
  }
  updateInterrupt();
}

uint8_t Uart8250::readRbr() {
  lsr_ &= static_cast<uint8_t>(~lsrDataReady);
  const uint8_t value = rbr_;
  refillAfterRead();
  return value;
}

uint8_t Uart8250::readIir() {
  const uint8_t value = iir_;
  // Reading IIR acknowledges a THRE interrupt, but only when IIR is showing it.
  if (value == 0x02) thrInterrupt_ = false;
  return value;
}

uint8_t Uart8250::readLsr() {
  const uint8_t value = lsr_;
  lsr_ &= static_cast<uint8_t>(~kLsrErrors);
  return value;
}

uint8_t Uart8250::readMsr() {
  const uint8_t value = msr_;
  msr_ &= kMsrStatus;
  return value;
}

void Uart8250::writeIer(uint8_t value) {
  const bool threEnabledNow = (value & kIerThre) && !(ier_ & kIerThre);
  ier_ = value & kIerWritable;
  // As on the 8250: switching the THRE interrupt on while THR is empty raises it at once. The
  // driver relies on this when it starts a transmission (THR, then IER bit 1).
  if (threEnabledNow && (lsr_ & lsrThre)) thrInterrupt_ = true;
}

void Uart8250::writeLcr(uint8_t value) {
  lcr_ = value;
  // Break (bit 6) is not carried to the line.
  if (dlab()) {
    line_->activate();  // the port is being programmed: the host device is wanted now
  } else {
    applyParams();
  }
}

LineParams Uart8250::decodeParams() const {
  LineParams params;
  params.baud = divisor_ == 0 ? 0 : kClockBaud / divisor_;
  params.dataBits = static_cast<uint8_t>(5 + (lcr_ & kLcrWordLength));
  params.stopBits = (lcr_ & kLcrTwoStops) ? 2 : 1;  // 1.5 with 5 data bits, told as 2
  params.parity = kParity[(lcr_ & kLcrParityBits) >> 3];
  return params;
}

// Called when DLAB is cleared, so a format set while the divisor latch is open (the 5 data bits
// of LCR 0x80) never reaches the line: only the format in force once programming is done.
void Uart8250::applyParams() {
  const LineParams params = decodeParams();
  if (paramsApplied_ && params == applied_) return;
  line_->setParams(params);
  applied_ = params;
  paramsApplied_ = true;
}

void Uart8250::transmit(uint8_t byte) {
  lsr_ &= static_cast<uint8_t>(~(lsrThre | lsrTemt));
  thrInterrupt_ = false;
  if (loopback()) {
    storeReceived(byte);  // the serial output is turned back to the receiver inside the chip
    transmitterFree();
  } else if (line_->send(byte)) {
    transmitterFree();
  }
}

void Uart8250::transmitterFree() {
  lsr_ |= lsrThre | lsrTemt;
  thrInterrupt_ = true;
}

void Uart8250::transmitterDone() {
  if (lsr_ & lsrThre) return;  // nothing was held
  transmitterFree();
  updateInterrupt();
}

void Uart8250::receive(int received) {
  // In loopback the receiver input is disconnected from the wire: what arrives is lost.
  if (loopback()) return;
  storeReceived(received);
  updateInterrupt();
}

// A character from the wire, perhaps with its error flags (line.h): they show in LSR with it.
void Uart8250::storeReceived(int received) {
  if (lsr_ & lsrDataReady) lsr_ |= lsrOverrun;  // the unread character is overwritten
  const unsigned dataBits = 5u + (lcr_ & kLcrWordLength);
  rbr_ = static_cast<uint8_t>(received & ((1 << dataBits) - 1));
  if (received & rxParityError) lsr_ |= kLsrParity;
  if (received & rxFramingError) lsr_ |= kLsrFraming;
  lsr_ |= lsrDataReady;
}

// The wire's next character comes in at once, so that the service routine's next IIR read sees
// it (in loopback the receiver listens to the transmitter only).
void Uart8250::refillAfterRead() {
  if (loopback() || refillsLeft_ == 0) return;
  const int c = takeFromWire();
  if (c < 0) return;
  if (refillsLeft_ > 0) --refillsLeft_;
  storeReceived(c);
}

// The wire's next character within the budget, or -1.
int Uart8250::takeFromWire() {
  if (budget_ == 0) {
    drained_ = false;  // whatever waits there, waits on
    return -1;
  }
  const int c = line_->receive();
  drained_ = c < 0;
  if (c >= 0 && budget_ > 0) --budget_;
  return c;
}

int Uart8250::characterBits() const {
  const int parityBit = (lcr_ & 0x08) != 0 ? 1 : 0;
  const int stopBits = (lcr_ & kLcrTwoStops) != 0 ? 2 : 1;
  return 1 + 5 + (lcr_ & kLcrWordLength) + parityBit + stopBits;
}

bool Uart8250::serviceWire() {
  bool changed = false;
  if ((lsr_ & lsrThre) == 0 && !line_->txBusy()) {
    transmitterDone();
    changed = true;
  }
  if (const ModemInputs inputs = line_->modemInputs(); !(inputs == wire_)) {
    setModemInputs(inputs);
    changed = true;
  }
  if (receiverFree()) {
    if (const int c = takeFromWire(); c >= 0) {
      receive(c);
      changed = true;
    }
  }
  return changed;
}

void Uart8250::writeMcr(uint8_t value) {
  mcr_ = value & kMcrWritable;
  applyModemOutputs();
  refreshModemStatus();
}

void Uart8250::applyModemOutputs() {
  // In loopback the DTR and RTS pins are held inactive; MCR drives MSR internally instead.
  const bool dtr = !loopback() && (mcr_ & kMcrDtr);
  const bool rts = !loopback() && (mcr_ & kMcrRts);
  if (modemApplied_ && dtr == dtrApplied_ && rts == rtsApplied_) return;
  line_->setModem(dtr, rts);
  dtrApplied_ = dtr;
  rtsApplied_ = rts;
  modemApplied_ = true;
}

ModemInputs Uart8250::effectiveModemInputs() const {
  if (!loopback()) return wire_;
  ModemInputs in;
  in.cts = (mcr_ & kMcrRts) != 0;
  in.dsr = (mcr_ & kMcrDtr) != 0;
  in.ri = (mcr_ & kMcrOut1) != 0;
  in.dcd = (mcr_ & mcrOut2) != 0;
  return in;
}

// New MSR status bits from the inputs in force; a change of CTS, DSR or DCD sets its delta bit
// (bits 0, 1 and 3, four places below the status bit); RI sets TERI only on its trailing edge.
void Uart8250::refreshModemStatus() {
  const uint8_t before = msr_ & kMsrStatus;
  const uint8_t now = statusBits(effectiveModemInputs());
  const uint8_t changed = before ^ now;
  uint8_t deltas = static_cast<uint8_t>(((changed & (kMsrCts | kMsrDsr | kMsrDcd)) >> 4));
  if ((before & kMsrRi) && !(now & kMsrRi)) deltas |= kMsrTeri;
  msr_ = static_cast<uint8_t>(now | (msr_ & ~kMsrStatus) | deltas);
}

void Uart8250::setModemInputs(const ModemInputs& inputs) {
  wire_ = inputs;
  if (loopback()) return;
  refreshModemStatus();
  updateInterrupt();
}

}  // namespace platform
