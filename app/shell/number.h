// Whole numbers as the command lines write them, for option values and values to write alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace shell {

// A whole number: decimal, or hexadecimal after 0x; nothing else (no sign, no octal, no spaces).
std::optional<uint32_t> parseUnsigned(std::string_view text);
// Digits in `base` and nothing else.
std::optional<uint32_t> parseDigits(std::string_view digits, int base);

}  // namespace shell
