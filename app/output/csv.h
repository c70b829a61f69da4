// csv as RFC 4180 has it: fields joined by commas, a field that holds a comma, a quote, CR or LF
// quoted, its quotes doubled. Rows end in LF.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace output {

std::string csvField(std::string_view text);

// One row, built field by field.
class CsvRow {
 public:
  CsvRow& add(std::string_view text);
  CsvRow& add(int64_t value);
  CsvRow& empty() { return add(std::string_view()); }
  // The fields and their LF.
  std::string line() const { return text_ + "\n"; }

 private:
  std::string text_;
  bool first_ = true;
};

}  // namespace output
