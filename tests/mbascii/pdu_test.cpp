#include "mbascii/pdu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mbascii::RequestCheck;
using Bytes = std::vector<uint8_t>;

// Address 0x0010 and a word; then, for a multiple write, a byte count and `values` bytes.
Bytes request(uint16_t word, int byteCount = -1, std::size_t values = 0) {
  Bytes data{0x00, 0x10, static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
  if (byteCount >= 0) data.push_back(static_cast<uint8_t>(byteCount));
  data.resize(data.size() + values, 0x5A);
  return data;
}

TEST(MbasciiPdu, requests_are_good_illegal_or_misshapen) {
  const struct {
    std::string name;
    uint8_t function;
    Bytes data;
    RequestCheck check;
  } cases[] = {
      {"fc1 quantity 1", 1, request(1), RequestCheck::good},
      {"fc1 quantity 2000", 1, request(2000), RequestCheck::good},
      {"fc1 quantity 2001", 1, request(2001), RequestCheck::illegalValue},
      {"fc2 quantity 0", 2, request(0), RequestCheck::illegalValue},
      {"fc3 quantity 125", 3, request(125), RequestCheck::good},
      {"fc3 quantity 0", 3, request(0), RequestCheck::illegalValue},
      {"fc3 quantity 126", 3, request(126), RequestCheck::illegalValue},
      {"fc4 quantity 0xFFFF", 4, request(0xFFFF), RequestCheck::illegalValue},
      {"fc3 five bytes", 3, request(1, 0), RequestCheck::badShape},
      {"fc3 three bytes", 3, Bytes{0, 1, 0}, RequestCheck::badShape},
      {"fc5 on", 5, request(0xFF00), RequestCheck::good},
      {"fc5 off", 5, request(0x0000), RequestCheck::good},
      {"fc5 0x1234", 5, request(0x1234), RequestCheck::illegalValue},
      {"fc5 0x00FF", 5, request(0x00FF), RequestCheck::illegalValue},
      {"fc6 any value", 6, request(0x1234), RequestCheck::good},
      {"fc6 empty", 6, Bytes{}, RequestCheck::badShape},
      {"fc15 9 coils", 15, request(9, 2, 2), RequestCheck::good},
      {"fc15 1968 coils", 15, request(1968, 246, 246), RequestCheck::good},
      {"fc15 1969 coils", 15, request(1969, 247, 247), RequestCheck::illegalValue},
      {"fc15 byte count 1 for 9", 15, request(9, 1, 1), RequestCheck::illegalValue},
      {"fc16 2 registers", 16, request(2, 4, 4), RequestCheck::good},
      {"fc16 123 registers", 16, request(123, 246, 246), RequestCheck::good},
      {"fc16 124 registers", 16, request(124, 248, 248), RequestCheck::illegalValue},
      {"fc16 quantity 0", 16, request(0, 0, 0), RequestCheck::illegalValue},
      {"fc16 byte count 3 for 2", 16, request(2, 3, 3), RequestCheck::illegalValue},
      {"fc16 byte count past the data", 16, request(2, 4, 3), RequestCheck::illegalValue},
      {"fc16 data past the byte count", 16, request(2, 4, 5), RequestCheck::illegalValue},
      {"fc16 no byte count", 16, request(2), RequestCheck::badShape},
      {"fc8 taken as it is", 8, Bytes{0, 0}, RequestCheck::good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mbascii::checkRequest(c.function, c.data), c.check);
  }
}

TEST(MbasciiPdu, replies_have_the_shape_their_request_calls_for) {
  const struct {
    std::string name;
    uint8_t function;
    Bytes request;
    Bytes reply;
    bool isReply;
  } cases[] = {
      {"fc1 9 bits in 2 bytes", 1, request(9), {2, 0xFF, 0x01}, true},
      {"fc1 wrong byte count", 1, request(9), {1, 0xFF, 0x01}, false},
      {"fc1 a byte short", 1, request(9), {2, 0xFF}, false},
      {"fc2 one bit", 2, request(1), {1, 0x01}, true},
      {"fc3 2 registers", 3, request(2), {4, 0, 1, 0, 2}, true},
      {"fc4 byte count of 1 register", 4, request(2), {2, 0, 1}, false},
      {"fc3 empty", 3, request(1), {}, false},
      {"fc5 echo", 5, request(0xFF00), request(0xFF00), true},
      {"fc6 another value", 6, request(7), request(8), false},
      {"fc15 address and quantity", 15, request(9, 2, 2), request(9), true},
      {"fc16 another quantity", 16, request(2, 4, 4), request(3), false},
      {"fc16 with the values", 16, request(2, 4, 4), request(2, 4, 4), false},
      {"fc3 reply to an illegal quantity", 3, request(0), {0}, true},
      {"fc43 any", 43, {0x0E}, {0x0E, 1, 2}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mbascii::isReplyTo(c.function, c.request, c.reply), c.isReply);
  }
  const Bytes code{3};
  EXPECT_TRUE(mbascii::isExceptionTo(3, 0x83, code));
  EXPECT_FALSE(mbascii::isExceptionTo(3, 0x84, code));
  EXPECT_FALSE(mbascii::isExceptionTo(3, 0x83, Bytes{3, 0}));
}

TEST(MbasciiPdu, the_limits_fill_one_pdu) {
  // A read reply: function, byte count, data; a multiple write: function, address, quantity,
  // byte count, values.
  for (const uint8_t f : {1, 2, 3, 4, 15, 16}) {
    SCOPED_TRACE(static_cast<int>(f));
    const mbascii::FunctionShape& shape = *mbascii::shapeOf(f);
    const std::size_t head = shape.shape == mbascii::Shape::read ? 2 : 6;
    EXPECT_LE(head + mbascii::dataBytes(shape, shape.most), mbascii::pduLimit);
    if (!shape.bits) {
      EXPECT_GT(head + mbascii::dataBytes(shape, shape.most + 1), mbascii::pduLimit);
    }
  }
  EXPECT_EQ(mbascii::shapeOf(7), nullptr);
}

TEST(MbasciiPdu, exception_texts_for_the_codes_that_have_one) {
  EXPECT_EQ(mbascii::exceptionText(1), "ILLEGAL FUNCTION");
  EXPECT_EQ(mbascii::exceptionText(3), "ILLEGAL DATA VALUE");
  EXPECT_EQ(mbascii::exceptionText(11), "GATEWAY TARGET NO RESPONSE");
  for (const uint8_t none : {0, 9, 12, 0x80, 0xFF}) {
    EXPECT_EQ(mbascii::exceptionText(none), "") << static_cast<int>(none);
  }
}

}  // namespace
