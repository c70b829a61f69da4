// The request check: what each unit and function gets before the line sees it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/gateway/request.h"

namespace {

using gateway::Carry;
using gateway::CheckedRequest;
using Bytes = std::vector<uint8_t>;

// The transaction is left unset, as no check here reads it. `pdu` must fit the frame's buffer; the
// loop does not test for that.
gateway::MbapFrame frameOf(uint8_t unit, const Bytes& pdu) {
  gateway::MbapFrame f;
  f.unit = unit;
  f.pduLength = pdu.size();
  for (std::size_t i = 0; i < pdu.size(); ++i) f.pdu[i] = pdu[i];
  return f;
}

// Function, address, count (or value), then for 15 and 16 the byte count and `data` bytes.
Bytes pdu(uint8_t function, uint16_t address, uint16_t field, int byteCount = -1,
          std::size_t data = 0) {
  // Both fields go high byte first: pdu(1, 0, 2000) gives 01 00 00 07 D0.
  Bytes p{function, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
          static_cast<uint8_t>(field >> 8), static_cast<uint8_t>(field)};
  // The default of -1 leaves the byte count out, while 0 would be written. It is independent of
  // `data`, so a case can make the two disagree: pdu(16, 0, 2, 4, 3) announces 4 bytes and brings
  // 3.
  if (byteCount >= 0) p.push_back(static_cast<uint8_t>(byteCount));
  for (std::size_t i = 0; i < data; ++i) p.push_back(static_cast<uint8_t>(0xA5 + i));
  return p;
}

constexpr uint8_t ok = 0;

TEST(RequestCheck, each_function_unit_and_limit) {
  // Counts are tried at the limit and one past it: 2000 coils or 125 registers read, 1968 or 123
  // written. Address plus count may reach 65536 but not pass it: 0xFFFE + 2 is carried, 0xFFFF + 2
  // gets 02. The byte count must follow from the count: 9 coils need 2 bytes, so 1 is refused.
  // Unit 0 takes writes but gets 0A for a read, and units from 248 get 0B. With readOnly, writes
  // and diagnostics get 01.
  const struct {
    const char* name;
    uint8_t unit;
    Bytes pdu;
    bool readOnly;
    Carry carry;
    uint8_t exception;
  } cases[] = {
      {"coils_2000", 1, pdu(1, 0, 2000), false, Carry::table, ok},
      {"coils_2001", 1, pdu(1, 0, 2001), false, Carry::refused, 0x03},
      {"inputs_0", 1, pdu(2, 0, 0), false, Carry::refused, 0x03},
      {"holding_125", 247, pdu(3, 0, 125), false, Carry::table, ok},
      {"holding_126", 1, pdu(3, 0, 126), false, Carry::refused, 0x03},
      {"input_registers_past_65535", 1, pdu(4, 0xFFFF, 2), false, Carry::refused, 0x02},
      {"input_registers_to_65535", 1, pdu(4, 0xFFFE, 2), false, Carry::table, ok},
      {"read_with_a_byte_more", 1,
       [] {
         Bytes p = pdu(3, 0, 1);
         // A sixth byte makes the read too long: the size must match exactly, not just suffice.
         p.push_back(0);
         return p;
       }(),
       false, Carry::refused, 0x03},
      {"read_cut_short", 1, Bytes{3, 0, 0, 0}, false, Carry::refused, 0x03},
      {"coil_on", 1, pdu(5, 9, 0xFF00), false, Carry::table, ok},
      {"coil_1234", 1, pdu(5, 9, 0x1234), false, Carry::refused, 0x03},
      {"register", 1, pdu(6, 9, 0x1234), false, Carry::table, ok},
      {"coils_1968", 1, pdu(15, 0, 1968, 246, 246), false, Carry::table, ok},
      {"coils_1969", 1, pdu(15, 0, 1969, 247, 247), false, Carry::refused, 0x03},
      {"coils_byte_count_wrong", 1, pdu(15, 0, 9, 1, 1), false, Carry::refused, 0x03},
      {"registers_123", 1, pdu(16, 0, 123, 246, 246), false, Carry::table, ok},
      {"registers_124", 1, pdu(16, 0, 124, 248, 246), false, Carry::refused, 0x03},
      {"registers_data_short", 1, pdu(16, 0, 2, 4, 3), false, Carry::refused, 0x03},
      {"diagnostics", 1, Bytes{8, 0, 0, 0x12, 0x34}, false, Carry::raw, ok},
      {"report_slave_id", 1, Bytes{17}, false, Carry::raw, ok},
      {"function_0", 1, Bytes{0}, false, Carry::refused, 0x01},
      {"function_0x83", 1, Bytes{0x83, 0}, false, Carry::refused, 0x01},
      {"broadcast_write", 0, pdu(6, 1, 2), false, Carry::table, ok},
      {"broadcast_other", 0, Bytes{8, 0, 1, 0, 0}, false, Carry::raw, ok},
      {"broadcast_read", 0, pdu(3, 0, 1), false, Carry::refused, 0x0A},
      {"unit_248", 248, pdu(3, 0, 1), false, Carry::refused, 0x0B},
      {"unit_255", 255, pdu(6, 0, 1), false, Carry::refused, 0x0B},
      {"read_only_read", 1, pdu(4, 0, 1), true, Carry::table, ok},
      {"read_only_coil", 1, pdu(5, 0, 0), true, Carry::refused, 0x01},
      {"read_only_register", 1, pdu(6, 0, 0), true, Carry::refused, 0x01},
      {"read_only_coils", 1, pdu(15, 0, 1, 1, 1), true, Carry::refused, 0x01},
      {"read_only_registers", 1, pdu(16, 0, 1, 2, 2), true, Carry::refused, 0x01},
      {"read_only_diagnostics", 1, Bytes{8, 0, 0, 0, 0}, true, Carry::refused, 0x01},
      {"read_only_broadcast", 0, pdu(6, 0, 0), true, Carry::refused, 0x01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new result for each case, so nothing from the one before can satisfy the checks.
    CheckedRequest checked;
    gateway::checkRequest(frameOf(c.unit, c.pdu), c.readOnly, checked);
    EXPECT_EQ(checked.carry, c.carry);
    EXPECT_EQ(checked.exception, c.exception);
    // The function is filled in for refused requests too. This needs at least one byte in each
    // case's PDU.
    EXPECT_EQ(checked.function, c.pdu[0]);
  }
}

TEST(RequestCheck, decodes_points_as_modcommand_takes_them) {
  CheckedRequest checked;
  // Ten coils in two bytes, lowest bit first: 0b10000101 gives 1 0 1 0 0 0 0 1 for coils 0 to 7,
  // and 0b10 gives 0 1 for coils 8 and 9.
  gateway::checkRequest(frameOf(3, {15, 0x01, 0x00, 0x00, 0x0A, 0x02, 0b10000101, 0b10}), false,
                        checked);
  ASSERT_EQ(checked.carry, Carry::table);
  EXPECT_EQ(checked.address, 0x0100);
  EXPECT_EQ(checked.count, 10);
  const uint16_t coils[] = {1, 0, 1, 0, 0, 0, 0, 1, 0, 1};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(checked.values[i], coils[i]) << "coil " << i;

  // The same result object is used again, so each call has to overwrite what the last one left.
  // Registers come high byte first: 12 34 is 0x1234.
  gateway::checkRequest(frameOf(3, {16, 0, 5, 0, 2, 4, 0x12, 0x34, 0xAB, 0xCD}), false, checked);
  EXPECT_EQ(checked.count, 2);
  EXPECT_EQ(checked.values[0], 0x1234);
  EXPECT_EQ(checked.values[1], 0xABCD);

  // The coil's wire value 0xFF00 is decoded to 1.
  gateway::checkRequest(frameOf(3, pdu(5, 7, 0xFF00)), false, checked);
  EXPECT_EQ(checked.values[0], 1);
  // A raw request has no count of points, so `count` holds the bytes after the function: 5 - 1 =
  // 4.
  gateway::checkRequest(frameOf(3, pdu(8, 0, 0)), false, checked);
  EXPECT_EQ(checked.carry, Carry::raw);
  EXPECT_EQ(checked.count, 4) << "the data bytes after the function code";
}

}  // namespace
