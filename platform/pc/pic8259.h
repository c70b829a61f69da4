// Register model of the PC's master 8259A interrupt controller, as the BIOS leaves it programmed:
// edge-triggered, vector base 8, fully nested priorities (IRQ0 highest), non-specific EOI, and
// an interrupt mask in which IRQ3 and IRQ4 (the serial ports) start masked.
//
// A rising edge on a request line latches its IRR bit (masked or not); the CPU's acknowledge
// moves the highest-priority unmasked request above everything in service from IRR to ISR, and
// an EOI command clears the ISR bit again. Re-initialisation (ICW1 to ICW4) is accepted; level
// triggering, priority rotation, special mask and poll mode are not used on the PC and are not
// modelled.
#pragma once

#include <cstdint>

namespace platform {

class Pic8259 {
 public:
  static constexpr uint8_t biosMask = 0xB8;  // IRQ3, IRQ4, IRQ5 and IRQ7 masked

  // reg 0: the command port (0x20), reg 1: the data / mask port (0x21).
  uint8_t read(uint8_t reg);
  void write(uint8_t reg, uint8_t value);

  // The level of request line irq (0 to 7). A rising edge sets the request bit.
  void setLine(int irq, bool level);
  // The IRQ that would interrupt the CPU now (requested, unmasked, of higher priority than every
  // one in service), or -1.
  int pending() const;
  // The CPU's acknowledge: the pending IRQ moves from request to in service; its vector number,
  // or -1 when none is pending.
  int acknowledge();

  uint8_t imr() const { return imr_; }
  uint8_t irr() const { return irr_; }
  uint8_t isr() const { return isr_; }
  uint8_t vectorBase() const { return vectorBase_; }

 private:
  // Where the next write to the data port goes: the mask (ready) or the next initialisation word.
  enum class InitState : uint8_t { ready, icw2, icw3, icw4 };

  void writeCommand(uint8_t value);
  void writeData(uint8_t value);
  void beginInit(uint8_t icw1);
  void endOfInterrupt(int irq);
  void writeOcw3(uint8_t value);
  int highestInService() const;
  InitState afterIcw2() const;

  uint8_t imr_ = biosMask;
  uint8_t irr_ = 0;
  uint8_t isr_ = 0;
  uint8_t lines_ = 0;
  uint8_t vectorBase_ = 8;
  bool readIsr_ = false;  // OCW3 selects IRR or ISR for reads of the command port
  InitState init_ = InitState::ready;
  bool expectIcw4_ = false;
  bool single_ = true;
  bool autoEoi_ = false;
};

}  // namespace platform
