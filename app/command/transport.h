// What a subcommand needs from the line: one Modbus request and its outcome, behind an interface
// so that tests put a scripted slave in its place. The program's transport (transport.cpp) hands
// every request to the system's transaction, which goes through the emulated UART, its interrupt
// handler and its rings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/command/outcome.h"
#include "app/shell/lineoptions.h"

namespace command {

using shell::LineFormat;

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
  int32_t guardMs = 0;  // after this unit's failure, the quiet its next request waits for
};

// How late a reply is still heard for: a unit that answers within a second of its request is
// found, later than the request's time-out or not (many devices turn round in 100 to 300 ms).
inline constexpr int32_t lateWindowMs = 1000;

// A late reply heard with nothing sent: the unit it names and its time from that unit's request.
struct LateReply {
  uint8_t unit = 0;
  int64_t us = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result exchange(const Exchange& request) = 0;
  // The pause the transaction itself makes after each exchange: the delay between requests
  // takes it into account.
  virtual int32_t pauseAfterMs() const { return 0; }
  // The characters the last exchange's reply wait kept, as they came (the noise before a ':'
  // included, what came before the reply's last ':' not).
  virtual std::string received() const { return {}; }
  // Listens, sending nothing, until the line has been quiet for `quietMs`, for the late replies
  // of units whose request failed.
  virtual std::vector<LateReply> listenLate(int32_t /*quietMs*/) { return {}; }
};

// Characters received with errors since the port was last set up (the UART's line status).
struct LineErrorCounts {
  int32_t parity = 0;
  int32_t framing = 0;
  int32_t overrun = 0;
};

// The port behind the transport, as detect reprograms it for each setting it tries.
class Port {
 public:
  virtual ~Port() = default;
  // Programs the port afresh for the speed and format; the error counts start again.
  virtual void setup(int32_t baud, LineFormat format) = 0;
  virtual LineErrorCounts lineErrors() const = 0;
};

// The largest request a transaction takes: one reply frame of the longest read.
inline constexpr int frameMax = 513;

// The system's transaction on COM1, opened by the caller (subcommand.h), and COM1 itself.
Transport& lineTransport();
Port& linePort();

}  // namespace command
