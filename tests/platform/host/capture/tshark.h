// tshark as a test reads a capture: fields of each packet, with default settings unless options
// are given. Tests that need it skip when it is missing, and fail when VORTEN_CI is set.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace testing_tshark {

// In a test's SetUp: GTEST_SKIP or FAIL there when tshark is missing.
#define VORTEN_REQUIRE_TSHARK()                                                                  \
  do {                                                                                           \
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) {                                 \
      if (std::getenv("VORTEN_CI") != nullptr) FAIL() << "tshark is missing (VORTEN_CI is set)"; \
      GTEST_SKIP() << "tshark is missing";                                                       \
    }                                                                                            \
  } while (false)

using Rows = std::vector<std::vector<std::string>>;

// One row per packet, the fields in the order asked; several values of one field joined by ','.
inline Rows fields(const std::string& path, const std::vector<std::string>& names,
                   const std::string& options = "") {
  std::string command =
      "tshark -r " + path + " -T fields -E separator=/t -E occurrence=a " + options;
  for (const std::string& name : names) command += " -e " + name;
  command += " 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << command;
  Rows rows;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> row;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) row.push_back(cell);
    row.resize(names.size());
    rows.push_back(row);
  }
  return rows;
}

}  // namespace testing_tshark
