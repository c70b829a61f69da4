#include "mbascii/frame.h"

#include <iterator>

namespace mbascii {
namespace {

constexpr char upperDigits[] = "0123456789ABCDEF";
constexpr char lowerDigits[] = "0123456789abcdef";

constexpr std::string_view faultTexts[] = {
    "good",
    "no ':' at the start",
    "too long",
    "no CR LF at the end",
    "not a hex digit",
    "odd number of hex digits",
    "too short",
    "bad LRC",
};
static_assert(std::size(faultTexts) == static_cast<std::size_t>(LineFault::badLrc) + 1,
              "one text for every fault");

constexpr std::string_view lineEnd = "\r\n";
// unit, function and LRC as hex digits
constexpr std::size_t shortestDigits = 2 * (shortestMessage + 1);

}  // namespace

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int hexPair(char high, char low) {
  const int h = hexValue(high);
  const int l = hexValue(low);
  return h < 0 || l < 0 ? -1 : h << 4 | l;
}

void appendHex(std::string& out, std::span<const uint8_t> bytes, bool lowerCase) {
  const char* digits = lowerCase ? lowerDigits : upperDigits;
  for (const uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
}

std::string hexText(std::span<const uint8_t> bytes, bool lowerCase) {
  std::string text;
  text.reserve(2 * bytes.size());
  appendHex(text, bytes, lowerCase);
  return text;
}

uint8_t lrcOf(std::span<const uint8_t> message) {
  uint8_t sum = 0;
  for (const uint8_t b : message) sum = static_cast<uint8_t>(sum + b);
  return static_cast<uint8_t>(-sum);
}

std::string makeFrame(std::span<const uint8_t> message, bool lowerCase) {
  return makeFrame(message, lrcOf(message), lowerCase);
}

std::string makeFrame(std::span<const uint8_t> message, uint8_t lrc, bool lowerCase) {
  std::string text(1, frameStart);
  text.reserve(2 * message.size() + 5);
  appendHex(text, message, lowerCase);
  appendHex(text, std::span(&lrc, 1), lowerCase);
  text += lineEnd;
  return text;
}

std::string_view faultText(LineFault fault) {
  return faultTexts[static_cast<std::size_t>(fault)];
}

CheckedLine checkLine(std::string_view line) {
  if (line.empty() || line.front() != frameStart) return {LineFault::noStart, {}};
  if (line.size() > frameLimit) return {LineFault::tooLong, {}};
  if (line.size() < 1 + lineEnd.size() || !line.ends_with(lineEnd)) return {LineFault::noCrLf, {}};
  return checkDigits(line.substr(1, line.size() - 1 - lineEnd.size()));
}

CheckedLine checkDigits(std::string_view digits) {
  for (const char c : digits) {
    if (hexValue(c) < 0) return {LineFault::badHex, {}};
  }
  if (digits.size() % 2 != 0) return {LineFault::oddLength, {}};
  if (digits.size() < shortestDigits) return {LineFault::tooShort, {}};
  CheckedLine checked;
  checked.message.reserve(digits.size() / 2);
  uint8_t sum = 0;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    checked.message.push_back(static_cast<uint8_t>(hexPair(digits[i], digits[i + 1])));
    sum = static_cast<uint8_t>(sum + checked.message.back());
  }
  if (sum != 0) return {LineFault::badLrc, {}};
  checked.message.pop_back();
  return checked;
}

}  // namespace mbascii
