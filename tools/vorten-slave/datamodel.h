// The slave's four tables and what it does with a request.
//
// Coils, discrete inputs, input registers and holding registers each span the full 16-bit wire
// address space. They start with a fixed pattern (see datamodel.cpp) so that a test knows what a
// read must return; writes stick for the life of the process. Discrete inputs and input registers
// cannot be written, so they are the pattern itself and take no memory: one model is about 136 KiB,
// and a slave serving many units keeps one for each.
//
// A request is checked the way the Modbus application protocol orders it: an unknown function
// gives exception 1; a request that is not the shape of its function, or has a bad quantity, value
// or byte count (mbascii::checkRequest), gives 3; an address outside the served range (or past
// 65535) gives 2. A normal reply to a read carries a byte count and the data; a
// reply to a single write echoes the request; a reply to a multiple write gives start and quantity.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "asciiframe.h"

namespace vslave {

// Wire addresses that requests may touch, inclusive.
struct AddressRange {
  std::uint16_t lo = 0;
  std::uint16_t hi = 0xFFFF;
};

class DataModel {
 public:
  explicit DataModel(AddressRange range);

  // Carries out one request PDU (function code, then its data) and gives the reply PDU: the normal
  // response, or the exception response (function code | 0x80, exception code).
  Bytes serve(const Bytes& pdu);

  // Functions that change the tables; only these are carried out for a broadcast.
  static bool isWrite(std::uint8_t function);

 private:
  using Handler = Bytes (DataModel::*)(const Bytes&);
  struct Function {
    std::uint8_t code;
    Handler handler;
  };
  static const std::array<Function, 8> kFunctions;

  Bytes readCoils(const Bytes& pdu);
  Bytes readDiscreteInputs(const Bytes& pdu);
  Bytes readHoldingRegisters(const Bytes& pdu);
  Bytes readInputRegisters(const Bytes& pdu);
  Bytes writeSingleCoil(const Bytes& pdu);
  Bytes writeSingleRegister(const Bytes& pdu);
  Bytes writeMultipleCoils(const Bytes& pdu);
  Bytes writeMultipleRegisters(const Bytes& pdu);

  // bitAt(a) and registerAt(a) give the value at wire address a.
  template <typename BitAt>
  Bytes readBits(const Bytes& pdu, BitAt bitAt) const;
  template <typename RegisterAt>
  Bytes readRegisters(const Bytes& pdu, RegisterAt registerAt) const;
  bool inRange(unsigned start, unsigned quantity) const;

  AddressRange range_;
  std::vector<bool> coils_;
  std::vector<std::uint16_t> holding_;
};

}  // namespace vslave
