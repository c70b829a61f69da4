// The core and MODNET side by side: MODNET frames its requests as the core does (hex and LRC), and
// judges a table of replies as the core's check does; the exception texts are the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mbascii/display.h"
#include "mbascii/frame.h"
#include "mbascii/pdu.h"
#include "modbus/modnet.h"
#include "tests/modnet/scripted_slave.h"

namespace {

using mbascii::Bytes;
using mbascii::LineFault;

constexpr uint8_t unit = 7;

class MbasciiModnet : public scripted::ModNet {
 protected:
  int16_t readOneRegister() {
    request_.clear();
    ModCommand command;
    command.unit = unit;
    command.function = 3;
    command.address = 0x0120;
    command.count = 1;
    command.results = results_;
    command.timeoutMs = 200;
    const int16_t result = modCommand(command);
    drainLine();
    return result;
  }
  uint16_t results_[2] = {};
};

TEST_F(MbasciiModnet, modnet_frames_requests_as_the_core_does) {
  const struct {
    uint8_t unit;
    uint8_t function;
    uint16_t address;
    uint16_t count;
    std::vector<uint16_t> values;
    Bytes message;
  } cases[] = {
      {1, 3, 0x0000, 10, {}, {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}},
      {247, 1, 0xFFFF, 2000, {}, {0xF7, 0x01, 0xFF, 0xFF, 0x07, 0xD0}},
      {0x11, 5, 0x00AC, 1, {1}, {0x11, 0x05, 0x00, 0xAC, 0xFF, 0x00}},
      {0, 6, 0x0001, 1, {0xFFFF}, {0x00, 0x06, 0x00, 0x01, 0xFF, 0xFF}},
      {9,
       15,
       0x0013,
       10,
       {1, 0, 1, 1, 0, 0, 1, 1, 1, 0},
       {0x09, 0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01}},
      {2,
       16,
       0x0100,
       2,
       {0x000A, 0x8102},
       {0x02, 0x10, 0x01, 0x00, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x81, 0x02}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(mbascii::hexText(c.message));
    ModCommand command;
    command.unit = c.unit;
    command.function = c.function;
    command.address = c.address;
    command.count = c.count;
    command.values = c.values.empty() ? nullptr : c.values.data();
    std::vector<uint16_t> results(c.count);
    command.results = results.data();
    command.timeoutMs = 20;
    request_.clear();
    modCommand(command);
    drainLine();
    EXPECT_EQ(request_, mbascii::makeFrame(c.message));
    EXPECT_STREQ(modCmdTxBuf, mbascii::makeFrame(c.message).c_str());
  }
}

// MODNET collects a reply up to its LF and takes it with or without the CR; the core's check of
// a line wants both. Every other verdict is the same.
TEST_F(MbasciiModnet, modnet_refuses_the_replies_the_core_refuses) {
  const std::string good = mbascii::makeFrame(Bytes{unit, 3, 2, 0x12, 0x34});
  const struct {
    std::string reply;
    LineFault core;
    ReplyFault modnet;
  } cases[] = {
      {good, LineFault::none, ReplyFault::none},
      {mbascii::makeFrame(Bytes{unit, 3, 2, 0x12, 0x34}, true), LineFault::none, ReplyFault::none},
      {mbascii::makeFrame(Bytes{unit, 3, 2, 0x12, 0x34}, 0x00, false), LineFault::badLrc,
       ReplyFault::badLrc},
      {":07030212G4A0\r\n", LineFault::badHex, ReplyFault::badFrame},
      {":0703021234A\r\n", LineFault::oddLength, ReplyFault::badFrame},
      {":0703\r\n", LineFault::tooShort, ReplyFault::badFrame},
      {":F9\r\n", LineFault::tooShort, ReplyFault::badFrame},
      {good.substr(0, good.size() - 2) + "\n", LineFault::noCrLf, ReplyFault::none},
      {mbascii::makeFrame(Bytes{unit, 0x83, 2}), LineFault::none, ReplyFault::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(mbascii::shown(c.reply));
    EXPECT_EQ(mbascii::checkLine(c.reply).fault, c.core);
    answerWith(c.reply);
    readOneRegister();
    EXPECT_EQ(modReplyFault, c.modnet) << modReplyError;
  }
}

TEST(MbasciiModnetTexts, exception_texts_agree) {
  for (int code = 1; code <= 11; ++code) {
    SCOPED_TRACE(code);
    const std::string_view core = mbascii::exceptionText(static_cast<uint8_t>(code));
    EXPECT_EQ(core.empty() ? "UNKNOWN EXCEPTION" : core,
              ::exceptionText(static_cast<int16_t>(code)));
  }
}

}  // namespace
