#include "app/command/codec.h"

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace command {

namespace {

using shell::parseDigits;

struct TypeEntry {
  ValueType type;
  const char* name;
  int registers;
};

constexpr TypeEntry typeTable[] = {
    {ValueType::uint16, "uint16", 1}, {ValueType::int16, "int16", 1},
    {ValueType::hex, "hex", 1},       {ValueType::int32, "int32", 2},
    {ValueType::uint32, "uint32", 2}, {ValueType::float32, "float32", 2},
    {ValueType::string, "string", 1}, {ValueType::bits, "bits", 1},
};

struct OrderEntry {
  WordOrder order;
  const char* name;
  bool swapWords;
  bool swapBytes;
};

constexpr OrderEntry orderTable[] = {
    {WordOrder::abcd, "ABCD", false, false},
    {WordOrder::cdab, "CDAB", true, false},
    {WordOrder::badc, "BADC", false, true},
    {WordOrder::dcba, "DCBA", true, true},
};

const TypeEntry& entryOf(ValueType type) {
  return typeTable[static_cast<std::size_t>(type)];
}
const OrderEntry& entryOf(WordOrder order) {
  return orderTable[static_cast<std::size_t>(order)];
}

uint16_t swapBytes(uint16_t word) {
  return static_cast<uint16_t>((word << 8) | (word >> 8));
}

// A signed whole number: an optional '-', then what parseUnsigned takes.
std::optional<int64_t> parseSigned(std::string_view text) {
  const bool negative = text.starts_with('-');
  const std::optional<uint32_t> magnitude = parseUnsigned(negative ? text.substr(1) : text);
  if (!magnitude) return std::nullopt;
  return negative ? -static_cast<int64_t>(*magnitude) : static_cast<int64_t>(*magnitude);
}

std::string_view withoutPrefix(std::string_view text, std::string_view lower,
                               std::string_view upper) {
  if (text.starts_with(lower) || text.starts_with(upper)) text.remove_prefix(lower.size());
  return text;
}

void appendWords(uint32_t value, WordOrder order, std::vector<uint16_t>& out) {
  const std::array<uint16_t, 2> words = splitWords(value, order);
  out.insert(out.end(), words.begin(), words.end());
}

bool parseFloat(std::string_view text, std::vector<uint16_t>& out, WordOrder order) {
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const float value = std::strtof(copy.c_str(), &end);
  if (copy.empty() || end != copy.c_str() + copy.size()) return false;
  // Past the largest float (3.4e38) or below its smallest denormal but not 0: no float holds it.
  if (errno == ERANGE && (std::isinf(value) || value == 0.0F)) return false;
  appendWords(std::bit_cast<uint32_t>(value), order, out);
  return true;
}

bool inRange(std::optional<int64_t> value, int64_t low, int64_t high) {
  return value && *value >= low && *value <= high;
}

std::string formatFloat(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  return text;
}

}  // namespace

std::optional<ValueType> valueTypeFromName(std::string_view name) {
  for (const TypeEntry& entry : typeTable)
    if (name == entry.name) return entry.type;
  return std::nullopt;
}

std::optional<WordOrder> wordOrderFromName(std::string_view name) {
  for (const OrderEntry& entry : orderTable) {
    const std::string_view known = entry.name;
    bool same = name.size() == known.size();
    for (std::size_t i = 0; same && i < name.size(); ++i) same = (name[i] & ~0x20) == known[i];
    if (same) return entry.order;
  }
  return std::nullopt;
}

const char* valueTypeName(ValueType type) {
  return entryOf(type).name;
}

int registersPerValue(ValueType type) {
  return entryOf(type).registers;
}

std::array<uint16_t, 2> splitWords(uint32_t value, WordOrder order) {
  const OrderEntry& entry = entryOf(order);
  uint16_t high = static_cast<uint16_t>(value >> 16);
  uint16_t low = static_cast<uint16_t>(value & 0xFFFF);
  if (entry.swapBytes) {
    high = swapBytes(high);
    low = swapBytes(low);
  }
  if (entry.swapWords) return {low, high};
  return {high, low};
}

uint32_t joinWords(uint16_t first, uint16_t second, WordOrder order) {
  const OrderEntry& entry = entryOf(order);
  uint16_t high = entry.swapWords ? second : first;
  uint16_t low = entry.swapWords ? first : second;
  if (entry.swapBytes) {
    high = swapBytes(high);
    low = swapBytes(low);
  }
  return (static_cast<uint32_t>(high) << 16) | low;
}

std::string formatValue(ValueType type, WordOrder order, std::span<const uint16_t> registers) {
  const uint16_t word = registers.empty() ? 0 : registers[0];
  const auto pair = [&] {
    return registers.size() < 2 ? uint32_t{word} : joinWords(word, registers[1], order);
  };
  char text[24];
  switch (type) {
    case ValueType::uint16:
      return std::to_string(word);
    case ValueType::int16:
      return std::to_string(static_cast<int16_t>(word));
    case ValueType::hex:
      std::snprintf(text, sizeof text, "0x%04X", word);
      return text;
    case ValueType::bits: {
      std::string digits(16, '0');
      for (int bit = 0; bit < 16; ++bit)
        if ((word >> (15 - bit)) & 1) digits[static_cast<std::size_t>(bit)] = '1';
      return digits;
    }
    case ValueType::int32:
      return std::to_string(static_cast<int32_t>(pair()));
    case ValueType::uint32:
      return std::to_string(pair());
    case ValueType::float32:
      return formatFloat(std::bit_cast<float>(pair()));
    case ValueType::string:
      return formatString(order, registers);
  }
  return "";
}

std::string formatString(WordOrder order, std::span<const uint16_t> registers) {
  const bool swapped = entryOf(order).swapBytes;
  std::string text;
  for (const uint16_t word : registers) {
    const uint16_t ordered = swapped ? swapBytes(word) : word;
    for (const int shift : {8, 0}) {
      const char c = static_cast<char>((ordered >> shift) & 0xFF);
      if (c == '\0') return text;
      text += c;
    }
  }
  return text;
}

bool isJsonNumber(ValueType type, const std::string& text) {
  switch (type) {
    case ValueType::hex:
    case ValueType::bits:
    case ValueType::string:
      return false;
    case ValueType::float32:
      return text != "nan" && text != "inf" && text != "-inf";
    default:
      return true;
  }
}

bool parseValue(ValueType type, WordOrder order, std::string_view text,
                std::vector<uint16_t>& out) {
  const auto push = [&out](int64_t value) {
    out.push_back(static_cast<uint16_t>(value & 0xFFFF));
    return true;
  };
  switch (type) {
    case ValueType::uint16: {
      const std::optional<uint32_t> value = parseUnsigned(text);
      return value && *value <= 0xFFFF && push(*value);
    }
    case ValueType::int16: {
      const std::optional<int64_t> value = parseSigned(text);
      return inRange(value, -32768, 32767) && push(*value);
    }
    case ValueType::hex: {
      const std::optional<uint32_t> value = parseDigits(withoutPrefix(text, "0x", "0X"), 16);
      return value && *value <= 0xFFFF && withoutPrefix(text, "0x", "0X").size() <= 4 &&
             push(*value);
    }
    case ValueType::bits: {
      const std::string_view digits = withoutPrefix(text, "0b", "0B");
      const std::optional<uint32_t> value = parseDigits(digits, 2);
      return value && digits.size() <= 16 && push(*value);
    }
    case ValueType::int32: {
      const std::optional<int64_t> value = parseSigned(text);
      if (!inRange(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()))
        return false;
      appendWords(static_cast<uint32_t>(*value), order, out);
      return true;
    }
    case ValueType::uint32: {
      const std::optional<uint32_t> value = parseUnsigned(text);
      if (!value) return false;
      appendWords(*value, order, out);
      return true;
    }
    case ValueType::float32:
      return parseFloat(text, out, order);
    case ValueType::string: {
      const bool swapped = entryOf(order).swapBytes;
      for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto high = static_cast<uint8_t>(text[i]);
        const auto low = static_cast<uint8_t>(i + 1 < text.size() ? text[i + 1] : '\0');
        const auto word = static_cast<uint16_t>((high << 8) | low);
        out.push_back(swapped ? swapBytes(word) : word);
      }
      return !text.empty();
    }
  }
  return false;
}

}  // namespace command
