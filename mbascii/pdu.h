// The Modbus PDU of the eight functions a serial master uses: what a request and its reply look
// like, the limits that make them fit in one PDU, and the exception codes.
//
// A PDU is the function code and its data, 253 bytes at the most (a serial frame carries the
// unit address and the LRC besides, 255 bytes in all). The limits keep within it: a read reply
// holds a byte count and at most 250 bytes of data (2000 bits, 125 registers); a multiple write
// request holds address, quantity and byte count and at most 246 bytes (1968 coils, 123
// registers).
//
// The request shapes, by what follows the function code:
// - reads (1, 2, 3, 4): address, quantity; the reply is a byte count and that many bytes;
// - single writes (5, 6): address, value; the reply repeats the request;
// - multiple writes (15, 16): address, quantity, byte count, the values; the reply is the
//   address and the quantity.
// A slave answers a request of its function with an illegal value (a quantity of 0 or past the
// limit, a coil value other than FF00 or 0000, a byte count that does not match the quantity or
// the bytes that follow) with exception 3, so such a request is still a request: a well-shaped
// one with an illegal value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace mbascii {

inline constexpr uint8_t broadcastUnit = 0;
inline constexpr uint8_t lowestUnit = 1;
inline constexpr uint8_t highestUnit = 247;
inline constexpr std::size_t pduLimit = 253;  // function code and data
inline constexpr std::size_t pduDataLimit = pduLimit - 1;
inline constexpr uint8_t exceptionBit = 0x80;  // set in the function code of an exception reply

inline constexpr uint16_t maxReadBits = 2000;
inline constexpr uint16_t maxReadRegisters = 125;
inline constexpr uint16_t maxWriteCoils = 1968;
inline constexpr uint16_t maxWriteRegisters = 123;
inline constexpr uint16_t coilOn = 0xFF00;
inline constexpr uint16_t coilOff = 0x0000;

inline constexpr uint8_t readCoils = 1;
inline constexpr uint8_t readDiscreteInputs = 2;
inline constexpr uint8_t readHoldingRegisters = 3;
inline constexpr uint8_t readInputRegisters = 4;
inline constexpr uint8_t writeSingleCoil = 5;
inline constexpr uint8_t writeSingleRegister = 6;
inline constexpr uint8_t writeMultipleCoils = 15;
inline constexpr uint8_t writeMultipleRegisters = 16;

// What follows the function code, in a request or a reply.
using Data = std::span<const uint8_t>;

enum class Shape : uint8_t { read, singleWrite, multipleWrite };

struct FunctionShape {
  uint8_t function;
  Shape shape;
  bool bits;      // coils or discrete inputs, packed 8 to a byte; else registers
  uint16_t most;  // the largest quantity (reads and multiple writes)
  bool writes;
};

// The shape of a function; nullptr for one other than the eight.
const FunctionShape* shapeOf(uint8_t function);

// The big-endian word at `at`.
uint16_t wordAt(Data data, std::size_t at);
// Bytes that hold `count` bits or registers.
std::size_t dataBytes(const FunctionShape& shape, unsigned count);

enum class RequestCheck : uint8_t {
  good,
  illegalValue,  // well-shaped: a slave answers it with exception 3
  badShape,      // too short for its function, or a read or single write of another length
};
// A request's data (after the function code) against its function's shape; good for a function
// without a shape, which is taken as it is.
RequestCheck checkRequest(uint8_t function, Data data);

// Whether `reply` has the shape of the normal reply to `request` of `function` (a function
// without a shape: any). The request need not be legal.
bool isReplyTo(uint8_t function, Data request, Data reply);
// Whether a reply of `replyFunction` and `reply` data is an exception to a request of `function`.
bool isExceptionTo(uint8_t function, uint8_t replyFunction, Data reply);

inline constexpr uint8_t illegalFunction = 1;
inline constexpr uint8_t illegalDataAddress = 2;
inline constexpr uint8_t illegalDataValue = 3;

// The text of an exception code 1 to 8, 10 or 11 ("ILLEGAL DATA ADDRESS"); empty for another.
std::string_view exceptionText(uint8_t code);

}  // namespace mbascii
