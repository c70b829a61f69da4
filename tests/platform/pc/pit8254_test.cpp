#include "platform/pc/pit8254.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform {
namespace {

constexpr uint8_t kChannel0 = 0;
constexpr uint8_t kChannel2 = 2;
constexpr uint8_t kControl = 3;

// Suite names start with "models" so that the suite runs as ctest -R models.
TEST(models_pit, starts_with_channel_0_in_mode_3_at_65536) {
  Pit8254 pit;
  EXPECT_EQ(pit.mode(0), 3);
  EXPECT_EQ(pit.divisor0(), 65536u);
  EXPECT_TRUE(pit.takeReprogrammed());  // the machine starts pacing from the BIOS count
  EXPECT_FALSE(pit.takeReprogrammed());
}

TEST(models_pit, control_word_and_count_bytes_give_the_divisor) {
  struct Case {
    uint8_t control;
    std::vector<uint8_t> bytes;
    uint32_t divisor;
    uint8_t mode;
  };
  const Case kCases[] = {
      {0x36, {0x00, 0x40}, 16384, 3}, {0x36, {0x00, 0x00}, 65536, 3},
      {0x36, {0xA7, 0x04}, 1191, 3},  {0x36, {0x00, 0x80}, 32768, 3},
      {0x34, {0x99, 0x19}, 6553, 2},  {0x3C, {0x01, 0x00}, 1, 2},  // mode 6 is mode 2
      {0x16, {0x20}, 32, 3},                                       // LSB only
      {0x26, {0x12}, 0x1200, 3},                                   // MSB only
      {0x37, {0x00, 0x00}, 10000, 3},                              // BCD: 0 is 10,000
      {0x37, {0x91, 0x11}, 1191, 3},                               // BCD digits
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "control 0x" << std::hex << int(c.control));
    Pit8254 pit;
    pit.takeReprogrammed();
    pit.write(kControl, c.control);
    for (uint8_t b : c.bytes) pit.write(kChannel0, b);
    EXPECT_EQ(pit.divisor0(), c.divisor);
    EXPECT_EQ(pit.mode(0), c.mode);
    EXPECT_TRUE(pit.takeReprogrammed());
  }
}

TEST(models_pit, reprogrammed_only_once_channel_0_has_a_complete_count) {
  Pit8254 pit;
  pit.takeReprogrammed();
  pit.write(kControl, 0x36);
  EXPECT_FALSE(pit.takeReprogrammed());  // a control word alone
  pit.write(kChannel0, 0x00);
  EXPECT_FALSE(pit.takeReprogrammed());  // half a count
  EXPECT_EQ(pit.divisor0(), 65536u);
  pit.write(kChannel0, 0x40);
  EXPECT_TRUE(pit.takeReprogrammed());
  EXPECT_FALSE(pit.takeReprogrammed());

  pit.write(kControl, 0xB6);  // channel 2
  pit.write(kChannel2, 0x33);
  pit.write(kChannel2, 0x05);
  EXPECT_FALSE(pit.takeReprogrammed());
  EXPECT_EQ(pit.divisor0(), 16384u);

  pit.write(kChannel0, 0xA7);  // a new count without a new control word
  pit.write(kChannel0, 0x04);
  EXPECT_TRUE(pit.takeReprogrammed());
  EXPECT_EQ(pit.divisor0(), 1191u);
}

TEST(models_pit, data_port_reads_the_reload_value_in_the_programmed_access) {
  Pit8254 pit;
  pit.write(kControl, 0x36);
  pit.write(kChannel0, 0x34);
  pit.write(kChannel0, 0x12);
  EXPECT_EQ(pit.read(kChannel0), 0x34);
  EXPECT_EQ(pit.read(kChannel0), 0x12);
  EXPECT_EQ(pit.read(kChannel0), 0x34);

  pit.write(kControl, 0x26);  // MSB only
  EXPECT_EQ(pit.read(kChannel0), 0x12);
  EXPECT_EQ(pit.read(kChannel0), 0x12);
}

TEST(models_pit, latched_count_is_read_until_both_bytes_are_taken) {
  Pit8254 pit;
  pit.write(kControl, 0x36);
  pit.write(kChannel0, 0x34);
  pit.write(kChannel0, 0x12);
  pit.write(kControl, 0x00);  // latch channel 0
  EXPECT_EQ(pit.mode(0), 3);  // the latch command leaves the mode alone
  pit.write(kChannel0, 0x78);
  pit.write(kChannel0, 0x56);
  pit.write(kControl, 0x00);  // a second latch before the read is ignored
  EXPECT_EQ(pit.read(kChannel0), 0x34);
  EXPECT_EQ(pit.read(kChannel0), 0x12);
  EXPECT_EQ(pit.read(kChannel0), 0x78);  // latch released: the new count
  EXPECT_EQ(pit.read(kChannel0), 0x56);
}

TEST(models_pit, read_back_latches_status_then_count) {
  Pit8254 pit;
  pit.write(kControl, 0x34);
  pit.write(kChannel0, 0xA7);
  pit.write(kChannel0, 0x04);
  pit.write(kControl, 0xC2);   // read-back: count and status of channel 0
  pit.write(kChannel0, 0x00);  // a new count after the latch
  pit.write(kChannel0, 0x00);
  EXPECT_EQ(pit.read(kChannel0), 0x34);  // status: LSB then MSB, mode 2, binary
  EXPECT_EQ(pit.read(kChannel0), 0xA7);
  EXPECT_EQ(pit.read(kChannel0), 0x04);
  EXPECT_EQ(pit.read(kChannel0), 0x00);
}

}  // namespace
}  // namespace platform
