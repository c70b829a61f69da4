/*
 * Finds a table's constant row by using the enum value as the array index, so the rows must stay
 * in the order in which Table declares them.
 */
#include "app/command/tables.h"

#include <cstddef>

namespace command {

namespace {

constexpr TableInfo tables[] = {
    {Table::coils, "coils", "co", 1, 5, 15, true, 2000, 1968},
    {Table::discreteInputs, "discrete-inputs", "di", 2, 0, 0, true, 2000, 0},
    {Table::holdingRegisters, "holding-registers", "hr", 3, 6, 16, false, 125, 123},
    {Table::inputRegisters, "input-registers", "ir", 4, 0, 0, false, 125, 0},
};

}  // namespace

const TableInfo& tableInfo(Table table) {
  return tables[static_cast<std::size_t>(table)];
}

}  // namespace command
