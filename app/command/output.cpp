#include "app/command/output.h"

#include <cstdio>

#include "mbascii/display.h"

namespace command {

namespace {

bool isFresh(const std::vector<bool>& fresh, std::size_t i) {
  return i < fresh.size() && fresh[i];
}

// A value not read is empty in csv and null in JSON.
void csvValues(const ItemsRead& r, output::CsvRow& row) {
  row.add(output::isoTime(r.time));
  if (r.namesUnit) row.add(int64_t{r.inv.unit});
  for (std::size_t i = 0; i < r.items.size(); ++i)
    row.add(isFresh(r.fresh, i) ? std::string_view(r.items[i].value) : std::string_view());
  row.add(r.error);
}

void jsonValues(const ItemsRead& r, output::JsonObject& object) {
  using Kind = output::JsonValue::Kind;
  std::vector<output::JsonValue> values;
  for (std::size_t i = 0; i < r.items.size(); ++i) {
    const Item& item = r.items[i];
    if (!isFresh(r.fresh, i))
      values.push_back({});
    else
      values.push_back({item.number ? Kind::number : Kind::text, item.value});
  }
  object.text("time", output::isoTime(r.time))
      .integer("unit", r.inv.unit)
      .text("table", tableInfo(r.inv.table).name)
      .integer("address", r.inv.shownAddress(r.inv.address))
      .list("values", values);
  if (!r.error.empty()) object.text("error", r.error).integer("status", r.status);
}

std::string shownOrDash(const ItemsRead& r, std::size_t i) {
  return isFresh(r.fresh, i) ? shownValue(r.items[i]) : "-";
}

// "unit 5  " before each row of one of several units.
std::string unitPrefix(const ItemsRead& r) {
  return r.namesUnit ? "unit " + std::to_string(r.inv.unit) + "  " : "";
}

std::string textLines(const ItemsRead& r) {
  const uint32_t last = r.items.empty() ? 0 : r.items.back().address;
  const int width = static_cast<int>(std::to_string(last).size());
  std::string text;
  for (std::size_t i = 0; i < r.items.size(); ++i) {
    char address[16];
    std::snprintf(address, sizeof address, "%*u", width, r.items[i].address);
    text += unitPrefix(r) + address + "  " + shownOrDash(r, i) + "\n";
  }
  return text;
}

std::string textRow(const ItemsRead& r) {
  std::string text = output::isoTime(r.time);
  if (r.namesUnit) text += "  unit " + std::to_string(r.inv.unit);
  for (std::size_t i = 0; i < r.items.size(); ++i) {
    text += "  ";
    text += shownOrDash(r, i);
  }
  return text + "\n";
}

// The forms but text, the same for a read and a poll.
output::Entry entryOf(const ItemsRead& r) {
  output::Entry entry;
  entry.csv = [&r](output::CsvRow& row) { csvValues(r, row); };
  entry.json = [&r](output::JsonObject& object) { jsonValues(r, object); };
  return entry;
}

}  // namespace

std::vector<Item> itemsOf(const ReadOptions& inv) {
  std::vector<Item> items;
  const bool bits = tableInfo(inv.table).bits;
  const int width = bits ? 1 : registersPerValue(inv.type);
  const bool whole = !bits && inv.type == ValueType::string;
  if (whole) {
    items.push_back({inv.shownAddress(inv.address), "", false, 0, inv.registers()});
    return items;
  }
  for (uint32_t i = 0; i < inv.count; ++i) {
    const int first = static_cast<int>(i) * width;
    items.push_back(
        {inv.shownAddress(inv.address + static_cast<uint32_t>(first)), "", true, first, width});
  }
  return items;
}

void setValues(const ReadOptions& inv, std::span<const uint16_t> data, std::vector<Item>& items) {
  const bool bits = tableInfo(inv.table).bits;
  for (Item& item : items) {
    const auto registers = data.subspan(static_cast<std::size_t>(item.firstRegister),
                                        static_cast<std::size_t>(item.registers));
    if (bits)
      item.value.assign(1, (registers[0] & 1) != 0 ? '1' : '0');
    else
      item.value = formatValue(inv.type, inv.order, registers);
    item.number = bits || isJsonNumber(inv.type, item.value);
  }
}

output::Form sinkForm(OutputForm form) {
  static_assert(static_cast<int>(OutputForm::text) == static_cast<int>(output::Form::text) &&
                static_cast<int>(OutputForm::csv) == static_cast<int>(output::Form::csv) &&
                static_cast<int>(OutputForm::json) == static_cast<int>(output::Form::json));
  return static_cast<output::Form>(form);
}

std::string shownValue(const Item& item) {
  return mbascii::shown(item.value);
}

output::CsvRow csvHeader(const std::vector<Item>& items, bool namesUnit) {
  output::CsvRow row;
  row.add("time");
  if (namesUnit) row.add("unit");
  for (const Item& item : items) row.add(int64_t{item.address});
  return row.add("error");
}

output::Entry readEntry(const ItemsRead& read) {
  output::Entry entry = entryOf(read);
  entry.text = [&read] { return textLines(read); };
  return entry;
}

output::Entry pollEntry(const ItemsRead& read) {
  output::Entry entry = entryOf(read);
  entry.text = [&read] { return textRow(read); };
  return entry;
}

}  // namespace command
