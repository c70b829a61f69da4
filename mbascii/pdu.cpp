#include "mbascii/pdu.h"

#include <algorithm>

namespace mbascii {
namespace {

constexpr FunctionShape shapes[] = {
    {readCoils, Shape::read, true, maxReadBits, false},
    {readDiscreteInputs, Shape::read, true, maxReadBits, false},
    {readHoldingRegisters, Shape::read, false, maxReadRegisters, false},
    {readInputRegisters, Shape::read, false, maxReadRegisters, false},
    {writeSingleCoil, Shape::singleWrite, true, 1, true},
    {writeSingleRegister, Shape::singleWrite, false, 1, true},
    {writeMultipleCoils, Shape::multipleWrite, true, maxWriteCoils, true},
    {writeMultipleRegisters, Shape::multipleWrite, false, maxWriteRegisters, true},
};

constexpr std::size_t addressAndWord = 4;  // address, then a quantity or a value
constexpr std::size_t byteCountAt = 4;     // in a multiple write

struct ExceptionName {
  uint8_t code;
  std::string_view text;
};
constexpr ExceptionName exceptionNames[] = {
    {1, "ILLEGAL FUNCTION"},
    {2, "ILLEGAL DATA ADDRESS"},
    {3, "ILLEGAL DATA VALUE"},
    {4, "SLAVE DEVICE FAILURE"},
    {5, "ACKNOWLEDGE"},
    {6, "SLAVE DEVICE BUSY"},
    {7, "NEGATIVE ACKNOWLEDGE"},
    {8, "MEMORY PARITY ERROR"},
    {10, "GATEWAY PATH UNAVAILABLE"},
    {11, "GATEWAY TARGET NO RESPONSE"},
};

bool legalQuantity(const FunctionShape& shape, unsigned quantity) {
  return quantity >= 1 && quantity <= shape.most;
}

RequestCheck checkFixed(const FunctionShape& shape, Data data) {
  if (data.size() != addressAndWord) return RequestCheck::badShape;
  const uint16_t word = wordAt(data, 2);
  const bool legal = shape.shape == Shape::read ? legalQuantity(shape, word)
                     : shape.bits               ? word == coilOn || word == coilOff
                                                : true;
  return legal ? RequestCheck::good : RequestCheck::illegalValue;
}

RequestCheck checkMultiple(const FunctionShape& shape, Data data) {
  if (data.size() <= byteCountAt) return RequestCheck::badShape;
  const uint16_t quantity = wordAt(data, 2);
  const std::size_t byteCount = data[byteCountAt];
  const bool legal = legalQuantity(shape, quantity) && byteCount == dataBytes(shape, quantity) &&
                     data.size() == byteCountAt + 1 + byteCount;
  return legal ? RequestCheck::good : RequestCheck::illegalValue;
}

}  // namespace

const FunctionShape* shapeOf(uint8_t function) {
  const auto* found = std::ranges::find(shapes, function, &FunctionShape::function);
  return found == std::end(shapes) ? nullptr : found;
}

uint16_t wordAt(Data data, std::size_t at) {
  return static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
}

std::size_t dataBytes(const FunctionShape& shape, unsigned count) {
  return shape.bits ? (count + 7u) / 8u : 2u * count;
}

RequestCheck checkRequest(uint8_t function, Data data) {
  const FunctionShape* shape = shapeOf(function);
  if (shape == nullptr) return RequestCheck::good;
  return shape->shape == Shape::multipleWrite ? checkMultiple(*shape, data)
                                              : checkFixed(*shape, data);
}

bool isReplyTo(uint8_t function, Data request, Data reply) {
  const FunctionShape* shape = shapeOf(function);
  if (shape == nullptr) return true;
  switch (shape->shape) {
    case Shape::read: {
      if (request.size() < addressAndWord) return false;
      const std::size_t bytes = dataBytes(*shape, wordAt(request, 2));
      return !reply.empty() && reply[0] == bytes && reply.size() == 1 + bytes;
    }
    case Shape::singleWrite:
      return std::ranges::equal(request, reply);
    case Shape::multipleWrite:
      return request.size() >= addressAndWord && reply.size() == addressAndWord &&
             std::ranges::equal(request.first(addressAndWord), reply);
  }
  return false;
}

bool isExceptionTo(uint8_t function, uint8_t replyFunction, Data reply) {
  return replyFunction == (function | exceptionBit) && reply.size() == 1;
}

std::string_view exceptionText(uint8_t code) {
  const auto* found = std::ranges::find(exceptionNames, code, &ExceptionName::code);
  return found == std::end(exceptionNames) ? std::string_view() : found->text;
}

}  // namespace mbascii
