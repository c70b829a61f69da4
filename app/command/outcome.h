// A transaction's result code as a subcommand's outcome, with the texts the menus show.
#pragma once

#include <cstdint>
#include <string>

namespace command {

enum class Outcome : uint8_t { answered, timedOut, exception, invalidReply, tooLong };

struct Result {
  Outcome outcome = Outcome::answered;
  int code = 0;            // exception: the slave's code
  std::string reason;      // exception: its text; invalid reply: why, as the menus show it
  int64_t responseUs = 0;  // from the end of the request to the end of the reply (answered)
  bool echoed = false;     // invalid reply: it was the request itself, as the line echoed it
  // A late reply of another unit (its request had failed) that came in this one's wait, dropped
  // there: the unit it names (-1: none) and its time from that unit's request.
  int lateUnit = -1;
  int64_t lateUs = -1;
  int32_t guardDropped = 0;  // characters dropped before the request, the line going quiet
};

// The hint for a refused reply that was its own request.
inline constexpr const char* echoHint = "the line echoes what is sent: try --echo";

// The outcome of a transaction's result code.
Result resultOf(int16_t status);

}  // namespace command
