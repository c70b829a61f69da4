#include "app/output/csv.h"

namespace output {

std::string csvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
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
  text_ += csvField(text);
  return *this;
}

CsvRow& CsvRow::add(int64_t value) {
  return add(std::to_string(value));
}

}  // namespace output
