/*
 * Checks the notation in which one number names both the table and the address. The first digit
 * picks the table and the digits after it count from 1, in a short form of five digits and a long
 * one of six. The first test calls readReference directly on single words; the other two go
 * through the whole command line, to see that table and address reach the options and that a bad
 * reference becomes the line's error.
 */
#include "app/command/reference.h"

#include <gtest/gtest.h>

#include "tests/app/command/commandtest.h"

namespace command {
namespace {

// A word has three outcomes: no reference at all, a reference that is refused with an error, or
// one that gives a table and a wire address.
struct Case {
  const char* word;
  bool isReference;
  // Compared only for accepted words; in the other rows it merely fills the place, as for 20001,
  // which names no table.
  Table table;
  int wire;           // -1: refused
  const char* error;  // its start
};

// Each table at and past both bounds, in five and six digits.
constexpr Case cases[] = {
    {"00001", true, Table::coils, 0, ""},
    {"09999", true, Table::coils, 9998, ""},
    {"00000", true, Table::coils, -1, "reference 00000 is outside coils 00001 to 09999"},
    {"000001", true, Table::coils, 0, ""},
    {"065536", true, Table::coils, 65535, ""},
    {"065537", true, Table::coils, -1, "reference 065537 is outside coils 000001 to 065536"},
    {"10001", true, Table::discreteInputs, 0, ""},
    {"19999", true, Table::discreteInputs, 9998, ""},
    {"10000", true, Table::discreteInputs, -1, "reference 10000 is outside discrete-inputs"},
    {"165536", true, Table::discreteInputs, 65535, ""},
    {"199999", true, Table::discreteInputs, -1, "reference 199999 is outside discrete-inputs"},
    {"30001", true, Table::inputRegisters, 0, ""},
    {"39999", true, Table::inputRegisters, 9998, ""},
    {"300000", true, Table::inputRegisters, -1, "reference 300000 is outside input-registers"},
    {"365536", true, Table::inputRegisters, 65535, ""},
    {"40001", true, Table::holdingRegisters, 0, ""},
    {"49999", true, Table::holdingRegisters, 9998, ""},
    {"40000", true, Table::holdingRegisters, -1,
     "reference 40000 is outside holding-registers 40001 to 49999"},
    {"400001", true, Table::holdingRegisters, 0, ""},
    {"465536", true, Table::holdingRegisters, 65535, ""},
    {"465537", true, Table::holdingRegisters, -1,
     "reference 465537 is outside holding-registers 400001 to 465536"},
    {"20001", true, Table::holdingRegisters, -1, "bad reference '20001': 0xxxx coils"},
    {"500001", true, Table::holdingRegisters, -1, "bad reference '500001'"},
    {"4001", false, Table::holdingRegisters, -1, ""},
    {"4000001", false, Table::holdingRegisters, -1, ""},
    {"hr", false, Table::holdingRegisters, -1, ""},
    {"4000a", false, Table::holdingRegisters, -1, ""},
};

// The address is the number after the first digit, less one: 465536 is holding register 65536,
// wire 65535. Five digits end at 9999, so 49999 is wire 9998 and higher addresses need the
// six-digit form.
TEST(Reference, each_table_at_and_past_its_bounds) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const ReferenceRead read = readReference(c.word);
    EXPECT_EQ(read.isReference, c.isReference);
    // An empty expected start matches every message, so this line proves nothing for accepted
    // words; they get their own check for an empty error below.
    EXPECT_TRUE(read.error.starts_with(c.error)) << read.error;
    if (c.wire < 0) {
      // A word that gives no address must either be no reference or carry an error; a reference
      // without both would go unnoticed by a caller.
      EXPECT_TRUE(!read.isReference || !read.error.empty());
      continue;
    }
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.table, c.table);
    EXPECT_EQ(read.wire, c.wire);
  }
}

TEST(Reference, read_and_write_take_the_table_and_address_from_one) {
  const auto read = fixtures::optionsOf<ReadOptions>("read 30010 4 --type int32");
  EXPECT_EQ(read.table, Table::inputRegisters);
  // Reference 30010 is the tenth input register, so wire 9.
  EXPECT_EQ(read.address, 9);
  EXPECT_EQ(read.count, 4u);
  // The zeros in front matter: 00003 is read as text of five digits and means coil 3, wire 2.
  const auto coil = fixtures::optionsOf<WriteOptions>("write 00003 1");
  EXPECT_EQ(coil.table, Table::coils);
  EXPECT_EQ(coil.address, 2);
  EXPECT_EQ(coil.values, std::vector<uint16_t>{1});
  // The option in front of the reference does not disturb it. 400100 is wire 99, and -8 as int16
  // is 0x10000 - 8 = 0xFFF8.
  const auto many = fixtures::optionsOf<WriteOptions>("write -u 2 400100 7 -8 --type int16");
  EXPECT_EQ(many.table, Table::holdingRegisters);
  EXPECT_EQ(many.address, 99);
  EXPECT_EQ(many.values, (std::vector<uint16_t>{7, 0xFFF8}));
  EXPECT_EQ(commonOf(fixtures::invocationOf("poll 40001 -0")).shownAddress(0),
            0u);  // -0: shown from 0
}

// Here the whole message is compared, so a change of wording in the parser has to be made in this
// table too.
TEST(Reference, a_bad_one_is_a_bad_command_line) {
  // One word has already given table and address, so in "read 40001 2 3" the 2 is the count and
  // the 3 is left over. The last message names address 65536, counted from 1, and not the
  // reference that was typed.
  const char* const refused[][2] = {
      {"read 40000", "reference 40000 is outside holding-registers 40001 to 49999"},
      {"write 10001 1", "discrete-inputs cannot be written"},
      {"write 30001 5", "input-registers cannot be written"},
      {"read 40001 2 3", "unexpected argument '3'"},
      {"read 00001 --type int32", "'--type' and '--order' are for registers, not coils"},
      {"write 40001", "no value to write"},
      {"read 465536 2", "2 points from address 65536 go past the last address, 65536"},
  };
  for (const auto& [line, error] : refused) {
    SCOPED_TRACE(line);
    EXPECT_EQ(parseInvocation(fixtures::wordsOf(line)).error, error);
  }
}

}  // namespace
}  // namespace command
