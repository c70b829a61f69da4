// The one option lexer of the subcommands and the monitor: a command line's words into options
// with their values and the words between them (pure: words in, tokens or one line of error out).
// Each caller gives the options it takes; what an option means is its own business.
//
// The rules
// - "--name=value" or "--name value"; "-x value", "-xvalue", and flags in a cluster ("-hd PATH").
// - "--" ends the options: every word after it is a word. "-" alone is a word.
// - A word that reads as a number ("-5", "-.5", "-inf", "-nan") is a word, not an option, unless
//   it is a short flag the caller takes ("-0").
// - A value standing apart is never a word that looks like an option: "--pcap -d" is refused,
//   as the value "-d" is only taken attached ("--pcap=-d") or as a path ("./-d"). A number
//   ("-t -5", "-inf") is a value where a value is expected.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct OptionSpec {
  int id;                // the caller's own
  const char* longName;  // "device"
  char shortName;        // 'd'; 0: none
  bool takesValue;
};

struct Token {
  const OptionSpec* option = nullptr;  // null: a word
  std::string value;                   // the option's value, or the word
};

struct Lexed {
  std::vector<Token> tokens;
  std::string error;  // empty: the tokens stand
};

// `words` without the subcommand's name; `subcommand` names it in the messages ("for read").
Lexed lex(std::span<const OptionSpec> options, std::span<const std::string> words,
          std::string_view subcommand);

// "--device": how a message names an option, whichever way it was written.
std::string optionName(const OptionSpec& option);

// Whether `word` reads as a negative number, infinity or not-a-number ("-5", "-.5",
// "-inf", "-NaN"): a value, never an option.
bool isNumberWord(std::string_view word);

}  // namespace shell
