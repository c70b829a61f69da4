// The transport of a build whose transaction is still modNet alone (VORTEN_COMMAND_MODCOMMAND
// off): functions 1, 2, 3, 5, 6 and 16 as far as modNet's 128-character frames reach, at the
// unit address in unitAddress and modNet's own time-out (20 BIOS ticks, about 1.1 s). A request
// beyond that is refused as too long, before anything is sent.
#include <chrono>

#include "app/command/outcome.h"
#include "app/command/transport.h"
#include "modbus/modnet.h"

namespace command {

namespace {

// What fits modNet's frames: a reply of ':' + 2 * (3 + data bytes + LRC) + CR LF within 127
// characters, a write of up to 27 registers.
constexpr int maxReadRegisters = 29;
constexpr int maxReadBits = 464;
constexpr int maxWriteRegisters = 27;

bool fits(const Exchange& r) {
  switch (r.function) {
    case 1:
    case 2:
      return r.count <= maxReadBits;
    case 3:
      return r.count <= maxReadRegisters;
    case 5:
    case 6:
      return r.count == 1;
    case 16:
      return r.count <= maxWriteRegisters;
    default:
      return false;
  }
}

class ModNetTransport final : public Transport {
 public:
  int32_t pauseAfterMs() const override { return 2; }  // modNet's own, after every exchange

  Result exchange(const Exchange& r) override {
    if (!fits(r)) {
      Result refused;
      refused.outcome = Outcome::tooLong;
      return refused;
    }
    int16_t data[maxReadBits / 8 + maxReadRegisters] = {};
    const bool write = r.function >= 5;
    if (write)
      for (int i = 0; i < r.count; ++i) data[i] = static_cast<int16_t>(r.values[i]);
    unitAddress = r.unit;
    const auto start = std::chrono::steady_clock::now();
    // modNet numbers from 1: wire address 65535 is 65536, taken modulo 2^16 like every number.
    const auto address = static_cast<int16_t>(static_cast<uint16_t>(r.address + 1));
    Result result = resultOf(modNet(r.function, address, static_cast<int16_t>(r.count), data));
    result.responseUs = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    if (result.outcome != Outcome::answered || write) return result;
    const bool bits = r.function <= 2;
    for (int i = 0; i < r.count; ++i)
      r.results[i] = bits ? static_cast<uint16_t>((data[i / 8] >> (i % 8)) & 1)
                          : static_cast<uint16_t>(data[i]);
    return result;
  }
};

}  // namespace

Transport& lineTransport() {
  static ModNetTransport transport;
  return transport;
}

}  // namespace command
