// What the gateway does with one Modbus/TCP request before the line sees it (pure).
//
// Functions 1 to 6, 15 and 16 are checked as the command mode checks them, with the protocol's
// shapes and limits (mbascii/pdu.h): a count of 1 up to the function's limit, an address range
// that ends within 65536, a PDU of the function's length, a byte count that matches its count, a
// coil state of FF00 or 0000. One that fails is answered by the gateway with the exception a slave
// gives (0x03 for a value, 0x02 for an address range) and nothing is sent. Any other function is
// carried as it is. The unit decides before the function: 1 to 247 go to the line as they come;
// 0 is a broadcast (writes and other functions go out, no answer is sent back; a read cannot be
// broadcast and gets 0x0A; a broadcast refused is answered with its exception); 248 to 255 name no
// slave a line can hold and get 0x0B. With read-only, every function but 1 to 4 gets 0x01, as do
// function codes 0 and 128 to 255 always.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/gateway/mbap.h"
#include "mbascii/pdu.h"
#include "modbus/modnet.h"

namespace gateway {

// The exception codes the gateway itself answers with.
using mbascii::illegalDataAddress;
using mbascii::illegalDataValue;
using mbascii::illegalFunction;
inline constexpr uint8_t serverBusy = 0x06;
inline constexpr uint8_t pathUnavailable = 0x0A;
inline constexpr uint8_t targetFailed = 0x0B;

using mbascii::broadcastUnit;
using mbascii::highestUnit;

enum class Carry : uint8_t {
  table,    // a function of the tables, decoded into a ModCommand's fields
  raw,      // another function, its bytes as they are
  refused,  // answered with `exception`, not sent
};

struct CheckedRequest {
  Carry carry = Carry::refused;
  uint8_t exception = 0;
  uint8_t function = 0;
  uint16_t address = 0;
  uint16_t count = 0;  // points (table); data bytes after the function code (raw)
  bool writes = false;
  uint16_t values[modMaxWriteCoils] = {};  // a table write's points, as modCommand takes them
};

// Checks the frame's PDU for its unit; fills `out` (reused between requests).
void checkRequest(const MbapFrame& frame, bool readOnly, CheckedRequest& out);

// Whether a request to `unit` gets an answer at all (a broadcast gets none).
inline bool answered(uint8_t unit) {
  return unit != broadcastUnit;
}

// The PDU of an exception reply the gateway makes: the function with bit 7 set, the code.
std::size_t exceptionPdu(uint8_t function, uint8_t code, uint8_t out[2]);

}  // namespace gateway
