// The program's command line from any words: the input split at its NUL bytes is argv after
// "vorten" (at most 64 words). Checked:
// - parseCommandLine ends with one of run, help, version, list or bad, and an error text exactly
//   when it is bad;
// - it leaves argv as it was (no word moved or changed), and a second parse of the same words
//   gives the same result;
// - a first word that is no option ("-" alone included) is refused as unexpected;
// - the host options taken are the ones named: a device, a format or a log only from a word
//   that gives one, RS-485 and echo only when asked for.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/options.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "options_fuzz: %s\n", what);
  std::abort();
}

void check(bool holds, const char* what) {
  if (!holds) fail(what);
}

constexpr std::size_t maxWords = 64;

std::vector<std::string> wordsOf(const uint8_t* data, std::size_t size) {
  std::vector<std::string> words{"vorten"};
  std::string word;
  for (std::size_t i = 0; i < size && words.size() <= maxWords; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0 && words.size() <= maxWords) words.push_back(word);
  return words;
}

bool sameResult(const CommandLine& a, const CommandLine& b) {
  return a.action == b.action && a.error == b.error && a.host.comDevice == b.host.comDevice &&
         a.host.format == b.host.format && a.host.logPath == b.host.logPath &&
         a.host.rs485 == b.host.rs485 && a.host.echo == b.host.echo;
}

// Some word starts with `prefix` (a long option may be shortened, so only its first letters).
bool someWordStarts(const std::vector<std::string>& words, const std::string& prefix) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i].starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::vector<std::string> words = wordsOf(data, size);
  std::vector<std::string> copies = words;
  std::vector<char*> argv;
  for (std::string& word : copies) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::vector<char*> given = argv;
  const int argc = static_cast<int>(words.size());

  const CommandLine line = parseCommandLine(argc, argv.data());
  check(argv == given, "argv moved");
  for (std::size_t i = 0; i < words.size(); ++i)
    check(std::string(argv[i]) == words[i], "argv changed");

  switch (line.action) {
    case CommandAction::run:
    case CommandAction::help:
    case CommandAction::version:
    case CommandAction::list:
      check(line.error.empty(), "an error text without a bad command line");
      break;
    case CommandAction::bad:
      check(!line.error.empty(), "a bad command line without an error text");
      break;
    default:
      fail("no action");
  }
  check(sameResult(line, parseCommandLine(argc, argv.data())), "a second parse gave otherwise");

  if (argc > 1 && (words[1].empty() || words[1][0] != '-' || words[1] == "-")) {
    check(line.action == CommandAction::bad && line.error.starts_with("unexpected argument"),
          "a first word that is no option taken");
  }
  if (line.action == CommandAction::bad) return 0;
  const CommandLine none;
  for (std::size_t port = 0; port < none.host.comDevice.size(); ++port) {
    if (line.host.comDevice[port] != none.host.comDevice[port])
      check(someWordStarts(words, "--com"), "a device without --com");
  }
  if (line.host.format != none.host.format)
    check(someWordStarts(words, "--f"), "a format without --format");
  if (line.host.logPath != none.host.logPath)
    check(someWordStarts(words, "--lo"), "a log without --log");
  if (line.host.rs485) check(someWordStarts(words, "--r"), "RS-485 without --rs485");
  if (line.host.echo) check(someWordStarts(words, "--e"), "echo without --echo");
  return 0;
}
