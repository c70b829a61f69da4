#include "app/output/csv.h"

#include <algorithm>

namespace output {

namespace {

// A field that holds a separator, a quote or a line end is quoted, its quotes doubled.
bool needsQuotes(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return c == ',' || c == '"' || c == '\r' || c == '\n'; });
}

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string csvField(std::string_view text) {
  if (!needsQuotes(text)) return std::string(text);
  std::string field;
  appendQuoted(field, text);
  return field;
}

CsvRow& CsvRow::add(std::string_view text) {
  if (!first_) text_ += ',';
  first_ = false;
  if (needsQuotes(text))
    appendQuoted(text_, text);
  else
    text_ += text;
  return *this;
}

CsvRow& CsvRow::add(int64_t value) {
  return add(std::to_string(value));
}

}  // namespace output
