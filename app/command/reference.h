// Register references as device manuals write them: the table in the first digit and the point,
// from 1, in the others.
//
//   00001-09999  000001-065536  coils
//   10001-19999  100001-165536  discrete inputs
//   30001-39999  300001-365536  input registers
//   40001-49999  400001-465536  holding registers
//
// A word of five or six digits is a reference; 40001 is holding register 1, address 0 on the
// wire. Pure: a word in, the point or one line of error out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/command/tables.h"

namespace command {

struct ReferenceRead {
  bool isReference = false;  // five or six digits: read as a reference, good or not
  Table table = Table::holdingRegisters;
  uint16_t wire = 0;  // the address on the wire
  std::string error;  // empty: the reference stands
};

ReferenceRead readReference(std::string_view word);

}  // namespace command
