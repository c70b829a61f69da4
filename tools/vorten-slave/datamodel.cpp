/*
 * Turns a request PDU into its reply PDU. serve finds the function code in a table of member
 * handlers, has the request's shape checked and calls the handler, which tests the address range
 * before it touches any data. Coils and holding registers sit in vectors indexed directly by wire
 * address and keep their values between requests. Discrete inputs and input registers are computed
 * from the address at each read.
 */
#include "datamodel.h"

#include "mbascii/pdu.h"

namespace vslave {

namespace {

constexpr unsigned kTableSize = 0x10000;

// The documented starting pattern, by wire address.
bool startingCoil(unsigned a) {
  return a % 2 == 0;
}
bool startingDiscreteInput(unsigned a) {
  return a % 3 == 0;
}
// The sum wraps at 16 bits: address 0 starts at 1234, address 64302 at 0.
std::uint16_t startingHolding(unsigned a) {
  return static_cast<std::uint16_t>((1234 + a) & 0xFFFF);
}
std::uint16_t startingInput(unsigned a) {
  return static_cast<std::uint16_t>(a);
}

// High byte first: 04 D2 gives 1234. Nothing checks the bounds here, so the caller must know that
// both bytes exist.
unsigned word(const Bytes& pdu, std::size_t at) {
  return pdu[at] << 8 | pdu[at + 1];
}

void putWord(Bytes& out, unsigned value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

Bytes exception(std::uint8_t function, std::uint8_t code) {
  return {static_cast<std::uint8_t>(function | mbascii::exceptionBit), code};
}

Bytes illegalAddress(const Bytes& pdu) {
  return exception(pdu[0], mbascii::illegalDataAddress);
}

// Rounds up to whole bytes: 8 bits take 1, 10 bits take 2.
unsigned bytesForBits(unsigned bits) {
  return (bits + 7) / 8;
}

}  // namespace

const std::array<DataModel::Function, 8> DataModel::kFunctions = {{
    {mbascii::readCoils, &DataModel::readCoils},
    {mbascii::readDiscreteInputs, &DataModel::readDiscreteInputs},
    {mbascii::readHoldingRegisters, &DataModel::readHoldingRegisters},
    {mbascii::readInputRegisters, &DataModel::readInputRegisters},
    {mbascii::writeSingleCoil, &DataModel::writeSingleCoil},
    {mbascii::writeSingleRegister, &DataModel::writeSingleRegister},
    {mbascii::writeMultipleCoils, &DataModel::writeMultipleCoils},
    {mbascii::writeMultipleRegisters, &DataModel::writeMultipleRegisters},
}};

// The tables are full size whatever the range, so a wire address needs no offset.
DataModel::DataModel(AddressRange range) : range_(range), coils_(kTableSize), holding_(kTableSize) {
  for (unsigned a = 0; a < kTableSize; ++a) {
    coils_[a] = startingCoil(a);
    holding_[a] = startingHolding(a);
  }
}

Bytes DataModel::readCoils(const Bytes& pdu) {
  // The cast turns the vector<bool> proxy into a plain bool.
  return readBits(pdu, [this](unsigned a) { return bool(coils_[a]); });
}
Bytes DataModel::readDiscreteInputs(const Bytes& pdu) {
  return readBits(pdu, startingDiscreteInput);
}
Bytes DataModel::readHoldingRegisters(const Bytes& pdu) {
  return readRegisters(pdu, [this](unsigned a) { return holding_[a]; });
}
Bytes DataModel::readInputRegisters(const Bytes& pdu) {
  return readRegisters(pdu, startingInput);
}

bool DataModel::isWrite(std::uint8_t function) {
  const mbascii::FunctionShape* shape = mbascii::shapeOf(function);
  return shape != nullptr && shape->writes;
}

// The handlers see only requests of their function's shape with legal values.
Bytes DataModel::serve(const Bytes& pdu) {
  // at() throws on an empty PDU, so handlers can rely on pdu[0].
  const std::uint8_t function = pdu.at(0);
  for (const Function& f : kFunctions) {
    if (f.code != function) continue;
    const mbascii::Data data = mbascii::Data(pdu).subspan(1);
    // This must come before the call, since handlers index the PDU without checking its length.
    if (mbascii::checkRequest(function, data) != mbascii::RequestCheck::good) {
      return exception(function, mbascii::illegalDataValue);
    }
    return (this->*f.handler)(pdu);
  }
  return exception(function, mbascii::illegalFunction);
}

// Needs a quantity of at least 1. The sum is wider than 16 bits, so a run past the end shows up
// instead of wrapping: start 65535 with quantity 2 gives 65536, which is refused.
bool DataModel::inRange(unsigned start, unsigned quantity) const {
  const unsigned last = start + quantity - 1;
  return last < kTableSize && start >= range_.lo && last <= range_.hi;
}

// Packs the values lowest bit first. Ten discrete inputs from address 0 are set at 0, 3, 6 and 9,
// which gives the data bytes 49 02 in hex.
template <typename BitAt>
Bytes DataModel::readBits(const Bytes& pdu, BitAt bitAt) const {
  const unsigned start = word(pdu, 1);
  const unsigned quantity = word(pdu, 3);
  if (!inRange(start, quantity)) return illegalAddress(pdu);
  Bytes reply{pdu[0], static_cast<std::uint8_t>(bytesForBits(quantity))};
  // The added bytes are zero, so the loop only sets bits and the unused high bits of the last byte
  // stay 0.
  reply.resize(2 + bytesForBits(quantity));
  for (unsigned i = 0; i < quantity; ++i) {
    if (bitAt(start + i)) reply[2 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  }
  return reply;
}

template <typename RegisterAt>
Bytes DataModel::readRegisters(const Bytes& pdu, RegisterAt registerAt) const {
  const unsigned start = word(pdu, 1);
  const unsigned quantity = word(pdu, 3);
  if (!inRange(start, quantity)) return illegalAddress(pdu);
  // Two bytes per register: holding registers 0 and 1 at their starting values give byte count 4,
  // then 04 D2 04 D3.
  Bytes reply{pdu[0], static_cast<std::uint8_t>(2 * quantity)};
  for (unsigned i = 0; i < quantity; ++i) putWord(reply, registerAt(start + i));
  return reply;
}

Bytes DataModel::writeSingleCoil(const Bytes& pdu) {
  const unsigned address = word(pdu, 1);
  if (!inRange(address, 1)) return illegalAddress(pdu);
  // Any value other than coilOn would clear the coil.
  coils_[address] = word(pdu, 3) == mbascii::coilOn;
  return pdu;
}

Bytes DataModel::writeSingleRegister(const Bytes& pdu) {
  const unsigned address = word(pdu, 1);
  if (!inRange(address, 1)) return illegalAddress(pdu);
  holding_[address] = static_cast<std::uint16_t>(word(pdu, 3));
  return pdu;
}

// A multiple write: function, start, quantity, byte count, then exactly that many data bytes.
Bytes DataModel::writeMultipleCoils(const Bytes& pdu) {
  const unsigned start = word(pdu, 1);
  const unsigned quantity = word(pdu, 3);
  // The whole run is tested before the first write, so a refused request changes nothing.
  if (!inRange(start, quantity)) return illegalAddress(pdu);
  // Data starts at byte 6, lowest bit first: the tenth coil (i = 9) is bit 1 of pdu[7].
  for (unsigned i = 0; i < quantity; ++i) coils_[start + i] = (pdu[6 + i / 8] >> (i % 8)) & 1;
  return Bytes(pdu.begin(), pdu.begin() + 5);
}

Bytes DataModel::writeMultipleRegisters(const Bytes& pdu) {
  const unsigned start = word(pdu, 1);
  const unsigned quantity = word(pdu, 3);
  if (!inRange(start, quantity)) return illegalAddress(pdu);
  for (unsigned i = 0; i < quantity; ++i) {
    // Register i takes two bytes from 6 + 2 * i, so the second one is in bytes 8 and 9.
    holding_[start + i] = static_cast<std::uint16_t>(word(pdu, 6 + 2 * i));
  }
  // The first five bytes are the function, start and quantity.
  return Bytes(pdu.begin(), pdu.begin() + 5);
}

}  // namespace vslave
