#include "app/shell/number.h"

#include <charconv>

namespace shell {

std::optional<uint32_t> parseDigits(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  uint32_t value = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<uint32_t> parseUnsigned(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) return parseDigits(text.substr(2), 16);
  return parseDigits(text, 10);
}

}  // namespace shell
