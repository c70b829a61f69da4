// Running a subcommand over a transport: the requests of a read (split as the protocol's limits
// and --max-per-request call for, retried as --retries allows), a write, or a poll with its
// statistics, and the exit status they come to.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

#include "app/command/cmdline.h"
#include "app/command/output.h"
#include "app/command/transport.h"
#include "app/shell/exitstatus.h"

namespace command {

using shell::ExitStatus;
using enum shell::ExitStatus;

// Where time passes between requests, and where a break (Ctrl-C, SIGTERM, a key) is seen.
class Pacer {
 public:
  virtual ~Pacer() = default;
  virtual bool stopAsked() = 0;
  // Waits `ms`, or less when a stop is asked meanwhile.
  virtual void wait(int32_t ms) = 0;
};

struct Streams {
  std::FILE* out = stdout;  // data
  std::FILE* err = stderr;  // errors and notices, the poll's summary
  bool terminal = false;    // out is a terminal: a text poll redraws its table in place
  int terminalRows = 0;     // its height (0: not known); a table that does not fit is not redrawn
  bool progress = false;    // err is a terminal: a scan shows its progress there
  std::function<WallTime()> now = [] { return std::chrono::system_clock::now(); };
};

// One request a read is made of: its wire address and count, and where its points go.
struct Chunk {
  uint16_t address = 0;
  uint16_t count = 0;
  int offset = 0;
};
std::vector<Chunk> chunksOf(const ReadOptions& inv);

// The function code a write uses.
uint8_t writeFunction(const WriteOptions& inv);

int exitStatusOf(Outcome outcome);

int run(const ReadOptions& inv, Transport& transport, Pacer& pacer, const Streams& streams);
int run(const WriteOptions& inv, Transport& transport, Pacer& pacer, const Streams& streams);
int run(const PollOptions& inv, Transport& transport, Pacer& pacer, const Streams& streams);

}  // namespace command
