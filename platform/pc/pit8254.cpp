#include "platform/pc/pit8254.h"

namespace platform {

namespace {

constexpr int kChannels = 3;
constexpr uint8_t kControlPort = 3;
constexpr uint8_t kReadBackChannel = 3;  // channel field 11: the 8254's read-back command
constexpr uint8_t kReadBackNoCount = 0x20;
constexpr uint8_t kReadBackNoStatus = 0x10;

uint8_t lowByte(uint16_t v) {
  return static_cast<uint8_t>(v & 0xFF);
}
uint8_t highByte(uint16_t v) {
  return static_cast<uint8_t>(v >> 8);
}

// Four BCD digits as a binary number.
uint32_t fromBcd(uint16_t v) {
  uint32_t result = 0;
  for (int shift = 12; shift >= 0; shift -= 4) result = result * 10 + ((v >> shift) & 0xF);
  return result;
}

}  // namespace

void Pit8254::write(uint8_t reg, uint8_t value) {
  reg &= 3;
  if (reg == kControlPort) {
    writeControl(value);
  } else {
    writeCount(reg, value);
  }
}

uint8_t Pit8254::read(uint8_t reg) {
  reg &= 3;
  if (reg == kControlPort) return 0xFF;  // the mode-control register cannot be read
  return readCount(channels_[reg]);
}

void Pit8254::writeControl(uint8_t value) {
  const uint8_t channel = value >> 6;
  if (channel == kReadBackChannel) {
    readBack(value);
    return;
  }
  Channel& ch = channels_[channel];
  const auto access = static_cast<Access>((value >> 4) & 3);
  if (access == Access::latch) {
    latchCount(ch);
    return;
  }
  // A control word resets the channel's control logic; the count stays until a new one comes.
  ch.access = access;
  ch.mode = (value >> 1) & 7;
  if (ch.mode > 5) ch.mode -= 4;  // modes 6 and 7 are modes 2 and 3
  ch.bcd = (value & 1) != 0;
  ch.writeState = WordState::low;
  ch.readState = WordState::low;
  ch.latched = false;
  ch.statusLatched = false;
}

// Read-back: bits 3-1 select channels 2 to 0; a clear bit 5 latches their counts, a clear bit 4
// their status bytes (read before the count).
void Pit8254::readBack(uint8_t value) {
  for (int channel = 0; channel < kChannels; ++channel) {
    if (!(value & (2u << channel))) continue;
    Channel& ch = channels_[channel];
    if (!(value & kReadBackNoCount)) latchCount(ch);
    if (!(value & kReadBackNoStatus) && !ch.statusLatched) {
      ch.status = statusByte(ch);
      ch.statusLatched = true;
    }
  }
}

// Status: OUT (bit 7) is not modelled and reads 0; null count (bit 6) is 0 since a written count
// is in force at once; bits 5-0 repeat the control word.
uint8_t Pit8254::statusByte(const Channel& ch) {
  return static_cast<uint8_t>((static_cast<uint8_t>(ch.access) << 4) | (ch.mode << 1) |
                              (ch.bcd ? 1 : 0));
}

// A second latch before the first has been read is ignored, as on the chip.
void Pit8254::latchCount(Channel& ch) {
  if (ch.latched) return;
  ch.latch = ch.currentKnown ? ch.current : ch.reload;
  ch.currentKnown = false;  // told afresh before each latch
  ch.latched = true;
  ch.readState = WordState::low;
}

void Pit8254::writeCount(int channel, uint8_t value) {
  Channel& ch = channels_[channel];
  switch (ch.access) {
    case Access::lsb:
      ch.reload = value;
      break;
    case Access::msb:
      ch.reload = static_cast<uint16_t>(value << 8);
      break;
    case Access::word:
    case Access::latch:
      if (ch.writeState == WordState::low) {
        ch.pendingLow = value;
        ch.writeState = WordState::high;
        return;  // the count is complete with its high byte
      }
      ch.reload = static_cast<uint16_t>(ch.pendingLow | (value << 8));
      ch.writeState = WordState::low;
      break;
  }
  if (channel == 0) reprogrammed_ = true;
}

uint8_t Pit8254::readCount(Channel& ch) {
  if (ch.statusLatched) {
    ch.statusLatched = false;
    return ch.status;
  }
  const uint16_t count = ch.latched ? ch.latch : ch.reload;
  uint8_t value = 0;
  bool done = true;  // the whole count has been read
  switch (ch.access) {
    case Access::lsb:
      value = lowByte(count);
      break;
    case Access::msb:
      value = highByte(count);
      break;
    case Access::word:
    case Access::latch:
      if (ch.readState == WordState::low) {
        value = lowByte(count);
        ch.readState = WordState::high;
        done = false;
      } else {
        value = highByte(count);
        ch.readState = WordState::low;
      }
      break;
  }
  if (done) ch.latched = false;
  return value;
}

uint32_t Pit8254::divisor0() const {
  const Channel& ch = channels_[0];
  if (ch.reload == 0) return ch.bcd ? 10000 : 65536;  // 0 is the largest count
  return ch.bcd ? fromBcd(ch.reload) : ch.reload;
}

bool Pit8254::takeReprogrammed() {
  const bool was = reprogrammed_;
  reprogrammed_ = false;
  return was;
}

}  // namespace platform
