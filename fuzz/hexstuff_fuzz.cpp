// Hex text and the LRC of a text, fed arbitrary bytes. Every text lives in a heap block of
// exactly its size, so that a read or write past it is caught by the address sanitizer.
//
// Properties:
// - i2h writes exactly cnt upper-case digits and a NUL, returns the NUL's position, and h2i reads
//   the value back (its low 4 * cnt bits; the last four digits decide);
// - h2i of hex digits, of either case, is their value, taken as 16-bit two's complement;
// - h2i reads exactly cnt characters, whatever they are, and none for a count of 0;
// - nbl2asc gives the digit of each half of a byte;
// - a start character and a text that addChecksum extended make a frame checkBuffer calls good;
//   changing any one character of the text makes it bad;
// - checkBuffer on any text gives 0 or 1 and reads nothing past the NUL.
//
// Input: a selector byte, a count byte, then the text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "mbascii/frame.h"
#include "modbus/hexstuff.h"

namespace {

[[noreturn]] void finding(const char* what, const std::string& text, int cnt) {
  std::fprintf(stderr, "hexstuff_fuzz: %s (count %d, text of %zu characters)\n", what, cnt,
               text.size());
  std::abort();
}

constexpr char upperDigits[] = "0123456789ABCDEF";

// A copy of text in a block of exactly its size (no NUL unless text holds one).
std::unique_ptr<char[]> exact(const std::string& text) {
  auto block = std::make_unique<char[]>(text.size());
  std::memcpy(block.get(), text.data(), text.size());
  return block;
}

void roundTrip(uint16_t value, int cnt) {
  auto block = std::make_unique<char[]>(static_cast<std::size_t>(cnt) + 1);
  char* end = i2h(block.get(), static_cast<int16_t>(value), static_cast<char>(cnt));
  const std::string shown(block.get(), static_cast<std::size_t>(cnt));
  if (end != block.get() + cnt || *end != '\0') finding("i2h end", shown, cnt);
  for (int i = 0; i < cnt; ++i) {
    const int shift = 4 * (cnt - 1 - i);
    const int nibble = shift < 16 ? (value >> shift) & 0x0F : 0;
    if (block[i] != upperDigits[nibble]) finding("i2h digit", shown, cnt);
  }
  if (cnt == 0) return;
  const uint16_t mask = cnt >= 4 ? 0xFFFF : static_cast<uint16_t>((1u << (4 * cnt)) - 1);
  const auto back = static_cast<uint16_t>(h2i(block.get(), static_cast<char>(cnt)));
  if (back != (value & mask)) finding("h2i of i2h", shown, cnt);
}

void readsHex(const std::string& text) {
  const int cnt = static_cast<int>(std::min<std::size_t>(text.size(), 255));
  if (cnt == 0) return;
  auto block = exact(text.substr(0, static_cast<std::size_t>(cnt)));
  const auto got = static_cast<uint16_t>(h2i(block.get(), static_cast<char>(cnt)));
  uint16_t want = 0;
  bool allHex = true;
  for (int i = 0; i < cnt; ++i) {
    const int d = mbascii::hexValue(text[static_cast<std::size_t>(i)]);
    if (d < 0) allHex = false;
    want = static_cast<uint16_t>(want << 4 | (d < 0 ? 0 : d));
  }
  if (allHex && got != want) finding("h2i of hex digits", text, cnt);
}

void nibbles(uint8_t c) {
  if (nbl2asc(HIGH, static_cast<char>(c)) != upperDigits[c >> 4] ||
      nbl2asc(LOW, static_cast<char>(c)) != upperDigits[c & 0x0F])
    finding("nbl2asc", std::string(1, static_cast<char>(c)), 1);
}

void checksum(std::string text, char etx) {
  // The end character is none of the LRC's digits and not the start character.
  if (etx == '\0' || etx == ':' || std::strchr(upperDigits, etx) != nullptr) etx = '\r';
  std::string body;
  for (char c : text)
    if (c != '\0' && c != etx) body += c;
  if (body.size() > 124) body.resize(124);  // 127 characters before etx at most

  std::string frame = ":" + body;
  auto block = std::make_unique<char[]>(frame.size() + 4);
  std::memcpy(block.get(), frame.c_str(), frame.size() + 1);
  addChecksum(block.get() + 1, etx);
  const std::string extended(block.get(), frame.size() + 3);
  if (block[frame.size() + 3] != '\0' || extended.back() != etx) finding("addChecksum", body, 0);
  {
    auto framed = exact(extended + '\0');
    if (checkBuffer(framed.get(), etx) != 0) finding("checkBuffer of addChecksum", body, 0);
  }
  for (std::size_t i = 0; i < body.size(); ++i) {
    std::string changed = extended;
    char& c = changed[1 + i];
    c = static_cast<char>(c + 1);
    if (c == '\0' || c == etx) c = static_cast<char>(c + 1);
    if (c == '\0' || c == etx) continue;
    auto framed = exact(changed + '\0');
    if (checkBuffer(framed.get(), etx) != 1) finding("checkBuffer of a changed frame", body, 0);
  }
}

void anyBuffer(const std::string& text, char etx) {
  const std::string terminated = text.substr(0, text.find('\0')) + '\0';
  auto block = exact(terminated);
  const int16_t result = checkBuffer(block.get(), etx);
  if (result != 0 && result != 1) finding("checkBuffer result", text, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, std::size_t size) {
  if (size < 2) return -1;
  const std::string text(reinterpret_cast<const char*>(in + 2), size - 2);
  const uint16_t value = text.size() >= 2 ? static_cast<uint16_t>(in[2] << 8 | in[3]) : in[1];
  roundTrip(value, in[1] % 128);
  readsHex(text);
  nibbles(in[1]);
  checksum(text, static_cast<char>(in[0]));
  anyBuffer(text, static_cast<char>(in[0]));
  auto nothing = std::make_unique<char[]>(0);
  h2i(nothing.get(), 0);  // reads no character
  return 0;
}
