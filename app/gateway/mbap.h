// The Modbus/TCP framing of the gateway (MBAP): every request and reply on a connection is a
// 7-byte header, then the PDU (function code and data).
//
//   transaction id  2 bytes  chosen by the client; the reply carries it back
//   protocol id     2 bytes  0 for Modbus
//   length          2 bytes  the bytes that follow: the unit id and the PDU, 2 to 254
//   unit id         1 byte   the slave on the line behind the gateway
//
// Pure: bytes in, frames out. The decoder holds at most one frame; a header whose protocol id is
// not 0 or whose length is outside 2 to 254 is malformed, and so is a connection that ends in the
// middle of a frame (the caller tells it so). Whoever reads the sockets closes the connection on
// a malformed frame; the others go on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mbascii/pdu.h"

namespace gateway {

inline constexpr std::size_t mbapHeaderBytes = 7;  // up to and including the unit id
inline constexpr uint16_t mbapMinLength = 2;       // unit id and function code
inline constexpr uint16_t mbapMaxLength = 254;     // unit id and the longest PDU
inline constexpr std::size_t pduMaxBytes = 253;    // function code and 252 bytes of data
inline constexpr std::size_t mbapFrameMax = 6 + mbapMaxLength;

// What was wrong with a frame. Each has its text in mbapFaultText.
enum class MbapFault : uint8_t { none, protocolId, length, cutShort };
const char* mbapFaultText(MbapFault fault);

struct MbapFrame {
  uint16_t transaction = 0;
  uint8_t unit = 0;
  uint8_t pdu[pduMaxBytes] = {};
  std::size_t pduLength = 0;  // 1 to pduMaxBytes
};

class MbapDecoder {
 public:
  enum class Step : uint8_t { incomplete, frame, malformed };

  // Takes bytes from `in` up to the end of one frame, or until the frame is found malformed;
  // `taken` tells how many were used. After `frame`, frame() holds it until the next call; after
  // `malformed`, fault() tells why and every later call is malformed too.
  Step take(const uint8_t* in, std::size_t size, std::size_t& taken);
  // The connection ended: malformed (cut short) if part of a frame is held, else incomplete.
  Step end();

  const MbapFrame& frame() const { return frame_; }
  MbapFault fault() const { return fault_; }
  bool midFrame() const { return held_ > 0; }

 private:
  Step headerComplete();

  uint8_t buffer_[mbapFrameMax] = {};
  std::size_t held_ = 0;
  std::size_t wanted_ = mbapHeaderBytes;  // the bytes of the frame under way
  MbapFrame frame_;
  MbapFault fault_ = MbapFault::none;
};

// The reply frame for `transaction` and `unit` with `pdu` (1 to pduMaxBytes bytes) into `out`;
// the bytes written.
std::size_t encodeMbap(uint16_t transaction, uint8_t unit, const uint8_t* pdu,
                       std::size_t pduLength, uint8_t out[mbapFrameMax]);

}  // namespace gateway
