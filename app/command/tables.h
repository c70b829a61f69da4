// The four tables of points a Modbus device has, with the functions that read and write them and
// the points one request may take.
#pragma once

#include <cstdint>

namespace command {

enum class Table : uint8_t { coils, discreteInputs, holdingRegisters, inputRegisters };

struct TableInfo {
  Table table;
  const char* name;
  const char* shortName;
  uint8_t readFunction;
  uint8_t writeSingle;    // 0: not writable
  uint8_t writeMultiple;  // 0: not writable
  bool bits;
  int readLimit;   // points a read request may take
  int writeLimit;  // points a multiple write may take
};
const TableInfo& tableInfo(Table table);

}  // namespace command
