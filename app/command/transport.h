// What a subcommand needs from the line: one Modbus request and its outcome, behind an interface
// so that tests put a scripted slave in its place. The program's transport (transport.cpp) hands
// every request to the system's transaction, which goes through the emulated UART, its interrupt
// handler and its rings.
#pragma once

#include <cstdint>
#include <string>

namespace command {

// One request, as the wire carries it.
struct Exchange {
  uint8_t unit = 1;
  uint8_t function = 3;
  uint16_t address = 0;  // wire address
  uint16_t count = 1;
  // Writes: one value a coil (0 or 1) or a register. Reads: one result a point (coils and inputs
  // 0 or 1) or a register. Each `count` long (1 for functions 5 and 6).
  const uint16_t* values = nullptr;
  uint16_t* results = nullptr;
  int32_t timeoutMs = 1000;
};

enum class Outcome : uint8_t { answered, timedOut, exception, invalidReply, tooLong };

struct Result {
  Outcome outcome = Outcome::answered;
  int code = 0;            // exception: the slave's code
  std::string reason;      // exception: its text; invalid reply: why, as the menus show it
  int64_t responseUs = 0;  // from the end of the request to the end of the reply (answered)
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result exchange(const Exchange& request) = 0;
  // The pause the transaction itself makes after each exchange: the delay between requests
  // takes it into account.
  virtual int32_t pauseAfterMs() const { return 0; }
};

// The largest request a transaction takes: one reply frame of the longest read.
inline constexpr int frameMax = 513;

// The system's transaction on COM1, opened by the caller (subcommand.h).
Transport& lineTransport();

}  // namespace command
