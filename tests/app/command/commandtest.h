// What the subcommands' tests share: a command line from one string, and a run's output caught.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "app/command/cmdline.h"

namespace command::fixtures {

inline std::vector<std::string> wordsOf(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The invocation of a command line that must stand.
inline Invocation invocationOf(const std::string& line) {
  const Parsed p = parseInvocation(wordsOf(line));
  EXPECT_EQ(p.error, "") << line;
  return p.invocation;
}

// The options of a command line that must stand, as its verb has them.
template <typename Options>
Options optionsOf(const std::string& line) {
  const Invocation invocation = invocationOf(line);
  EXPECT_TRUE(std::holds_alternative<Options>(invocation)) << line;
  return std::holds_alternative<Options>(invocation) ? std::get<Options>(invocation) : Options{};
}

// A read's or a poll's options.
inline const ReadOptions& readOf(const Invocation& invocation) {
  if (const auto* poll = std::get_if<PollOptions>(&invocation)) return *poll;
  return std::get<ReadOptions>(invocation);
}

// Everything written to a temporary file; the file is closed.
inline std::string contents(std::FILE* f) {
  std::rewind(f);
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return text;
}

// A run with its stdout and stderr caught.
struct Outputs {
  int status = -1;
  std::string out;
  std::string err;
};

}  // namespace command::fixtures
