// A read's and a poll's data in the output forms (app/output/sink.h): text (one line an item,
// address and value, aligned; a poll's rows one line a poll), csv (a header, then one row a read
// or poll, with an ISO 8601 time and the error last) and JSON Lines (one object a result, its
// values null where they were not read, "error" and "status" when a request failed). Pure: values
// in, records out.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/command/cmdline.h"
#include "app/output/sink.h"
#include "app/output/walltime.h"

namespace command {

using output::WallTime;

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

output::Form sinkForm(OutputForm form);

// A value as a terminal shows it: a string's control bytes and bytes from 0x7F up as <hh>.
std::string shownValue(const Item& item);

// What a read or a poll came to: the items, which of them were read this time, and the error of
// the request that failed (empty when none did) with its status.
struct ItemsRead {
  WallTime time;
  const CommonOptions& inv;
  const std::vector<Item>& items;
  const std::vector<bool>& fresh;
  std::string error;
  int status = 0;
  bool namesUnit = false;  // one of several units: its rows name it
};

// "time,1,2,...,error".
output::CsvRow csvHeader(const std::vector<Item>& items, bool namesUnit = false);
// The record of a read: text "  1  1234\n" for each item, the addresses right-aligned ("-" for a
// value not read).
output::Entry readEntry(const ItemsRead& read);
// The record of one poll: text "TIME  v1  v2 ..." on one line.
output::Entry pollEntry(const ItemsRead& read);

}  // namespace command
