// The Modbus ASCII frame, as both ends of a serial line write and read it.
//
// A frame is ':' (0x3A), every byte of the message as two hex digits (high nibble first), the LRC
// byte the same way, then CR LF. The message is the unit address, the function code and its data.
// The LRC is the two's complement of the 8-bit sum of the message bytes, so message and LRC add up
// to 0 modulo 256. A receiver takes hex digits of either case; a sender writes upper case unless
// told otherwise. The characters of a frame may come with a silence of up to 1 s between them.
//
// The longest frame is 513 characters: ':', 2 * (unit, a PDU of 253 bytes, LRC), CR LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mbascii {

using Bytes = std::vector<uint8_t>;

inline constexpr char frameStart = ':';
inline constexpr std::size_t frameLimit = 513;     // characters, ':' to LF
inline constexpr std::size_t shortestMessage = 2;  // unit and function
// A silence longer than this between two characters of a frame breaks it (1 s).
inline constexpr int64_t frameSilenceNs = 1'000'000'000;

// 0 to 15 for a hex digit of either case, -1 for any other character.
int hexValue(char c);
// The byte two hex digits spell, or -1 when either is not a hex digit.
int hexPair(char high, char low);

// Two hex digits per byte, upper case unless lowerCase.
void appendHex(std::string& out, std::span<const uint8_t> bytes, bool lowerCase = false);
std::string hexText(std::span<const uint8_t> bytes, bool lowerCase = false);

// The LRC of a message: the byte that makes the message's 8-bit sum 0.
uint8_t lrcOf(std::span<const uint8_t> message);

// ':' + hex(message) + hex(LRC) + CR LF.
std::string makeFrame(std::span<const uint8_t> message, bool lowerCase = false);
// The same with a given LRC byte, so that a wrong one can be sent.
std::string makeFrame(std::span<const uint8_t> message, uint8_t lrc, bool lowerCase);

// Why a received line is not a frame, checked in this order.
enum class LineFault : uint8_t {
  none,
  noStart,    // it does not start with ':'
  tooLong,    // more than frameLimit characters
  noCrLf,     // it does not end with CR LF
  badHex,     // a character between ':' and CR LF that is not a hex digit
  oddLength,  // an odd number of hex digits
  tooShort,   // less than unit, function and LRC
  badLrc,     // the bytes do not add up to 0
};
std::string_view faultText(LineFault fault);

struct CheckedLine {
  LineFault fault = LineFault::none;
  Bytes message;  // unit, function and data, without the LRC; empty unless fault is none
};

// A whole line, ':' to LF.
CheckedLine checkLine(std::string_view line);
// The hex digits between ':' and CR LF (from badHex on in the order above).
CheckedLine checkDigits(std::string_view digits);

}  // namespace mbascii
