#include "app/command/output.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace command {

namespace {

bool allFresh(const std::vector<bool>& fresh, std::size_t i) {
  return i < fresh.size() && fresh[i];
}

std::tm localTm(WallTime time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  return parts;
}

int millisecondsOf(WallTime time) {
  const auto sinceEpoch = time.time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000;
  return static_cast<int>(ms < 0 ? ms + 1000 : ms);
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
    item.value =
        bits ? std::to_string(registers[0] & 1) : formatValue(inv.type, inv.order, registers);
    item.number = bits || isJsonNumber(inv.type, item.value);
  }
}

std::string isoTime(WallTime time) {
  const std::tm parts = localTm(time);
  char date[40];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &parts);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &parts);  // +hhmm
  char text[64];
  std::snprintf(text, sizeof text, "%s.%03d%.3s:%.2s", date, millisecondsOf(time), zone, zone + 3);
  return text;
}

std::string clockTime(WallTime time) {
  const std::tm parts = localTm(time);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", parts.tm_hour, parts.tm_min, parts.tm_sec,
                millisecondsOf(time));
  return text;
}

std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7F) {
      // Bytes from the line are no UTF-8: each stands for itself, as U+0000 to U+00FF.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string textLines(const std::vector<Item>& items) {
  const uint32_t last = items.empty() ? 0 : items.back().address;
  const int width = static_cast<int>(std::to_string(last).size());
  std::string text;
  for (const Item& item : items) {
    char address[16];
    std::snprintf(address, sizeof address, "%*u", width, item.address);
    text += std::string(address) + "  " + item.value + "\n";
  }
  return text;
}

std::string textRow(WallTime time, const std::vector<Item>& items, const std::vector<bool>& fresh) {
  std::string text = isoTime(time);
  for (std::size_t i = 0; i < items.size(); ++i)
    text += "  " + (allFresh(fresh, i) ? items[i].value : std::string("-"));
  return text + "\n";
}

std::string csvHeader(const std::vector<Item>& items) {
  std::string text = "time";
  for (const Item& item : items) {
    text += ',';
    text += std::to_string(item.address);
  }
  return text + ",error\n";
}

std::string csvRow(WallTime time, const std::vector<Item>& items, const std::vector<bool>& fresh,
                   const std::string& error) {
  std::string text = isoTime(time);
  for (std::size_t i = 0; i < items.size(); ++i) {
    text += ',';
    if (allFresh(fresh, i)) text += csvField(items[i].value);
  }
  text += ',';
  return text + csvField(error) + "\n";
}

std::string jsonRow(WallTime time, const CommonOptions& inv, const std::vector<Item>& items,
                    const std::vector<bool>& fresh, const std::string& error, int status) {
  std::string text =
      "{\"time\":" + jsonString(isoTime(time)) + ",\"unit\":" + std::to_string(inv.unit) +
      ",\"table\":" + jsonString(tableInfo(inv.table).name) +
      ",\"address\":" + std::to_string(inv.shownAddress(inv.address)) + ",\"values\":[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ",";
    if (!allFresh(fresh, i))
      text += "null";
    else
      text += items[i].number ? items[i].value : jsonString(items[i].value);
  }
  text += "]";
  if (!error.empty())
    text += ",\"error\":" + jsonString(error) + ",\"status\":" + std::to_string(status);
  return text + "}\n";
}

}  // namespace command
