#include "app/gateway/request.h"

#include "mbascii/pdu.h"

namespace gateway {

namespace {

uint16_t wordAt(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// 0, or the exception a slave gives for the request: a value the function's shape does not take
// (mbascii's check), or a range past the last address.
uint8_t shapeFault(const MbapFrame& frame, const mbascii::FunctionShape& shape, uint16_t& count) {
  const mbascii::Data data(frame.pdu + 1, frame.pduLength - 1);
  if (mbascii::checkRequest(shape.function, data) != mbascii::RequestCheck::good)
    return illegalDataValue;
  count = shape.shape == mbascii::Shape::singleWrite ? 1 : mbascii::wordAt(data, 2);
  return uint32_t{mbascii::wordAt(data, 0)} + count > 0x10000 ? illegalDataAddress : 0;
}

void decodeValues(const uint8_t* pdu, const mbascii::FunctionShape& shape, CheckedRequest& out) {
  if (shape.shape == mbascii::Shape::singleWrite) {
    const uint16_t field = wordAt(pdu + 3);
    out.values[0] = shape.bits ? (field == mbascii::coilOn ? 1 : 0) : field;
    return;
  }
  const uint8_t* data = pdu + 6;
  for (uint16_t i = 0; i < out.count; ++i)
    out.values[i] =
        shape.bits ? static_cast<uint16_t>(data[i / 8] >> (i % 8) & 1) : wordAt(data + 2 * i);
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
  const mbascii::FunctionShape* shape = mbascii::shapeOf(out.function);
  const bool reads = shape != nullptr && !shape->writes;
  out.writes = !reads;
  if (!unitAllows(frame.unit, reads, out)) return;
  // 0 is no function, and bit 7 marks an exception reply: neither can be asked for.
  if ((readOnly && !reads) || out.function == 0 || (out.function & mbascii::exceptionBit) != 0) {
    refuse(out, illegalFunction);
    return;
  }
  if (shape == nullptr) {
    out.carry = Carry::raw;
    out.count = static_cast<uint16_t>(frame.pduLength - 1);
    return;
  }
  if (const uint8_t fault = shapeFault(frame, *shape, out.count); fault != 0) {
    refuse(out, fault);
    return;
  }
  out.carry = Carry::table;
  out.address = wordAt(pdu + 1);
  if (!reads) decodeValues(pdu, *shape, out);
}

std::size_t exceptionPdu(uint8_t function, uint8_t code, uint8_t out[2]) {
  out[0] = static_cast<uint8_t>(function | mbascii::exceptionBit);
  out[1] = code;
  return 2;
}

}  // namespace gateway
