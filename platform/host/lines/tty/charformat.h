// The character formats a Modbus ASCII line uses, and how each travels over an adapter that can
// only do 8 data bits.
//
// Modbus ASCII sends 7-bit characters: 7E1 is the serial-line default, 7O1 and 7N2 its
// alternatives. Each is ten bit times long: start, seven data bits, then a parity bit and one
// stop bit, or two stop bits. 8N1 is ten bit times too (start, eight data bits, stop), so a device
// that refuses CS7 or CSTOPB can still put the same waveform on the wire with 8N1: the eighth data
// bit is sent where the parity bit, or the first stop bit, goes. Received bytes are checked and
// masked the same way.
#pragma once

#include <termios.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/pc/line.h"

namespace platform {

enum class CharFormat : uint8_t {
  n2,  // 7N2: 7 data bits, no parity, 2 stop bits
  e1,  // 7E1: 7 data bits, even parity, 1 stop bit
  o1,  // 7O1: 7 data bits, odd parity, 1 stop bit
};

// "7N2", "7E1", "7O1".
const char* formatName(CharFormat format);
// The format of a name, in either case; none for anything else.
std::optional<CharFormat> formatFromName(std::string_view name);

// The 7-bit format nearest the UART's parameters: its parity (even, odd), else 7N2.
CharFormat uartFormat(const LineParams& params);

// The line parameters of `format` at the speed the UART was programmed with.
LineParams formatParams(CharFormat format, int32_t baud);

// The 8N1 byte that puts the 7-bit character `c` on the wire in `format`: bit 7 is 1 for 7N2 (the
// first stop bit) and the parity bit for 7E1 and 7O1. Bit 7 of `c` is ignored.
uint8_t encode8n1(uint8_t c, CharFormat format);

struct Decoded {
  uint8_t c = 0;              // the 7-bit character
  bool parityError = false;   // 7E1, 7O1: bit 7 is not the parity of the character
  bool framingError = false;  // 7N2: bit 7, the first stop bit, was 0
  bool operator==(const Decoded&) const = default;
};

// The 7-bit character carried by a byte received with 8N1 in place of `format`.
Decoded decode8n1(uint8_t byte, CharFormat format);

// A device was asked for 7 data bits (`asked`) and read back `got`: true when it did not take
// the character format (data bits, stop bits or parity), so the line must fall back to 8N1.
bool needs8n1Fallback(const termios& asked, const termios& got);

// `t` set to 8 data bits, no parity, 1 stop bit; everything else kept.
void set8n1(termios& t);

}  // namespace platform
