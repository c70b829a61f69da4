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
};

// The outcome of a transaction's result code.
Result resultOf(int16_t status);

}  // namespace command
