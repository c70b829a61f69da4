// The forms of a subcommand's data on stdout: text (one line an item, address and value, aligned),
// csv (a header, then one row a read or poll, with an ISO 8601 time) and JSON Lines (one object a
// result). Pure: values in, text out.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/command/cmdline.h"

namespace command {

using WallTime = std::chrono::system_clock::time_point;

// One value as shown: its address (as the user numbers them) and its text.
struct Item {
  uint32_t address = 0;
  std::string value;
  bool number = true;     // a JSON number rather than a string
  int firstRegister = 0;  // where its registers start in the read, and how many
  int registers = 1;
};

// The items of a read of `inv` (their values empty).
std::vector<Item> itemsOf(const ReadOptions& inv);
// Fills in the values from the registers (or points) read.
void setValues(const ReadOptions& inv, std::span<const uint16_t> data, std::vector<Item>& items);

// "2026-12-25T18:46:01.123+01:00" (local time with its offset).
std::string isoTime(WallTime time);
// "18:46:01.123".
std::string clockTime(WallTime time);
std::string csvField(const std::string& text);
std::string jsonString(const std::string& text);

// text: "  1  1234\n" for each item, the addresses right-aligned.
std::string textLines(const std::vector<Item>& items);
// text, one poll on one line: "TIME  v1  v2 ..." ("-" for a value not read).
std::string textRow(WallTime time, const std::vector<Item>& items, const std::vector<bool>& fresh);
std::string csvHeader(const std::vector<Item>& items);
// A row; a value not read is empty; `error` is the last column.
std::string csvRow(WallTime time, const std::vector<Item>& items, const std::vector<bool>& fresh,
                   const std::string& error);
// {"time":...,"unit":1,"table":"holding-registers","address":1,"values":[...]}; a value not read
// is null; "error" and "status" when the read failed.
std::string jsonRow(WallTime time, const CommonOptions& inv, const std::vector<Item>& items,
                    const std::vector<bool>& fresh, const std::string& error, int status);

}  // namespace command
