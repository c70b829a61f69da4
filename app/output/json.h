// JSON Lines: one object a line, written as its members are added. Strings are escaped here and
// nowhere else; a byte outside printable ASCII stands for itself, as U+0000 to U+00FF (bytes from
// a line are no UTF-8). Numbers are written here too: a value that JSON has no number for (an
// infinity, a NaN, text that is no JSON number) becomes null.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace output {

// "\"text\"", escaped.
std::string jsonString(std::string_view text);
// Whether `text` is a number as JSON writes one ("-12", "0.5", "1e-07"; not "012", "+1", "inf").
bool isJsonNumber(std::string_view text);

// A member's value that is only known at run time: a number already in text, a string, or null.
struct JsonValue {
  enum class Kind { null, number, text };
  Kind kind = Kind::null;
  std::string text;
};

class JsonObject {
 public:
  JsonObject& text(std::string_view name, std::string_view value);
  JsonObject& integer(std::string_view name, int64_t value);
  // With `decimals` places ("%.3f").
  JsonObject& number(std::string_view name, double value, int decimals);
  JsonObject& null(std::string_view name);
  JsonObject& value(std::string_view name, const JsonValue& value);
  JsonObject& list(std::string_view name, std::span<const JsonValue> values);
  // The object and its LF.
  std::string line() const { return text_ + "}\n"; }

 private:
  JsonObject& member(std::string_view name);
  void put(const JsonValue& value);

  std::string text_ = "{";
};

}  // namespace output
