#include "app/output/csv.h"

#include <algorithm>

namespace output {

namespace {

bool needsQuotes(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return c == ',' || c == '"' || c == '\r' || c == '\n'; });
}

}  // namespace

std::string csvField(std::string_view text) {
  if (!needsQuotes(text)) return std::string(text);
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

CsvRow& CsvRow::add(std::string_view text) {
  if (!first_) text_ += ',';
  first_ = false;
  if (needsQuotes(text))
    text_ += csvField(text);
  else
    text_ += text;
  return *this;
}

CsvRow& CsvRow::add(int64_t value) {
  return add(std::to_string(value));
}

}  // namespace output
