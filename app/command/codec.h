// How register contents become values and back: the value types and the word orders that device
// manuals use, as pure functions (registers in, text or numbers out, and the reverse).
//
// A 32-bit value takes two registers. Its bytes, most significant first, are A B C D; the order
// names them as they stand on the wire, register by register: ABCD is big-endian registers and
// bytes (the first register holds A B), CDAB swaps the registers, BADC the bytes in each register,
// DCBA both. A string takes two characters a register; BADC and DCBA swap the two in each one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/number.h"

namespace command {

enum class ValueType : uint8_t { uint16, int16, hex, int32, uint32, float32, string, bits };
enum class WordOrder : uint8_t { abcd, cdab, badc, dcba };

std::optional<ValueType> valueTypeFromName(std::string_view name);
std::optional<WordOrder> wordOrderFromName(std::string_view name);
const char* valueTypeName(ValueType type);

// Registers one value of the type takes (a string: one per two characters; given as 1 here).
int registersPerValue(ValueType type);

// The register pair of a 32-bit value in `order`, and the value of a pair.
std::array<uint16_t, 2> splitWords(uint32_t value, WordOrder order);
uint32_t joinWords(uint16_t first, uint16_t second, WordOrder order);

// One value from its registers (one, or two for a 32-bit type), as text: decimal, "0x04D2" for
// hex, sixteen 0/1 digits for bits, a float with up to 9 significant digits ("nan", "inf").
std::string formatValue(ValueType type, WordOrder order, std::span<const uint16_t> registers);
// A string's registers as text: up to the first NUL.
std::string formatString(WordOrder order, std::span<const uint16_t> registers);
// Whether the formatted value is a number in JSON (a hex, bits or string value is a JSON string).
bool isJsonNumber(ValueType type, const std::string& text);

// The registers that one written value stands for, appended to `out`; false when `text` is no
// value of the type or out of its range (decimal, or hex after 0x; hex and bits take their digits
// with or without 0x / 0b).
bool parseValue(ValueType type, WordOrder order, std::string_view text, std::vector<uint16_t>& out);

using shell::parseUnsigned;

}  // namespace command
