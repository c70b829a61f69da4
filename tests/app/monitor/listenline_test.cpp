// COM1 opened to listen, on a synchronous emulated PC with an in-memory wire: the UART at the
// line's speed and format, DTR and RTS off (the modem control register never holds more than
// OUT2), nothing ever sent, and what the wire brings in the driver's receive ring.
#include "app/monitor/listenline.h"

#include <gtest/gtest.h>

#include <string>

#include "modbus/modnet.h"
#include "platform/platform.h"
#include "platform/testing/memline.h"
#include "platform/testing/syncrunner.h"

namespace monitor {
namespace {

using platform::IoAccess;
using platform::IoDir;
using platform::LineParams;
using platform::Parity;
using shell::LineFormat;

constexpr uint16_t com1Mcr = 0x3FC;
constexpr uint8_t mcrOut2 = 0x08;

class ListenLine : public ::testing::Test {
 protected:
  ListenLine() {
    platform::installRunner(&machine);
    machine.setRecorder([this](const IoAccess& a) {
      if (a.dir == IoDir::out && a.port == com1Mcr) mcrWrites.push_back(a.value);
    });
  }
  ~ListenLine() override {
    com.Disable();
    machine.setRecorder(nullptr);
    platform::installRunner(nullptr);
  }

  platform::MemLine& wire() { return machine.memLine(0); }

  platform::SyncRunner machine;
  std::vector<uint8_t> mcrWrites;
};

TEST_F(ListenLine, uart_takes_the_lines_speed_and_format) {
  struct Case {
    int32_t baud;
    LineFormat format;
    LineParams params;
  };
  const Case cases[] = {
      {9600, LineFormat::f7n2, {9600, 7, Parity::none, 2}},
      {115200, LineFormat::f7e1, {115200, 7, Parity::even, 1}},
      {57600, LineFormat::f7o1, {57600, 7, Parity::odd, 1}},
      {1200, LineFormat::f8n1, {1200, 8, Parity::none, 1}},
      {19200, LineFormat::f8e1, {19200, 8, Parity::even, 1}},
      {38400, LineFormat::f8o1, {38400, 8, Parity::odd, 1}},
      {4800, LineFormat::f8n2, {4800, 8, Parity::none, 2}},
      {2400, LineFormat::f7n2, {2400, 7, Parity::none, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baud);
    shell::LineOptions line;
    line.baud = c.baud;
    line.format = c.format;
    openListening(line);
    machine.settle();
    EXPECT_EQ(wire().params(), c.params);
  }
}

TEST_F(ListenLine, listens_with_dtr_and_rts_off_and_sends_nothing) {
  openListening({});
  const std::string traffic = ":010300000001FB\r\n:01030204D224\r\n";
  wire().inject(traffic);
  machine.settle();
  std::string received;
  for (int16_t c; (c = com.Recv()) >= 0;) received += static_cast<char>(c);
  EXPECT_EQ(received, traffic);
  EXPECT_FALSE(wire().dtr());
  EXPECT_FALSE(wire().rts());
  EXPECT_EQ(wire().sent(), "");
  ASSERT_FALSE(mcrWrites.empty());
  for (const uint8_t mcr : mcrWrites) EXPECT_EQ(mcr & ~mcrOut2, 0) << int(mcr);
}

}  // namespace
}  // namespace monitor
