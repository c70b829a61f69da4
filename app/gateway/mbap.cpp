/*
 * Cuts a byte stream into Modbus/TCP frames and builds reply frames. take() first collects the 7
 * header bytes; headerComplete() checks them and raises wanted_ to the whole frame's size, and the
 * same loop collects the rest, copies it to frame_ and starts over. A fault is not reset, so a
 * decoder that met one gives no more frames.
 */
#include "app/gateway/mbap.h"

#include <algorithm>
#include <iterator>

namespace gateway {

namespace {

constexpr const char* faultTexts[] = {
    "",
    "protocol id not 0",
    "length outside 2 to 254",
    "frame cut short",
};
static_assert(std::size(faultTexts) == static_cast<std::size_t>(MbapFault::cutShort) + 1,
              "one text for every fault");

uint16_t wordAt(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void putWord(uint8_t* p, std::size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

const char* mbapFaultText(MbapFault fault) {
  return faultTexts[static_cast<std::size_t>(fault)];
}

MbapDecoder::Step MbapDecoder::headerComplete() {
  const uint16_t length = wordAt(buffer_ + 4);
  if (wordAt(buffer_ + 2) != 0)
    fault_ = MbapFault::protocolId;
  else if (length < mbapMinLength || length > mbapMaxLength)
    fault_ = MbapFault::length;
  if (fault_ != MbapFault::none) return Step::malformed;
  // The length counts from the unit id, which the header already holds: length 6 gives wanted_ 12,
  // so 5 bytes follow the 7.
  wanted_ = 6 + std::size_t{length};
  return Step::incomplete;
}

MbapDecoder::Step MbapDecoder::take(const uint8_t* in, std::size_t size, std::size_t& taken) {
  taken = 0;
  if (fault_ != MbapFault::none) return Step::malformed;
  while (taken < size) {
    const std::size_t n = std::min(size - taken, wanted_ - held_);
    std::copy_n(in + taken, n, buffer_ + held_);
    held_ += n;
    taken += n;
    if (held_ < wanted_) return Step::incomplete;
    // Exactly 7 bytes held can only be a header, as the shortest whole frame has 6 + 2 = 8;
    // wanted_ is then past held_ and the loop goes on.
    if (held_ == mbapHeaderBytes && headerComplete() == Step::malformed) return Step::malformed;
    if (held_ < wanted_) continue;  // the header alone: the PDU follows
    frame_.transaction = wordAt(buffer_);
    frame_.unit = buffer_[6];
    frame_.pduLength = held_ - mbapHeaderBytes;
    std::copy_n(buffer_ + mbapHeaderBytes, frame_.pduLength, frame_.pdu);
    held_ = 0;
    wanted_ = mbapHeaderBytes;
    return Step::frame;
  }
  return Step::incomplete;
}

MbapDecoder::Step MbapDecoder::end() {
  if (fault_ != MbapFault::none) return Step::malformed;
  if (held_ == 0) return Step::incomplete;
  fault_ = MbapFault::cutShort;
  return Step::malformed;
}

std::size_t encodeMbap(uint16_t transaction, uint8_t unit, const uint8_t* pdu,
                       std::size_t pduLength, uint8_t out[mbapFrameMax]) {
  // Capped so that the copy stays within `out`: 7 + 253 bytes are mbapFrameMax, 260.
  pduLength = std::min(pduLength, pduMaxBytes);
  putWord(out, transaction);
  putWord(out + 2, 0);
  putWord(out + 4, pduLength + 1);
  out[6] = unit;
  std::copy_n(pdu, pduLength, out + mbapHeaderBytes);
  return mbapHeaderBytes + pduLength;
}

}  // namespace gateway
