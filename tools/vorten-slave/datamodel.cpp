/*
 * Answers Modbus request PDUs from tables held in memory. serve finds the function code in
 * kFunctions and calls that row's handler through a member pointer. The four reads share readBits
 * and readRegisters, which take a callable for the value at an address: a lookup in coils_ or
 * holding_, or the pattern function itself. Writes change those two vectors, so later reads see
 * them. Each handler finishes its checks before it touches a table, so a refused write changes
 * nothing.
 */
#include "datamodel.h"

namespace vslave {

namespace {

constexpr unsigned kTableSize = 0x10000;

// Quantity limits of the Modbus application protocol: what fits in one reply or request PDU.
constexpr unsigned kMaxReadBits = 2000;
constexpr unsigned kMaxReadRegisters = 125;
constexpr unsigned kMaxWriteCoils = 1968;
constexpr unsigned kMaxWriteRegisters = 123;

constexpr std::uint16_t kCoilOn = 0xFF00;
constexpr std::uint16_t kCoilOff = 0x0000;

// The documented starting pattern, by wire address.
bool startingCoil(unsigned a) {
  return a % 2 == 0;
}
bool startingDiscreteInput(unsigned a) {
  return a % 3 == 0;
}
std::uint16_t startingHolding(unsigned a) {
  return static_cast<std::uint16_t>((1234 + a) & 0xFFFF);
}
std::uint16_t startingInput(unsigned a) {
  return static_cast<std::uint16_t>(a);
}

// High byte first: 0x04 0xD2 gives 1234. Nothing here checks the length, so a handler must check
// pdu.size() before it calls this.
unsigned word(const Bytes& pdu, std::size_t at) {
  return pdu[at] << 8 | pdu[at + 1];
}

void putWord(Bytes& out, unsigned value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

Bytes exception(std::uint8_t function, ExceptionCode code) {
  return {static_cast<std::uint8_t>(function | 0x80), code};
}

// Rounds up, so 10 bits take 2 bytes.
unsigned bytesForBits(unsigned bits) {
  return (bits + 7) / 8;
}

}  // namespace

const std::array<DataModel::Function, 8> DataModel::kFunctions = {{
    {1, &DataModel::readCoils, false},
    {2, &DataModel::readDiscreteInputs, false},
    {3, &DataModel::readHoldingRegisters, false},
    {4, &DataModel::readInputRegisters, false},
    {5, &DataModel::writeSingleCoil, true},
    {6, &DataModel::writeSingleRegister, true},
    {15, &DataModel::writeMultipleCoils, true},
    {16, &DataModel::writeMultipleRegisters, true},
}};

// Both vectors get all 65536 entries whatever the range is; range_ only limits what requests may
// reach. An address that passed inRange is therefore a valid index.
DataModel::DataModel(AddressRange range) : range_(range), coils_(kTableSize), holding_(kTableSize) {
  for (unsigned a = 0; a < kTableSize; ++a) {
    coils_[a] = startingCoil(a);
    holding_[a] = startingHolding(a);
  }
}

Bytes DataModel::readCoils(const Bytes& pdu) {
  // Indexing a vector<bool> gives a proxy object; the conversion makes the lambda return a plain
  // bool.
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
  for (const Function& f : kFunctions) {
    if (f.code == function) return f.writes;
  }
  // An unknown code counts as no write.
  return false;
}

Bytes DataModel::serve(const Bytes& pdu) {
  // at() throws std::out_of_range for an empty PDU. The handlers rely on this and read pdu[0]
  // unchecked.
  const std::uint8_t function = pdu.at(0);
  for (const Function& f : kFunctions) {
    if (f.code == function) return (this->*f.handler)(pdu);
  }
  return exception(function, kIllegalFunction);
}

// quantity must be at least 1, or the subtraction wraps for start 0; callers reject 0 first. The
// sum is held in an unsigned, not in 16 bits, so start 65535 with quantity 2 gives last = 65536
// and is refused instead of wrapping to address 0.
bool DataModel::inRange(unsigned start, unsigned quantity) const {
  const unsigned last = start + quantity - 1;
  return last < kTableSize && start >= range_.lo && last <= range_.hi;
}

template <typename BitAt>
Bytes DataModel::readBits(const Bytes& pdu, BitAt bitAt) const {
  if (pdu.size() != 5) return exception(pdu[0], kIllegalDataValue);
  const unsigned start = word(pdu, 1);
  const unsigned quantity = word(pdu, 3);
  if (quantity == 0 || quantity > kMaxReadBits) return exception(pdu[0], kIllegalDataValue);
  if (!inRange(start, quantity)) return exception(pdu[0], kIllegalDataAddress);
  // The quantity limit keeps the count within one byte: 2000 bits make 250.
  Bytes reply{pdu[0], static_cast<std::uint8_t>(bytesForBits(quantity))};
  // The added bytes are zero, so only set bits need writing and the unused high bits of the last
  // byte stay 0.
  reply.resize(2 + bytesForBits(quantity));
  for (unsigned i = 0; i < quantity; ++i) {
    // Lowest bit first: i = 9 lands in reply[3], bit 1.
    if (bitAt(start + i)) reply[2 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  }
  return reply;
}

template <typename RegisterAt>
Bytes DataModel::readRegisters(const Bytes& pdu, RegisterAt registerAt) const {
  if (pdu.size() != 5) return exception(pdu[0], kIllegalDataValue);
  const unsigned start = word(pdu, 1);
  const unsigned quantity = word(pdu, 3);
  if (quantity == 0 || quantity > kMaxReadRegisters) return exception(pdu[0], kIllegalDataValue);
  if (!inRange(start, quantity)) return exception(pdu[0], kIllegalDataAddress);
  // At most 2 * 125 = 250, which fits the count byte.
  Bytes reply{pdu[0], static_cast<std::uint8_t>(2 * quantity)};
  for (unsigned i = 0; i < quantity; ++i) putWord(reply, registerAt(start + i));
  return reply;
}

Bytes DataModel::writeSingleCoil(const Bytes& pdu) {
  if (pdu.size() != 5) return exception(pdu[0], kIllegalDataValue);
  const unsigned address = word(pdu, 1);
  const unsigned value = word(pdu, 3);
  // A coil takes just these two words; 0x0001, for one, is refused and not read as on.
  if (value != kCoilOn && value != kCoilOff) return exception(pdu[0], kIllegalDataValue);
  if (!inRange(address, 1)) return exception(pdu[0], kIllegalDataAddress);
  coils_[address] = value == kCoilOn;
  return pdu;
}

Bytes DataModel::writeSingleRegister(const Bytes& pdu) {
  if (pdu.size() != 5) return exception(pdu[0], kIllegalDataValue);
  const unsigned address = word(pdu, 1);
  if (!inRange(address, 1)) return exception(pdu[0], kIllegalDataAddress);
  holding_[address] = static_cast<std::uint16_t>(word(pdu, 3));
  return pdu;
}

// A multiple write: function, start, quantity, byte count, then exactly that many data bytes.
Bytes DataModel::writeMultipleCoils(const Bytes& pdu) {
  if (pdu.size() < 6) return exception(pdu[0], kIllegalDataValue);
  const unsigned start = word(pdu, 1);
  const unsigned quantity = word(pdu, 3);
  const unsigned byteCount = pdu[5];
  // The byte count must agree with both the quantity and the real length of the PDU, as the loop
  // below indexes by quantity alone. 10 coils need a count of 2 and a PDU of 8 bytes. The largest
  // quantity, 1968, needs 246, which one byte can hold.
  if (quantity == 0 || quantity > kMaxWriteCoils || byteCount != bytesForBits(quantity) ||
      pdu.size() != 6 + byteCount) {
    return exception(pdu[0], kIllegalDataValue);
  }
  if (!inRange(start, quantity)) return exception(pdu[0], kIllegalDataAddress);
  // The bit order of readBits in reverse: coil start + 9 comes from pdu[7], bit 1.
  for (unsigned i = 0; i < quantity; ++i) coils_[start + i] = (pdu[6 + i / 8] >> (i % 8)) & 1;
  // The first five bytes are function, start and quantity; the byte count and the data are left
  // off.
  return Bytes(pdu.begin(), pdu.begin() + 5);
}

Bytes DataModel::writeMultipleRegisters(const Bytes& pdu) {
  if (pdu.size() < 6) return exception(pdu[0], kIllegalDataValue);
  const unsigned start = word(pdu, 1);
  const unsigned quantity = word(pdu, 3);
  const unsigned byteCount = pdu[5];
  // Two bytes per register, so 123 registers make 246 and still fit the count byte.
  if (quantity == 0 || quantity > kMaxWriteRegisters || byteCount != 2 * quantity ||
      pdu.size() != 6 + byteCount) {
    return exception(pdu[0], kIllegalDataValue);
  }
  if (!inRange(start, quantity)) return exception(pdu[0], kIllegalDataAddress);
  for (unsigned i = 0; i < quantity; ++i) {
    // Data starts at offset 6, so the third register (i = 2) is read from bytes 10 and 11.
    holding_[start + i] = static_cast<std::uint16_t>(word(pdu, 6 + 2 * i));
  }
  return Bytes(pdu.begin(), pdu.begin() + 5);
}

}  // namespace vslave
