// The one option lexer: every spelling of an option and its value, the words between, and what
// it refuses, as a table.
#include "app/shell/lexer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace shell {
namespace {

constexpr OptionSpec options[] = {
    {1, "device", 'd', true},      {2, "pcap", 0, true},       {3, "help", 'h', false},
    {4, "zero-based", '0', false}, {5, "interval", 'i', true},
};

std::vector<std::string> wordsOf(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// "device=/dev/x help word:-5": the tokens in one line, or the error.
std::string lexed(const std::string& line) {
  const std::vector<std::string> words = wordsOf(line);
  const Lexed l = lex(options, words, "test");
  if (!l.error.empty()) return "error: " + l.error;
  std::string text;
  for (const Token& t : l.tokens) {
    if (!text.empty()) text += ' ';
    if (t.option == nullptr)
      text += "word:" + t.value;
    else
      text += std::string(t.option->longName) + (t.option->takesValue ? "=" + t.value : "");
  }
  return text;
}

struct Case {
  const char* line;
  const char* expected;
};

const Case cases[] = {
    // The spellings of a value.
    {"-d /dev/x", "device=/dev/x"},
    {"--device /dev/x", "device=/dev/x"},
    {"--device=/dev/x", "device=/dev/x"},
    {"-d/dev/x", "device=/dev/x"},
    {"--device=", "device="},
    // Flags in a cluster, the last one may take a value.
    {"-h0", "help zero-based"},
    {"-hd /dev/x", "help device=/dev/x"},
    {"-h0d/dev/x w", "help zero-based device=/dev/x word:w"},
    {"-0h", "word:-0h"},  // '-' and a digit begin a number, never a cluster
    // Words between the options, "--" and "-".
    {"hr -d x 1", "word:hr device=x word:1"},
    {"-- -d --help", "word:-d word:--help"},
    {"- -h", "word:- help"},
    // Numbers are words, and values where a value is expected; "-0" is the flag.
    {"-5 -32768 -.5 -2.5e3", "word:-5 word:-32768 word:-.5 word:-2.5e3"},
    {"-inf -INF -nan -Infinity", "word:-inf word:-INF word:-nan word:-Infinity"},
    {"-0", "zero-based"},
    {"-05", "word:-05"},
    {"-i -5", "interval=-5"},
    {"-i -inf", "interval=-inf"},
    {"--interval -nan", "interval=-nan"},
    // A value that looks like an option is one only attached, or as a path.
    {"--pcap -d",
     "error: option '--pcap' needs a value, not the option '-d' (a value that begins "
     "with '-' is written --pcap=-d)"},
    {"--pcap --help",
     "error: option '--pcap' needs a value, not the option '--help' (a value "
     "that begins with '-' is written --pcap=--help)"},
    {"-d -0",
     "error: option '--device' needs a value, not the option '-0' (a value that begins "
     "with '-' is written --device=-0)"},
    {"--pcap=-d", "pcap=-d"},
    {"--pcap ./-d", "pcap=./-d"},
    {"-d-x", "device=-x"},
    // What is refused.
    {"--pcap", "error: option '--pcap' needs a value"},
    {"-d", "error: option '--device' needs a value"},
    {"--help=yes", "error: option '--help' takes no value"},
    {"--bogus", "error: unknown option '--bogus' for test"},
    {"--bogus=1", "error: unknown option '--bogus' for test"},
    {"-x", "error: unknown option '-x' for test"},
    {"-hx", "error: unknown option '-x' for test"},
    {"--dev /dev/x", "error: unknown option '--dev' for test"},  // no abbreviations
};

TEST(OptionLexer, takes_every_spelling_and_refuses_what_is_no_option_or_no_value) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(lexed(c.line), c.expected);
  }
}

TEST(OptionLexer, number_words_are_negative_numbers_infinity_and_not_a_number) {
  for (const char* word : {"-1", "-0", "-.5", "-inf", "-Inf", "-infinity", "-nan", "-NAN"})
    EXPECT_TRUE(isNumberWord(word)) << word;
  for (const char* word : {"-", "5", "-d", "--5", "-in", "-nanx", "-x1", "inf"})
    EXPECT_FALSE(isNumberWord(word)) << word;
}

}  // namespace
}  // namespace shell
