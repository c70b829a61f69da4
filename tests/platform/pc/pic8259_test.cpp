#include "platform/pc/pic8259.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform {
namespace {

constexpr uint8_t kCommand = 0;
constexpr uint8_t kData = 1;
constexpr uint8_t kNonSpecificEoi = 0x20;

class PicTest : public ::testing::Test {
 protected:
  void unmaskAll() { pic_.write(kData, 0x00); }
  void pulse(int irq) {
    pic_.setLine(irq, true);
    pic_.setLine(irq, false);
  }
  Pic8259 pic_;
};
// Suite names start with "models" so that the suite runs as ctest -R models.
using models_pic = PicTest;

TEST_F(models_pic, starts_as_the_bios_leaves_it) {
  EXPECT_EQ(pic_.read(kData), 0xB8);
  EXPECT_EQ(pic_.vectorBase(), 8);
  EXPECT_EQ(pic_.pending(), -1);
  EXPECT_EQ(pic_.acknowledge(), -1);
  pic_.setLine(0, true);
  EXPECT_EQ(pic_.acknowledge(), 8);  // IRQ0, the timer tick, is unmasked
}

TEST_F(models_pic, a_level_held_high_requests_once_until_it_falls_and_rises) {
  unmaskAll();
  pic_.setLine(4, true);
  EXPECT_EQ(pic_.acknowledge(), 0x0C);
  pic_.write(kCommand, kNonSpecificEoi);
  pic_.setLine(4, true);  // still high: no new edge
  EXPECT_EQ(pic_.pending(), -1);
  EXPECT_EQ(pic_.irr(), 0x00);
  pic_.setLine(4, false);
  pic_.setLine(4, true);
  EXPECT_EQ(pic_.pending(), 4);
}

TEST_F(models_pic, request_stays_latched_after_the_line_falls) {
  unmaskAll();
  pulse(3);
  EXPECT_EQ(pic_.acknowledge(), 0x0B);
}

TEST_F(models_pic, mask_blocks_delivery_but_the_request_latches) {
  pulse(4);  // IRQ4 is masked in the BIOS mask
  EXPECT_EQ(pic_.pending(), -1);
  EXPECT_EQ(pic_.irr(), 0x10);
  pic_.write(kData, pic_.read(kData) & 0xEF);
  EXPECT_EQ(pic_.read(kData), 0xA8);
  EXPECT_EQ(pic_.pending(), 4);
}

TEST_F(models_pic, simultaneous_requests_go_lowest_number_first) {
  unmaskAll();
  pulse(6);
  pulse(4);
  pulse(3);
  EXPECT_EQ(pic_.acknowledge(), 8 + 3);
  EXPECT_EQ(pic_.irr(), 0x50);
}

// Fully nested: a request waits while one of equal or higher priority is in service and
// preempts one of lower priority.
TEST_F(models_pic, lower_priority_waits_and_higher_priority_preempts) {
  unmaskAll();
  pulse(4);
  ASSERT_EQ(pic_.acknowledge(), 0x0C);
  pulse(6);
  EXPECT_EQ(pic_.pending(), -1);
  pulse(4);  // the same line again waits for its own EOI
  EXPECT_EQ(pic_.pending(), -1);
  pulse(3);
  EXPECT_EQ(pic_.pending(), 3);
  ASSERT_EQ(pic_.acknowledge(), 0x0B);
  EXPECT_EQ(pic_.isr(), 0x18);

  struct Step {
    const char* after;
    uint8_t isr;
    int next;  // the pending IRQ after the EOI, which is then acknowledged
  };
  const std::vector<Step> kSteps = {
      {"EOI for IRQ3: IRQ4 still in service", 0x10, -1},
      {"EOI for IRQ4: the waiting IRQ4 goes first", 0x00, 4},
      {"EOI for the second IRQ4: then IRQ6", 0x00, 6},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.after);
    pic_.write(kCommand, kNonSpecificEoi);
    EXPECT_EQ(pic_.isr(), s.isr);
    EXPECT_EQ(pic_.pending(), s.next);
    if (s.next >= 0) {
      EXPECT_EQ(pic_.acknowledge(), 8 + s.next);
    }
  }
}

TEST_F(models_pic, non_specific_eoi_clears_the_highest_in_service_and_specific_eoi_its_own) {
  unmaskAll();
  pulse(5);
  pic_.acknowledge();
  pulse(4);
  pic_.acknowledge();
  pulse(1);
  pic_.acknowledge();
  ASSERT_EQ(pic_.isr(), 0x32);
  pic_.write(kCommand, 0x64);  // specific EOI for IRQ4
  EXPECT_EQ(pic_.isr(), 0x22);
  pic_.write(kCommand, kNonSpecificEoi);
  EXPECT_EQ(pic_.isr(), 0x20);
  pic_.write(kCommand, kNonSpecificEoi);
  EXPECT_EQ(pic_.isr(), 0x00);
  pic_.write(kCommand, kNonSpecificEoi);  // nothing in service: harmless
  EXPECT_EQ(pic_.isr(), 0x00);
}

TEST_F(models_pic, ocw3_selects_irr_or_isr_for_command_port_reads) {
  unmaskAll();
  pulse(4);
  pic_.acknowledge();
  pulse(3);
  struct Step {
    uint8_t ocw3;
    uint8_t read;
  };
  const Step kSteps[] = {
      {0x0B, 0x10},  // ISR
      {0x08, 0x10},  // no read command: stays ISR
      {0x0A, 0x08},  // IRR
  };
  EXPECT_EQ(pic_.read(kCommand), 0x08);  // IRR by default
  for (const Step& s : kSteps) {
    SCOPED_TRACE(testing::Message() << "ocw3 0x" << std::hex << int(s.ocw3));
    pic_.write(kCommand, s.ocw3);
    EXPECT_EQ(pic_.read(kCommand), s.read);
  }
  EXPECT_EQ(pic_.read(kData), 0x00);  // the data port still reads the mask
}

TEST_F(models_pic, initialisation_words_set_the_vector_base_and_then_the_data_port_is_the_mask) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;  // written to the data port after ICW1
    uint8_t icw1;
    uint8_t vectorBase;
  };
  const Case kCases[] = {
      {"single, with ICW4", {0x70, 0x01, 0x5A}, 0x13, 0x70},
      {"single, no ICW4", {0x08, 0x5A}, 0x12, 0x08},
      {"cascade, with ICW3 and ICW4", {0x20, 0x04, 0x01, 0x5A}, 0x11, 0x20},
      {"ICW2 low bits ignored", {0x0F, 0x01, 0x5A}, 0x13, 0x08},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Pic8259 pic;
    pic.write(kData, 0x00);
    pic.setLine(2, true);
    pic.acknowledge();
    pic.setLine(5, true);
    pic.write(kCommand, c.icw1);
    EXPECT_EQ(pic.isr(), 0x00);
    EXPECT_EQ(pic.irr(), 0x00);
    for (uint8_t byte : c.data) pic.write(kData, byte);
    EXPECT_EQ(pic.vectorBase(), c.vectorBase);
    EXPECT_EQ(pic.imr(), 0x5A);
    pic.write(kData, 0x00);
    pic.setLine(5, true);  // held high through the reset: no new edge
    EXPECT_EQ(pic.pending(), -1);
    pic.setLine(5, false);
    pic.setLine(5, true);
    EXPECT_EQ(pic.acknowledge(), c.vectorBase + 5);
  }
}

TEST_F(models_pic, auto_eoi_leaves_nothing_in_service) {
  pic_.write(kCommand, 0x13);
  pic_.write(kData, 0x08);
  pic_.write(kData, 0x03);  // 8086 mode, automatic EOI
  pic_.write(kData, 0x00);
  pulse(4);
  EXPECT_EQ(pic_.acknowledge(), 0x0C);
  EXPECT_EQ(pic_.isr(), 0x00);
  pulse(6);
  EXPECT_EQ(pic_.pending(), 6);
}

}  // namespace
}  // namespace platform
