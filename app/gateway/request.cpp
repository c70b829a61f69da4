#include "app/gateway/request.h"

#include "app/command/cmdline.h"

namespace gateway {

namespace {

uint16_t wordAt(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// What a function of the tables takes, from the command mode's tables.
enum class Shape : uint8_t { read, single, multiple };

struct Rule {
  Shape shape;
  bool bits;
  uint16_t limit;
};

bool ruleFor(uint8_t function, Rule& rule) {
  using command::Table;
  for (const Table table :
       {Table::coils, Table::discreteInputs, Table::holdingRegisters, Table::inputRegisters}) {
    const command::TableInfo& t = command::tableInfo(table);
    const auto limit = [](int points) { return static_cast<uint16_t>(points); };
    if (function == t.readFunction)
      rule = {Shape::read, t.bits, limit(t.readLimit)};
    else if (function == t.writeSingle)
      rule = {Shape::single, t.bits, 1};
    else if (function == t.writeMultiple)
      rule = {Shape::multiple, t.bits, limit(t.writeLimit)};
    else
      continue;
    return true;
  }
  return false;
}

// The data bytes of a multiple write for `count` points.
std::size_t valueBytes(bool bits, uint16_t count) {
  return bits ? (count + 7u) / 8u : 2u * count;
}

// 0, or the exception a slave gives for the request's shape.
uint8_t shapeFault(const uint8_t* pdu, std::size_t length, const Rule& rule, uint16_t& count) {
  if (length < 5) return illegalDataValue;
  const uint16_t address = wordAt(pdu + 1);
  const uint16_t field = wordAt(pdu + 3);
  if (rule.shape == Shape::single) {
    count = 1;
    if (length != 5) return illegalDataValue;
    return rule.bits && field != 0xFF00 && field != 0x0000 ? illegalDataValue : 0;
  }
  count = field;
  const std::size_t expected = rule.shape == Shape::read ? 5 : 6 + valueBytes(rule.bits, count);
  if (count < 1 || count > rule.limit || length != expected) return illegalDataValue;
  if (rule.shape == Shape::multiple && pdu[5] != valueBytes(rule.bits, count))
    return illegalDataValue;
  return uint32_t{address} + count > 0x10000 ? illegalDataAddress : 0;
}

void decodeValues(const uint8_t* pdu, const Rule& rule, CheckedRequest& out) {
  if (rule.shape == Shape::single) {
    out.values[0] = rule.bits ? (wordAt(pdu + 3) != 0 ? 1 : 0) : wordAt(pdu + 3);
    return;
  }
  const uint8_t* data = pdu + 6;
  for (uint16_t i = 0; i < out.count; ++i)
    out.values[i] =
        rule.bits ? static_cast<uint16_t>(data[i / 8] >> (i % 8) & 1) : wordAt(data + 2 * i);
}

bool refuse(CheckedRequest& out, uint8_t code) {
  out.carry = Carry::refused;
  out.exception = code;
  return false;
}

// The unit's rule; false when the request is refused for it.
bool unitAllows(uint8_t unit, bool reads, CheckedRequest& out) {
  if (unit > highestUnit) return refuse(out, targetFailed);
  if (unit == broadcastUnit && reads) return refuse(out, pathUnavailable);
  return true;
}

}  // namespace

void checkRequest(const MbapFrame& frame, bool readOnly, CheckedRequest& out) {
  const uint8_t* pdu = frame.pdu;
  out.function = pdu[0];
  out.exception = 0;
  Rule rule{};
  const bool table = ruleFor(out.function, rule);
  const bool reads = table && rule.shape == Shape::read;
  out.writes = !reads;
  if (!unitAllows(frame.unit, reads, out)) return;
  // 0 is no function, and bit 7 marks an exception reply: neither can be asked for.
  if ((readOnly && !reads) || out.function == 0 || out.function >= 0x80) {
    refuse(out, illegalFunction);
    return;
  }
  if (!table) {
    out.carry = Carry::raw;
    out.count = static_cast<uint16_t>(frame.pduLength - 1);
    return;
  }
  if (const uint8_t fault = shapeFault(pdu, frame.pduLength, rule, out.count); fault != 0) {
    refuse(out, fault);
    return;
  }
  out.carry = Carry::table;
  out.address = wordAt(pdu + 1);
  if (!reads) decodeValues(pdu, rule, out);
}

std::size_t exceptionPdu(uint8_t function, uint8_t code, uint8_t out[2]) {
  out[0] = static_cast<uint8_t>(function | 0x80);
  out[1] = code;
  return 2;
}

}  // namespace gateway
