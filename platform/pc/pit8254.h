// Register model of the 8253/8254 interval timer's programming interface: the mode-control port
// (0x43) and the three channel data ports (0x40 to 0x42) with their byte-access states. Pacing in
// real time is the machine's job: it asks for channel 0's divisor and whether it was reprogrammed.
//
// The counters do not count here: a data-port read returns the latched count if one was latched,
// else the reload value last written. A latch captures the counter where the machine says it
// stands (channel 0, from the time), else the reload value. Initial state as the BIOS leaves
// channel 0: mode 3, LSB-then-MSB access, count 0 (65,536), about 18.2 Hz.
#pragma once

#include <cstdint>

namespace platform {

class Pit8254 {
 public:
  // reg 0 to 2: channel data ports, reg 3: mode control.
  uint8_t read(uint8_t reg);
  void write(uint8_t reg, uint8_t value);

  // Channel 0's divisor in counts, 1 to 65,536 (a programmed 0 means 65,536; 10,000 in BCD).
  uint32_t divisor0() const;
  // Set when channel 0 gets a new count; the machine restarts its pacing and clears it.
  bool takeReprogrammed();
  bool reprogrammed() const { return reprogrammed_; }
  // Where channel 0's counter stands now, as the machine works it out from the time: what a
  // latch of channel 0 captures (until told, its reload value).
  void setCurrentCount0(uint16_t count) {
    channels_[0].current = count;
    channels_[0].currentKnown = true;
  }
  uint8_t mode(int channel) const { return channels_[channel].mode; }

 private:
  // Mode-control bits 5-4: how the data port is accessed, or a counter latch command.
  enum class Access : uint8_t { latch = 0, lsb = 1, msb = 2, word = 3 };
  // Which byte of a two-byte (LSB then MSB) count the data port takes or gives next.
  enum class WordState : uint8_t { low, high };
  struct Channel {
    Access access = Access::word;
    uint8_t mode = 3;
    bool bcd = false;
    uint16_t reload = 0;   // 0 means 65,536
    uint16_t current = 0;  // the counter, as last told (channel 0)
    bool currentKnown = false;
    WordState writeState = WordState::low;
    WordState readState = WordState::low;
    uint8_t pendingLow = 0;
    bool latched = false;
    uint16_t latch = 0;
    bool statusLatched = false;
    uint8_t status = 0;
  };

  void writeControl(uint8_t value);
  void readBack(uint8_t value);
  void writeCount(int channel, uint8_t value);
  uint8_t readCount(Channel& ch);
  static void latchCount(Channel& ch);
  static uint8_t statusByte(const Channel& ch);

  Channel channels_[3];
  bool reprogrammed_ = true;
};

}  // namespace platform
