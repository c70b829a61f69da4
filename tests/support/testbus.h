// Helpers shared by the tests that run a machine: in-memory lines for a runner, and a readable
// form of recorded port accesses for failure messages.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/pc/machine.h"
#include "platform/testing/memline.h"
#include "platform/testing/syncrunner.h"

namespace testbus {

// A MemLine on every COM port.
inline platform::Lines memLines() {
  platform::Lines lines;
  for (auto& line : lines) line = std::make_unique<platform::MemLine>();
  return lines;
}

// One access a line: "out 3F9 0D".
inline std::string describe(const std::vector<platform::IoAccess>& accesses) {
  std::string text;
  char item[32];
  for (const platform::IoAccess& a : accesses) {
    std::snprintf(item, sizeof item, "%s %03X %02X\n", a.dir == platform::IoDir::in ? "in " : "out",
                  a.port, a.value);
    text += item;
  }
  return text;
}

}  // namespace testbus
