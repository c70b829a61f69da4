#include "app/shell/lexer.h"

#include <cctype>

namespace shell {

namespace {

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

class Lexer {
 public:
  Lexer(std::span<const OptionSpec> options, std::span<const std::string> words,
        std::string_view subcommand)
      : options_(options), words_(words), subcommand_(subcommand) {}

  Lexed run();

 private:
  const OptionSpec* findLong(std::string_view name) const;
  const OptionSpec* findShort(char name) const;
  bool isOption(const std::string& word) const;
  std::string takeLong(std::size_t& i);
  std::string takeShort(std::size_t& i);
  std::string takeApart(const OptionSpec& o, std::size_t& i);
  void add(const OptionSpec* o, std::string_view value) {
    lexed_.tokens.push_back({o, std::string(value)});
  }

  std::span<const OptionSpec> options_;
  std::span<const std::string> words_;
  std::string_view subcommand_;
  Lexed lexed_;
};

const OptionSpec* Lexer::findLong(std::string_view name) const {
  for (const OptionSpec& o : options_)
    if (name == o.longName) return &o;
  return nullptr;
}

const OptionSpec* Lexer::findShort(char name) const {
  for (const OptionSpec& o : options_)
    if (o.shortName != 0 && name == o.shortName) return &o;
  return nullptr;
}

// A word the lexer reads as options: "-" and something, but not a number, unless it is exactly
// a short flag of the caller's ("-0").
bool Lexer::isOption(const std::string& word) const {
  if (word.size() < 2 || word[0] != '-') return false;
  if (!isNumberWord(word)) return true;
  const OptionSpec* o = word.size() == 2 ? findShort(word[1]) : nullptr;
  return o != nullptr && !o->takesValue;
}

// The next word as the value of `o`, unless it is an option itself.
std::string Lexer::takeApart(const OptionSpec& o, std::size_t& i) {
  if (i + 1 >= words_.size()) return "option '" + optionName(o) + "' needs a value";
  const std::string& value = words_[i + 1];
  if (isOption(value))
    return "option '" + optionName(o) + "' needs a value, not the option '" + value +
           "' (a value that begins with '-' is written " + optionName(o) + "=" + value + ")";
  ++i;
  add(&o, value);
  return "";
}

std::string Lexer::takeLong(std::size_t& i) {
  const std::string& word = words_[i];
  const std::size_t equals = word.find('=');
  const std::string name =
      word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
  const OptionSpec* o = findLong(name);
  if (o == nullptr) return "unknown option '--" + name + "' for " + std::string(subcommand_);
  if (equals != std::string::npos) {
    if (!o->takesValue) return "option '" + optionName(*o) + "' takes no value";
    add(o, std::string_view(word).substr(equals + 1));
    return "";
  }
  if (!o->takesValue) {
    add(o, "");
    return "";
  }
  return takeApart(*o, i);
}

std::string Lexer::takeShort(std::size_t& i) {
  const std::string& word = words_[i];
  for (std::size_t k = 1; k < word.size(); ++k) {
    const OptionSpec* o = findShort(word[k]);
    if (o == nullptr)
      return "unknown option '-" + std::string(1, word[k]) + "' for " + std::string(subcommand_);
    if (!o->takesValue) {
      add(o, "");
      continue;
    }
    if (k + 1 < word.size()) {
      add(o, std::string_view(word).substr(k + 1));
      return "";
    }
    return takeApart(*o, i);
  }
  return "";
}

Lexed Lexer::run() {
  bool optionsEnded = false;
  for (std::size_t i = 0; i < words_.size() && lexed_.error.empty(); ++i) {
    const std::string& word = words_[i];
    if (optionsEnded || !isOption(word)) {
      add(nullptr, word);
    } else if (word == "--") {
      optionsEnded = true;
    } else {
      lexed_.error = word.starts_with("--") ? takeLong(i) : takeShort(i);
    }
  }
  return std::move(lexed_);
}

}  // namespace

Lexed lex(std::span<const OptionSpec> options, std::span<const std::string> words,
          std::string_view subcommand) {
  return Lexer(options, words, subcommand).run();
}

std::string optionName(const OptionSpec& option) {
  return std::string("--") + option.longName;
}

bool isNumberWord(std::string_view word) {
  if (word.size() < 2 || word[0] != '-') return false;
  const std::string_view rest = word.substr(1);
  if (std::isdigit(static_cast<unsigned char>(rest[0])) || rest[0] == '.') return true;
  return sameIgnoringCase(rest, "inf") || sameIgnoringCase(rest, "infinity") ||
         sameIgnoringCase(rest, "nan");
}

}  // namespace shell
