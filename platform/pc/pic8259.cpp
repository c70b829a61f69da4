#include "platform/pc/pic8259.h"

namespace platform {

namespace {

constexpr int kLines = 8;
constexpr int kNone = -1;

constexpr uint8_t kIcw1 = 0x10;  // command port, bit 4: initialisation word 1
constexpr uint8_t kIcw1NeedsIcw4 = 0x01;
constexpr uint8_t kIcw1Single = 0x02;
constexpr uint8_t kOcw3 = 0x08;  // command port, bits 4-3 = 01: operation word 3
constexpr uint8_t kIcw4AutoEoi = 0x02;

// OCW2 commands (bits 7-5), the two the PC uses.
constexpr uint8_t kOcw2Command = 0xE0;
constexpr uint8_t kNonSpecificEoi = 0x20;
constexpr uint8_t kSpecificEoi = 0x60;

// OCW3 bits 1-0: 10 read IRR, 11 read ISR; 0x leaves the choice as it was.
constexpr uint8_t kOcw3ReadRegister = 0x02;
constexpr uint8_t kOcw3ReadIsr = 0x01;

uint8_t bit(int irq) {
  return static_cast<uint8_t>(1u << irq);
}

// Fully nested mode: IRQ0 has the highest priority, IRQ7 the lowest.
int highestOf(uint8_t bits) {
  for (int irq = 0; irq < kLines; ++irq) {
    if (bits & bit(irq)) return irq;
  }
  return kNone;
}

}  // namespace

uint8_t Pic8259::read(uint8_t reg) {
  if (reg & 1) return imr_;
  return readIsr_ ? isr_ : irr_;
}

void Pic8259::write(uint8_t reg, uint8_t value) {
  if (reg & 1) {
    writeData(value);
  } else {
    writeCommand(value);
  }
}

void Pic8259::writeCommand(uint8_t value) {
  if (value & kIcw1) {
    beginInit(value);
  } else if (value & kOcw3) {
    writeOcw3(value);
  } else if ((value & kOcw2Command) == kNonSpecificEoi) {
    endOfInterrupt(highestInService());
  } else if ((value & kOcw2Command) == kSpecificEoi) {
    endOfInterrupt(value & 7);
  }
}

void Pic8259::writeOcw3(uint8_t value) {
  if (value & kOcw3ReadRegister) readIsr_ = (value & kOcw3ReadIsr) != 0;
}

void Pic8259::endOfInterrupt(int irq) {
  if (irq != kNone) isr_ &= static_cast<uint8_t>(~bit(irq));
}

// ICW1 resets the controller: mask, requests and in-service bits cleared, IRR selected for
// reads. The edge detectors are reset too: a line already high must fall and rise again.
void Pic8259::beginInit(uint8_t icw1) {
  imr_ = 0;
  irr_ = 0;
  isr_ = 0;
  readIsr_ = false;
  autoEoi_ = false;
  single_ = (icw1 & kIcw1Single) != 0;
  expectIcw4_ = (icw1 & kIcw1NeedsIcw4) != 0;
  init_ = InitState::icw2;
}

Pic8259::InitState Pic8259::afterIcw2() const {
  if (!single_) return InitState::icw3;
  return expectIcw4_ ? InitState::icw4 : InitState::ready;
}

void Pic8259::writeData(uint8_t value) {
  switch (init_) {
    case InitState::ready:
      imr_ = value;
      break;
    case InitState::icw2:
      vectorBase_ = value & 0xF8;  // in 8086 mode the low three bits are the IRQ number
      init_ = afterIcw2();
      break;
    case InitState::icw3:  // cascade wiring: a master with no slaves here
      init_ = expectIcw4_ ? InitState::icw4 : InitState::ready;
      break;
    case InitState::icw4:
      autoEoi_ = (value & kIcw4AutoEoi) != 0;
      init_ = InitState::ready;
      break;
  }
}

void Pic8259::setLine(int irq, bool level) {
  if (irq < 0 || irq >= kLines) return;
  const bool wasHigh = (lines_ & bit(irq)) != 0;
  if (level && !wasHigh) irr_ |= bit(irq);
  // In edge-triggered mode a request stays latched when the line falls again.
  lines_ = level ? (lines_ | bit(irq)) : (lines_ & static_cast<uint8_t>(~bit(irq)));
}

int Pic8259::highestInService() const {
  return highestOf(isr_);
}

int Pic8259::pending() const {
  const int request = highestOf(irr_ & static_cast<uint8_t>(~imr_));
  if (request == kNone) return kNone;
  const int inService = highestInService();
  if (inService != kNone && request >= inService) return kNone;  // waits for the EOI
  return request;
}

int Pic8259::acknowledge() {
  const int irq = pending();
  if (irq == kNone) return kNone;
  irr_ &= static_cast<uint8_t>(~bit(irq));
  if (!autoEoi_) isr_ |= bit(irq);
  return vectorBase_ + irq;
}

}  // namespace platform
