/*
 * Builds a JSON object as text, growing one string from its opening brace. Each adder goes through
 * member(), which writes the comma, the escaped name and the colon, and then appends one value, so
 * the text needs only its closing brace from line() at the end. Values whose kind is known only at
 * run time pass through put(), alone or in a list. Names are not compared, so a name added twice
 * appears twice.
 */
#include "app/output/json.h"

#include <cmath>
#include <cstdio>

namespace output {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Skips the digits from `at`; gives how many there were.
std::size_t digits(std::string_view text, std::size_t& at) {
  const std::size_t from = at;
  while (at < text.size() && isDigit(text[at])) ++at;
  return at - from;
}

}  // namespace

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool isJsonNumber(std::string_view text) {
  std::size_t at = 0;
  if (at < text.size() && text[at] == '-') ++at;
  const std::size_t whole = at;
  // The digit count comes first, so text[whole] exists when it is read. "012" fails with a leading
  // 0 and a length of 3; "0" passes with a length of 1.
  if (digits(text, at) == 0 || (text[whole] == '0' && at - whole > 1)) return false;
  // The comma operator steps over the point before the digits are counted, so "1." fails with
  // none.
  if (at < text.size() && text[at] == '.' && (++at, digits(text, at) == 0)) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (digits(text, at) == 0) return false;
  }
  return at == text.size();
}

JsonObject& JsonObject::member(std::string_view name) {
  // A size of 1 is the opening brace alone: the first member takes no comma.
  if (text_.size() > 1) text_ += ',';
  text_ += jsonString(name);
  text_ += ':';
  return *this;
}

void JsonObject::put(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::number:
      text_ += isJsonNumber(value.text) ? value.text : "null";
      break;
    case JsonValue::Kind::text:
      text_ += jsonString(value.text);
      break;
    case JsonValue::Kind::null:
      text_ += "null";
      break;
  }
}

JsonObject& JsonObject::text(std::string_view name, std::string_view value) {
  member(name);
  text_ += jsonString(value);
  return *this;
}

JsonObject& JsonObject::integer(std::string_view name, int64_t value) {
  member(name);
  text_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::number(std::string_view name, double value, int decimals) {
  if (!std::isfinite(value)) return null(name);
  char digits[64];
  std::snprintf(digits, sizeof digits, "%.*f", decimals, value);
  // The parameter hides the method of the same name, hence this->.
  return this->value(name, {JsonValue::Kind::number, digits});
}

JsonObject& JsonObject::null(std::string_view name) {
  member(name);
  text_ += "null";
  return *this;
}

JsonObject& JsonObject::value(std::string_view name, const JsonValue& value) {
  member(name);
  put(value);
  return *this;
}

JsonObject& JsonObject::list(std::string_view name, std::span<const JsonValue> values) {
  member(name);
  text_ += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text_ += ',';
    put(values[i]);
  }
  text_ += ']';
  return *this;
}

}  // namespace output
