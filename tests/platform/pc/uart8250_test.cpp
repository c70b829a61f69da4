#include "platform/pc/uart8250.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace {

// A wire that records what the UART asks of it, can be told to be busy, and hands out the
// characters queued in `incoming`.
class FakeLine : public Wire {
 public:
  void activate() override { ++activations; }
  void setParams(const LineParams& p) override { params.push_back(p); }
  bool send(uint8_t byte) override {
    sent.push_back(static_cast<char>(byte));
    return !busy;
  }
  bool txBusy() const override { return busy; }
  void setModem(bool dtr, bool rts) override { modem.emplace_back(dtr, rts); }
  ModemInputs modemInputs() const override { return inputs; }
  int receive() override {
    if (incoming.empty()) return -1;
    const auto c = static_cast<uint8_t>(incoming.front());
    incoming.erase(0, 1);
    return c;
  }

  std::string incoming;

  int activations = 0;
  std::vector<LineParams> params;
  std::string sent;
  std::vector<std::pair<bool, bool>> modem;
  ModemInputs inputs{};
  bool busy = false;
};

using R = Uart8250::Reg;

constexpr uint8_t kOverrun = 0x02;
constexpr uint8_t kDataReady = 0x01;
constexpr uint8_t kThreTemt = 0x60;

class UartTest : public ::testing::Test {
 protected:
  // The line idle with every modem input off, so deltas are easy to read.
  UartTest() : line_(quietLine()), uart_(line_) {}
  static FakeLine quietLine() {
    FakeLine l;
    l.inputs = ModemInputs{false, false, false, false};
    return l;
  }
  void program(uint8_t lcr, uint16_t divisor) {
    uart_.write(R::LCR, 0x80);
    uart_.write(R::RBR_THR_DLL, static_cast<uint8_t>(divisor & 0xFF));
    uart_.write(R::IER_DLM, static_cast<uint8_t>(divisor >> 8));
    uart_.write(R::LCR, lcr);
  }
  FakeLine line_;
  Uart8250 uart_;
};
// Suite names start with "models" so that the suite runs as ctest -R models.
using models_uart = UartTest;

TEST_F(models_uart, reset_state_reads_as_after_power_on) {
  FakeLine wire;
  wire.inputs = ModemInputs{true, true, false, false};
  Uart8250 uart(wire);
  EXPECT_EQ(uart.read(R::IER_DLM), 0x00);
  EXPECT_EQ(uart.read(R::IIR), 0x01);
  EXPECT_EQ(uart.read(R::LCR), 0x00);
  EXPECT_EQ(uart.read(R::MCR), 0x00);
  EXPECT_EQ(uart.read(R::LSR), 0x60);
  EXPECT_EQ(uart.read(R::MSR), 0x30);  // CTS and DSR from the wire, no deltas
  EXPECT_FALSE(uart.interruptLine());
  EXPECT_TRUE(uart.receiverFree());
}

TEST_F(models_uart, scratch_register_holds_its_value) {
  uart_.write(R::SCR, 0xA5);
  EXPECT_EQ(uart_.read(R::SCR), 0xA5);
}

TEST_F(models_uart, each_cause_shows_in_iir_only_with_its_enable_bit) {
  struct Case {
    const char* name;
    std::function<void(Uart8250&, FakeLine&)> raise;
    uint8_t ierBit;
    uint8_t iir;
  };
  const Case kCases[] = {
      {"line status (overrun)",
       [](Uart8250& u, FakeLine&) {
         u.receive('a');
         u.receive('b');
         u.read(R::RBR_THR_DLL);  // DR gone, OE stays
       },
       0x04, 0x06},
      {"received data", [](Uart8250& u, FakeLine&) { u.receive('a'); }, 0x01, 0x04},
      {"THR empty", [](Uart8250& u, FakeLine&) { u.write(R::RBR_THR_DLL, 'x'); }, 0x02, 0x02},
      {"modem status",
       [](Uart8250& u, FakeLine&) {
         u.setModemInputs(ModemInputs{true, false, false, false});
       },
       0x08, 0x00},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeLine line = quietLine();
    Uart8250 uart(line);
    c.raise(uart, line);
    EXPECT_EQ(uart.iir(), 0x01);  // pending, but not enabled
    uart.write(R::IER_DLM, c.ierBit);
    EXPECT_EQ(uart.iir(), c.iir);
  }
}

// All four causes pending at once: IIR names them in priority order, and each is cleared only
// by its own action.
TEST_F(models_uart, iir_priority_order_and_what_clears_each_cause) {
  uart_.write(R::LCR, 0x03);
  uart_.write(R::IER_DLM, 0x0F);
  uart_.receive('a');
  uart_.receive('b');                // overrun: line status and received data
  uart_.write(R::RBR_THR_DLL, 'x');  // THRE interrupt pending again once the line took it
  uart_.setModemInputs(ModemInputs{false, false, false, true});  // DDCD

  struct Step {
    const char* action;
    uint8_t reg;
    uint8_t expectRead;  // what the read returns
    uint8_t iirAfter;
  };
  const Step kSteps[] = {
      {"IIR read shows line status, clears nothing", R::IIR, 0x06, 0x06},
      {"LSR read clears the overrun", R::LSR, kThreTemt | kOverrun | kDataReady, 0x04},
      {"IIR read while data waits leaves THRE pending", R::IIR, 0x04, 0x04},
      {"RBR read clears data ready", R::RBR_THR_DLL, 'b', 0x02},
      {"IIR read showing THRE clears it", R::IIR, 0x02, 0x00},
      {"MSR read clears the delta", R::MSR, 0x88, 0x01},
      {"nothing left", R::IIR, 0x01, 0x01},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.action);
    EXPECT_EQ(uart_.read(s.reg), s.expectRead);
    EXPECT_EQ(uart_.iir(), s.iirAfter);
  }
}

TEST_F(models_uart, thr_write_sends_the_byte_and_raises_thre_at_once_when_the_line_takes_it) {
  uart_.write(R::IER_DLM, 0x02);
  uart_.read(R::IIR);  // the interrupt from enabling it on an empty THR
  ASSERT_EQ(uart_.iir(), 0x01);
  uart_.write(R::RBR_THR_DLL, 'Q');
  EXPECT_EQ(line_.sent, "Q");
  EXPECT_EQ(uart_.lsr(), kThreTemt);
  EXPECT_EQ(uart_.read(R::IIR), 0x02);
  EXPECT_EQ(uart_.read(R::IIR), 0x01);
}

// The driver starts a transmission by writing THR with the THRE interrupt off, then switching
// it on; the interrupt must follow.
TEST_F(models_uart, enabling_thre_interrupt_on_an_empty_thr_raises_it) {
  uart_.write(R::IER_DLM, 0x0D);
  EXPECT_EQ(uart_.iir(), 0x01);
  uart_.write(R::IER_DLM, 0x0F);
  EXPECT_EQ(uart_.read(R::IIR), 0x02);
  EXPECT_EQ(uart_.iir(), 0x01);
  uart_.write(R::IER_DLM, 0x0F);  // bit 1 already on: no new interrupt
  EXPECT_EQ(uart_.iir(), 0x01);
  uart_.write(R::IER_DLM, 0x0D);
  uart_.write(R::IER_DLM, 0x0F);  // switched on again
  EXPECT_EQ(uart_.iir(), 0x02);
}

TEST_F(models_uart, busy_line_keeps_thre_clear_until_transmitter_done) {
  uart_.write(R::IER_DLM, 0x0D);
  line_.busy = true;
  uart_.write(R::RBR_THR_DLL, 'A');
  EXPECT_EQ(line_.sent, "A");
  EXPECT_EQ(uart_.lsr() & kThreTemt, 0);
  uart_.write(R::IER_DLM, 0x0F);  // enabling with THR full raises nothing
  EXPECT_EQ(uart_.iir(), 0x01);

  uart_.transmitterDone();
  EXPECT_EQ(uart_.lsr(), kThreTemt);
  EXPECT_EQ(uart_.read(R::IIR), 0x02);
  uart_.transmitterDone();  // nothing was held: no second interrupt
  EXPECT_EQ(uart_.iir(), 0x01);
}

TEST_F(models_uart, dlab_maps_offsets_0_and_1_to_the_divisor_latch) {
  uart_.write(R::LCR, 0x03);
  uart_.receive('r');
  uart_.write(R::LCR, 0x83);
  EXPECT_EQ(line_.activations, 1);
  uart_.write(R::RBR_THR_DLL, 0x34);
  uart_.write(R::IER_DLM, 0x12);
  EXPECT_EQ(uart_.divisor(), 0x1234);
  EXPECT_EQ(uart_.read(R::RBR_THR_DLL), 0x34);
  EXPECT_EQ(uart_.read(R::IER_DLM), 0x12);
  EXPECT_EQ(line_.sent, "");  // no THR write
  EXPECT_EQ(uart_.ier(), 0x00);
  EXPECT_FALSE(uart_.receiverFree());  // RBR not read

  uart_.write(R::LCR, 0x03);
  uart_.write(R::IER_DLM, 0x05);
  EXPECT_EQ(uart_.ier(), 0x05);
  EXPECT_EQ(uart_.divisor(), 0x1234);
  EXPECT_EQ(uart_.read(R::RBR_THR_DLL), 'r');
}

TEST_F(models_uart, init_sequence_applies_the_final_format_once) {
  program(0x06, 12);  // LCR 0x80, DLL 12, DLM 0, LCR 0x06
  ASSERT_EQ(line_.params.size(), 1u);
  EXPECT_EQ(line_.params[0], (LineParams{9600, 7, Parity::none, 2}));
  EXPECT_EQ(line_.activations, 1);

  program(0x06, 12);  // programmed again the same way: nothing new for the line
  EXPECT_EQ(line_.params.size(), 1u);
  EXPECT_EQ(line_.activations, 2);
}

TEST_F(models_uart, lcr_and_divisor_decode_to_line_parameters) {
  struct Case {
    uint8_t lcr;
    uint16_t divisor;
    LineParams expect;
  };
  const Case kCases[] = {
      {0x03, 1, {115200, 8, Parity::none, 1}}, {0x1A, 12, {9600, 7, Parity::even, 1}},
      {0x0B, 96, {1200, 8, Parity::odd, 1}},   {0x2B, 3, {38400, 8, Parity::mark, 1}},
      {0x3B, 3, {38400, 8, Parity::space, 1}}, {0x00, 6, {19200, 5, Parity::none, 1}},
      {0x05, 6, {19200, 6, Parity::none, 2}},  {0x03, 0, {0, 8, Parity::none, 1}},
      {0x23, 1, {115200, 8, Parity::none, 1}},  // stick without enable: no parity
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "lcr 0x" << std::hex << int(c.lcr) << " divisor " << std::dec << c.divisor);
    FakeLine line;
    Uart8250 uart(line);
    uart.write(R::LCR, 0x80);
    uart.write(R::RBR_THR_DLL, static_cast<uint8_t>(c.divisor & 0xFF));
    uart.write(R::IER_DLM, static_cast<uint8_t>(c.divisor >> 8));
    uart.write(R::LCR, c.lcr);
    ASSERT_EQ(line.params.size(), 1u);
    EXPECT_EQ(line.params[0], c.expect);
  }
}

TEST_F(models_uart, received_characters_are_masked_to_the_word_length) {
  struct Case {
    uint8_t lcr;
    uint8_t in;
    uint8_t out;
  };
  const Case kCases[] = {
      {0x06, 0xC1, 0x41}, {0x03, 0xC1, 0xC1}, {0x02, 0xFF, 0x7F},
      {0x01, 0xFF, 0x3F}, {0x00, 0xFF, 0x1F},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "lcr " << int(c.lcr) << " in " << int(c.in));
    uart_.write(R::LCR, c.lcr);
    uart_.receive(c.in);
    EXPECT_EQ(uart_.read(R::RBR_THR_DLL), c.out);
  }
}

TEST_F(models_uart, character_arriving_while_data_ready_overwrites_rbr_and_sets_overrun) {
  uart_.write(R::LCR, 0x03);
  uart_.write(R::IER_DLM, 0x05);
  uart_.receive('1');
  EXPECT_EQ(uart_.iir(), 0x04);
  uart_.receive('2');
  EXPECT_EQ(uart_.iir(), 0x06);
  EXPECT_EQ(uart_.read(R::LSR), kThreTemt | kOverrun | kDataReady);
  EXPECT_EQ(uart_.read(R::LSR), kThreTemt | kDataReady);  // OE cleared by the read
  EXPECT_EQ(uart_.read(R::RBR_THR_DLL), '2');
  EXPECT_EQ(uart_.read(R::LSR), kThreTemt);
  EXPECT_TRUE(uart_.receiverFree());
}

TEST_F(models_uart, msr_deltas_follow_input_changes_and_clear_on_read) {
  uart_.write(R::IER_DLM, 0x08);
  struct Step {
    const char* change;
    ModemInputs inputs;  // cts, dsr, ri, dcd
    uint8_t msr;         // read after the change
  };
  const Step kSteps[] = {
      {"CTS rises", {true, false, false, false}, 0x11},
      {"DSR rises", {true, true, false, false}, 0x32},
      {"RI rises: no TERI", {true, true, true, false}, 0x70},
      {"RI falls: TERI", {true, true, false, false}, 0x34},
      {"DCD rises", {true, true, false, true}, 0xB8},
      {"CTS and DCD fall", {false, true, false, false}, 0x29},
      {"no change", {false, true, false, false}, 0x20},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.change);
    uart_.setModemInputs(s.inputs);
    EXPECT_EQ(uart_.iir(), (s.msr & 0x0F) ? 0x00 : 0x01);
    EXPECT_EQ(uart_.read(R::MSR), s.msr);
    EXPECT_EQ(uart_.read(R::MSR), s.msr & 0xF0);
    EXPECT_EQ(uart_.iir(), 0x01);
  }
}

TEST_F(models_uart, loopback_maps_mcr_outputs_to_msr_inputs) {
  struct Case {
    uint8_t mcr;
    uint8_t msrStatus;
  };
  const Case kCases[] = {
      {0x11, 0x20},  // DTR -> DSR
      {0x12, 0x10},  // RTS -> CTS
      {0x14, 0x40},  // OUT1 -> RI
      {0x18, 0x80},  // OUT2 -> DCD
      {0x1F, 0xF0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "mcr 0x" << std::hex << int(c.mcr));
    FakeLine line = quietLine();
    Uart8250 uart(line);
    uart.write(R::MCR, c.mcr);
    EXPECT_EQ(uart.read(R::MSR) & 0xF0, c.msrStatus);
    uart.setModemInputs(ModemInputs{true, true, true, true});  // the wire is ignored
    EXPECT_EQ(uart.read(R::MSR), c.msrStatus);
  }
}

TEST_F(models_uart, loopback_returns_thr_to_rbr_and_holds_the_real_outputs_inactive) {
  uart_.write(R::LCR, 0x03);
  uart_.write(R::IER_DLM, 0x01);
  uart_.write(R::MCR, 0x1B);  // loopback with DTR, RTS, OUT2
  ASSERT_FALSE(line_.modem.empty());
  EXPECT_EQ(line_.modem.back(), std::make_pair(false, false));

  uart_.write(R::RBR_THR_DLL, 0xC3);
  EXPECT_EQ(line_.sent, "");
  EXPECT_EQ(uart_.lsr(), kThreTemt | kDataReady);
  EXPECT_TRUE(uart_.interruptLine());
  EXPECT_EQ(uart_.read(R::RBR_THR_DLL), 0xC3);

  uart_.receive('w');  // the wire's receiver input is cut off
  EXPECT_TRUE(uart_.receiverFree());

  uart_.write(R::MCR, 0x0B);  // out of loopback: the real outputs come back
  EXPECT_EQ(line_.modem.back(), std::make_pair(true, true));
  uart_.write(R::RBR_THR_DLL, 'z');
  EXPECT_EQ(line_.sent, "z");
}

TEST_F(models_uart, modem_outputs_reach_the_line_only_when_they_change) {
  for (uint8_t mcr : {0x00, 0x01, 0x03, 0x0B, 0x0F, 0x03, 0x00}) uart_.write(R::MCR, mcr);
  const std::vector<std::pair<bool, bool>> expect{
      {false, false}, {true, false}, {true, true}, {false, false}};
  EXPECT_EQ(line_.modem, expect);
}

TEST_F(models_uart, out2_gates_the_interrupt_line) {
  uart_.write(R::IER_DLM, 0x01);
  uart_.receive('a');
  ASSERT_EQ(uart_.iir(), 0x04);
  EXPECT_FALSE(uart_.interruptLine());
  uart_.write(R::MCR, 0x03);  // DTR and RTS alone do not drive it
  EXPECT_FALSE(uart_.interruptLine());
  uart_.write(R::MCR, 0x08);
  EXPECT_TRUE(uart_.interruptLine());
  uart_.read(R::RBR_THR_DLL);
  EXPECT_FALSE(uart_.interruptLine());
}

// The receiver takes its characters from the wire itself: when RBR is free at a service, and
// again right after each RBR read, up to the limit a handler call is given.
TEST_F(models_uart, the_receiver_refills_itself_from_the_wire) {
  struct Case {
    const char* name;
    std::function<void(Uart8250&)> setUp;
    int reads;            // RBR reads after the first character came in by serviceWire
    std::string got;      // what those reads return
    bool dataReadyAfter;  // LSR DR after the last read
    std::string left;     // still on the wire
  };
  const Case kCases[] = {
      {"each read brings the next one", [](Uart8250&) {}, 3, "abc", false, ""},
      {"the limit leaves the rest on the wire", [](Uart8250& u) { u.limitRefills(1); }, 3, "ab\x62",
       false, "c"},
      {"loopback listens to the transmitter only", [](Uart8250& u) { u.write(R::MCR, 0x10); }, 1,
       "a", false, "bc"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeLine line = quietLine();
    Uart8250 uart(line);
    uart.write(R::LCR, 0x03);
    line.incoming = "abc";
    EXPECT_TRUE(uart.serviceWire());
    c.setUp(uart);
    std::string got;
    for (int i = 0; i < c.reads; ++i) got += static_cast<char>(uart.read(R::RBR_THR_DLL));
    EXPECT_EQ(got, c.got);
    EXPECT_EQ((uart.lsr() & kDataReady) != 0, c.dataReadyAfter);
    EXPECT_EQ(line.incoming, c.left);
  }
}

TEST_F(models_uart, service_catches_up_with_the_wire_and_says_whether_anything_changed) {
  program(0x03, 12);
  EXPECT_FALSE(uart_.serviceWire()) << "nothing waiting, nothing changed";
  line_.busy = true;
  uart_.write(R::RBR_THR_DLL, 'x');
  EXPECT_FALSE(uart_.serviceWire()) << "the wire still holds the character";
  EXPECT_EQ(uart_.lsr() & kThreTemt, 0);
  line_.busy = false;
  EXPECT_TRUE(uart_.serviceWire());
  EXPECT_EQ(uart_.lsr() & kThreTemt, kThreTemt);
  line_.inputs.cts = true;
  EXPECT_TRUE(uart_.serviceWire());
  EXPECT_EQ(uart_.read(R::MSR), 0x11) << "CTS on, and its change bit";
  line_.incoming = "k";
  EXPECT_TRUE(uart_.serviceWire()) << "RBR was free";
  EXPECT_EQ(uart_.read(R::RBR_THR_DLL), 'k');
}

}  // namespace
}  // namespace platform
