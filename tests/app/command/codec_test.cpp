#include "app/command/codec.h"

#include <gtest/gtest.h>

#include <cstring>

namespace command {
namespace {

struct OrderCase {
  WordOrder order;
  uint16_t first;
  uint16_t second;
};

// 0x11223344 (A=11 B=22 C=33 D=44) as each order puts it on the wire.
constexpr OrderCase orderCases[] = {
    {WordOrder::abcd, 0x1122, 0x3344},
    {WordOrder::cdab, 0x3344, 0x1122},
    {WordOrder::badc, 0x2211, 0x4433},
    {WordOrder::dcba, 0x4433, 0x2211},
};

TEST(Codec, each_order_places_the_bytes_as_device_manuals_name_them) {
  for (const OrderCase& c : orderCases) {
    SCOPED_TRACE(static_cast<int>(c.order));
    const std::array<uint16_t, 2> words = splitWords(0x11223344, c.order);
    EXPECT_EQ(words[0], c.first);
    EXPECT_EQ(words[1], c.second);
    EXPECT_EQ(joinWords(c.first, c.second, c.order), 0x11223344u);
  }
}

struct TypeCase {
  ValueType type;
  WordOrder order;
  std::vector<uint16_t> registers;
  const char* text;
};

// Known register contents and what each type and order makes of them. 1.5f is 0x3FC00000,
// -2 is 0xFFFFFFFE, 3000000000 is 0xB2D05E00.
const TypeCase typeCases[] = {
    {ValueType::uint16, WordOrder::abcd, {0xFFFF}, "65535"},
    {ValueType::int16, WordOrder::abcd, {0xFFFF}, "-1"},
    {ValueType::int16, WordOrder::abcd, {0x8000}, "-32768"},
    {ValueType::hex, WordOrder::abcd, {0x04D2}, "0x04D2"},
    {ValueType::bits, WordOrder::abcd, {0x8001}, "1000000000000001"},
    {ValueType::uint32, WordOrder::abcd, {0xB2D0, 0x5E00}, "3000000000"},
    {ValueType::uint32, WordOrder::cdab, {0x5E00, 0xB2D0}, "3000000000"},
    {ValueType::uint32, WordOrder::badc, {0xD0B2, 0x005E}, "3000000000"},
    {ValueType::uint32, WordOrder::dcba, {0x005E, 0xD0B2}, "3000000000"},
    {ValueType::int32, WordOrder::abcd, {0xFFFF, 0xFFFE}, "-2"},
    {ValueType::int32, WordOrder::cdab, {0xFFFE, 0xFFFF}, "-2"},
    {ValueType::int32, WordOrder::badc, {0xFFFF, 0xFEFF}, "-2"},
    {ValueType::int32, WordOrder::dcba, {0xFEFF, 0xFFFF}, "-2"},
    {ValueType::float32, WordOrder::abcd, {0x3FC0, 0x0000}, "1.5"},
    {ValueType::float32, WordOrder::cdab, {0x0000, 0x3FC0}, "1.5"},
    {ValueType::float32, WordOrder::badc, {0xC03F, 0x0000}, "1.5"},
    {ValueType::float32, WordOrder::dcba, {0x0000, 0xC03F}, "1.5"},
    {ValueType::float32, WordOrder::abcd, {0xC2F6, 0xE979}, "-123.456001"},
    {ValueType::string, WordOrder::abcd, {0x4142, 0x4300}, "ABC"},
    {ValueType::string, WordOrder::badc, {0x4241, 0x0043}, "ABC"},
    {ValueType::string, WordOrder::abcd, {0x4142, 0x4344}, "ABCD"},
};

TEST(Codec, every_type_and_order_reads_known_registers_and_writes_them_back) {
  for (const TypeCase& c : typeCases) {
    SCOPED_TRACE(std::string(valueTypeName(c.type)) + " " + c.text);
    EXPECT_EQ(formatValue(c.type, c.order, c.registers), c.text);
    std::vector<uint16_t> written;
    ASSERT_TRUE(parseValue(c.type, c.order, c.text, written));
    EXPECT_EQ(written, c.registers);
  }
}

TEST(Codec, float_specials_are_shown_and_are_no_json_numbers) {
  EXPECT_EQ(formatValue(ValueType::float32, WordOrder::abcd, std::vector<uint16_t>{0x7FC0, 0}),
            "nan");
  EXPECT_EQ(formatValue(ValueType::float32, WordOrder::abcd, std::vector<uint16_t>{0xFF80, 0}),
            "-inf");
  EXPECT_FALSE(isJsonNumber(ValueType::float32, "nan"));
  EXPECT_TRUE(isJsonNumber(ValueType::float32, "1.5"));
  EXPECT_FALSE(isJsonNumber(ValueType::hex, "0x0001"));
}

struct ParseCase {
  ValueType type;
  const char* text;
  bool accepted;
};

// The edges of each type's range and one past them.
constexpr ParseCase parseCases[] = {
    {ValueType::uint16, "65535", true},
    {ValueType::uint16, "65536", false},
    {ValueType::uint16, "-1", false},
    {ValueType::uint16, "0x10", true},
    {ValueType::uint16, "010x", false},
    {ValueType::uint16, "", false},
    {ValueType::int16, "-32768", true},
    {ValueType::int16, "-32769", false},
    {ValueType::int16, "32767", true},
    {ValueType::int16, "32768", false},
    {ValueType::hex, "FFFF", true},
    {ValueType::hex, "0x1FFFF", false},
    {ValueType::hex, "g", false},
    {ValueType::bits, "1111111111111111", true},
    {ValueType::bits, "10000000000000000", false},
    {ValueType::bits, "102", false},
    {ValueType::int32, "-2147483648", true},
    {ValueType::int32, "2147483648", false},
    {ValueType::uint32, "4294967295", true},
    {ValueType::uint32, "4294967296", false},
    {ValueType::float32, "1e3", true},
    {ValueType::float32, "1.5x", false},
    {ValueType::float32, "3.4e38", true},
    {ValueType::float32, "1e39", false},
    {ValueType::float32, "-1e39", false},
    {ValueType::float32, "1e-40", true},  // a denormal
    {ValueType::float32, "1e-46", false},
    {ValueType::float32, "0", true},
    {ValueType::float32, "-inf", true},
    {ValueType::float32, "nan", true},
    {ValueType::string, "", false},
};

TEST(Codec, written_values_are_refused_past_their_range) {
  for (const ParseCase& c : parseCases) {
    SCOPED_TRACE(std::string(valueTypeName(c.type)) + " '" + c.text + "'");
    std::vector<uint16_t> out;
    EXPECT_EQ(parseValue(c.type, WordOrder::abcd, c.text, out), c.accepted);
  }
}

TEST(Codec, a_string_of_odd_length_is_padded_with_a_nul) {
  std::vector<uint16_t> out;
  ASSERT_TRUE(parseValue(ValueType::string, WordOrder::abcd, "abc", out));
  EXPECT_EQ(out, (std::vector<uint16_t>{0x6162, 0x6300}));
}

}  // namespace
}  // namespace command
