/*
 * Splits a reference into a table and a wire address: the first digit is looked up in prefixes,
 * the rest is checked against lastPoint. A word of another shape comes back with isReference false
 * and no error, while a bad reference has isReference true, an error, and table and wire at their
 * defaults.
 */
#include "app/command/reference.h"

#include <algorithm>
#include <cctype>

namespace command {

namespace {

struct Prefix {
  char digit;
  Table table;
};
constexpr Prefix prefixes[] = {{'0', Table::coils},
                               {'1', Table::discreteInputs},
                               {'3', Table::inputRegisters},
                               {'4', Table::holdingRegisters}};

// Five digits leave four for the point (to 9999), six leave five (to 65536, the address space).
constexpr uint32_t lastPoint(std::size_t digits) {
  return digits == 5 ? 9999 : 65536;
}

// Pads the point to the word's length: 1 in five digits after '4' gives 40001. The min keeps the
// unsigned count of zeros from wrapping.
std::string shown(char digit, std::size_t digits, uint32_t point) {
  std::string text = std::to_string(point);
  return digit + std::string(digits - 1 - std::min(text.size(), digits - 1), '0') + text;
}

}  // namespace

ReferenceRead readReference(std::string_view word) {
  ReferenceRead read;
  const bool digitsOnly = std::all_of(word.begin(), word.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
  if (!digitsOnly || (word.size() != 5 && word.size() != 6)) return read;
  read.isReference = true;
  const auto prefix = std::find_if(std::begin(prefixes), std::end(prefixes),
                                   [&](const Prefix& p) { return p.digit == word[0]; });
  if (prefix == std::end(prefixes)) {
    read.error = "bad reference '" + std::string(word) +
                 "': 0xxxx coils, 1xxxx discrete inputs, 3xxxx input registers, 4xxxx holding "
                 "registers";
    return read;
  }
  uint32_t point = 0;
  // At most five digits are left, so the sum stays within 99999 and cannot overflow.
  for (const char c : word.substr(1)) point = point * 10 + static_cast<uint32_t>(c - '0');
  const uint32_t last = lastPoint(word.size());
  if (point < 1 || point > last) {
    read.error = "reference " + std::string(word) + " is outside " + tableInfo(prefix->table).name +
                 " " + shown(prefix->digit, word.size(), 1) + " to " +
                 shown(prefix->digit, word.size(), last);
    return read;
  }
  read.table = prefix->table;
  // Point 0 was refused above, and 65536 becomes 65535, the most a uint16_t holds.
  read.wire = static_cast<uint16_t>(point - 1);
  return read;
}

}  // namespace command
