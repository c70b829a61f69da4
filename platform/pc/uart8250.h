// Register model of one 8250/16450 UART, as the PC's serial ports have it.
//
// A pure register machine: a read or write of one register (0 to 7 above the base) in, the new
// state and the interrupt line out. Its wire is a Wire (line.h); no host calls are made here.
// The interrupt identification is recomputed from the pending conditions after every change
// (updateInterrupt), with the 8250's priorities as data: receiver line status, received data,
// transmitter holding register empty, modem status.
//
// The transmitter is one register deep: a THR write hands the character to the wire at once;
// when the wire cannot take the next one yet, THRE stays clear until serviceWire() finds it free.
// Line parameters and modem outputs reach the wire only when they change.
//
// The receiver owns its handshake with the wire, as a real UART's shift register does: it takes
// the next character when RBR is free (serviceWire()) and again right after an RBR read, so that
// one service routine call drains a burst. The refills after RBR reads can be limited
// (limitRefills): the 8259 is edge-triggered, and a handler that gives up on an endless burst
// with data still waiting would leave the interrupt line high and never be called again; past
// the limit the receiver runs dry, the line falls, and the next serviceWire() raises a new edge.
// Beside that, the receiver can be given a budget of characters (setReceiveBudget): the
// machine's pacing of a flood to the programmed speed. A receiver out of budget takes nothing.
//
// The receiver tells when its wire ran dry (wireDrained(): the wire's last receive() had
// nothing), so that the machine looks at the wire again only when its host side has news.
#pragma once

#include <cstdint>

#include "platform/pc/line.h"
#include "platform/pc/ports.h"

namespace platform {

class Uart8250 {
 public:
  // Register offsets from the base address.
  using Reg = uartreg::Reg;
  static constexpr Reg RBR_THR_DLL = uartreg::RBR_THR_DLL;
  static constexpr Reg IER_DLM = uartreg::IER_DLM;
  static constexpr Reg IIR = uartreg::IIR;
  static constexpr Reg LCR = uartreg::LCR;
  static constexpr Reg MCR = uartreg::MCR;
  static constexpr Reg LSR = uartreg::LSR;
  static constexpr Reg MSR = uartreg::MSR;
  static constexpr Reg SCR = uartreg::SCR;
  static constexpr int unlimited = -1;

  // Register bits the machine and the tests name.
  static constexpr uint8_t lsrDataReady = 0x01;
  static constexpr uint8_t lsrOverrun = 0x02;
  static constexpr uint8_t lsrThre = 0x20;
  static constexpr uint8_t lsrTemt = 0x40;
  static constexpr uint8_t mcrOut2 = 0x08;
  static constexpr uint8_t mcrLoopback = 0x10;
  static constexpr uint8_t iirNone = 0x01;

  // Reset state; MSR starts from the wire's modem inputs.
  explicit Uart8250(Wire& wire);

  uint8_t read(uint8_t reg);
  void write(uint8_t reg, uint8_t value);

  // INTRPT as it reaches the PC's bus: the UART's interrupt output gated by OUT2 (the board
  // wires OUT2 to the tristate enable of the IRQ line's driver).
  bool interruptLine() const { return iir_ != iirNone && (mcr_ & mcrOut2) != 0; }
  // RBR is empty: the next character may come in from the wire.
  bool receiverFree() const;
  // A character has arrived from the wire, with its error flags if any (line.h); masked to the
  // programmed word length here.
  void receive(int received);
  // A held character has been passed on: THR is empty again.
  void transmitterDone();
  // The wire's CTS, DSR, RI and DCD (ignored in loopback, where MCR drives them).
  void setModemInputs(const ModemInputs& inputs);
  // Catches up with the wire: a held character it has taken since, new modem inputs, the next
  // received character if RBR is free. Whether anything changed.
  bool serviceWire();
  // What the wire holds for the receiver is stale (Wire::dropReceived).
  void dropWireInput() { line_->dropReceived(); }
  // The wire is replaced (by a null line when the machine shuts down).
  void rewire(Wire& wire) {
    line_ = &wire;
    drained_ = false;
  }
  // At most `count` refills after RBR reads from now on (unlimited: no limit).
  void limitRefills(int count) { refillsLeft_ = count; }
  // At most `count` characters from the wire from now on, by either way in (unlimited: no
  // limit); what is left of it.
  void setReceiveBudget(int64_t count) { budget_ = count; }
  int64_t receiveBudget() const { return budget_; }
  // The wire's last receive() found nothing: nothing waits there until its host side has news.
  bool wireDrained() const { return drained_; }
  // A character is held for the wire (THRE clear until the wire is free again).
  bool holdsTransmit() const { return (lsr_ & lsrThre) == 0; }
  // The bits of one character on the line in the programmed format: start bit, data bits,
  // parity bit and stop bits (1.5 counted as 2).
  int characterBits() const;

  // Register values for tests and the machine, without read side effects.
  uint8_t ier() const { return ier_; }
  uint8_t lcr() const { return lcr_; }
  uint8_t mcr() const { return mcr_; }
  uint8_t lsr() const { return lsr_; }
  uint8_t msr() const { return msr_; }
  uint16_t divisor() const { return divisor_; }
  uint8_t iir() const { return iir_; }

 private:
  void updateInterrupt();
  uint8_t withInterruptUpdated(uint8_t value);
  uint8_t pendingCauses() const;
  bool dlab() const;
  bool loopback() const;

  // Reads with their side effects, one register each.
  uint8_t readRbr();
  uint8_t readIir();
  uint8_t readLsr();
  uint8_t readMsr();

  void writeIer(uint8_t value);
  void writeLcr(uint8_t value);
  void writeMcr(uint8_t value);

  void applyParams();
  LineParams decodeParams() const;
  void transmit(uint8_t byte);
  void transmitterFree();
  void storeReceived(int received);
  void applyModemOutputs();
  void refreshModemStatus();
  ModemInputs effectiveModemInputs() const;

  void refillAfterRead();
  int takeFromWire();

  Wire* line_;
  int refillsLeft_ = unlimited;
  int64_t budget_ = unlimited;
  bool drained_ = false;
  uint8_t rbr_ = 0;
  uint8_t ier_ = 0;
  uint8_t iir_ = iirNone;
  uint8_t lcr_ = 0;
  uint8_t mcr_ = 0;
  uint8_t lsr_ = lsrThre | lsrTemt;  // transmitter empty
  uint8_t msr_ = 0;
  uint8_t scr_ = 0;
  uint16_t divisor_ = 0;
  bool thrInterrupt_ =
      false;  // THRE interrupt pending (cleared by an IIR read that shows it or a THR write)
  ModemInputs wire_{};  // last inputs from the wire
  LineParams applied_{};
  bool paramsApplied_ = false;
  bool dtrApplied_ = false;
  bool rtsApplied_ = false;
  bool modemApplied_ = false;
};

}  // namespace platform
