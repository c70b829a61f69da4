// Runners drive the emulated machine (platform/pc/machine.h): they own the host side of its
// lines and decide when its device side steps and where the program waits.
//
// - HostRunner (platform/host/board/hostrunner.h) is the program's: a device thread for the tick
//   hook and the times the main line is busy, and waits in which the main line serves its own
//   lines.
// - SyncRunner (platform/testing/syncrunner.h) is for deterministic tests: the device side runs
//   only when the test steps it or the main line halts, on the caller's thread; it alone runs on
//   a simulated clock.
// Both serve their lines' host ports through LinePorts (platform/run/lineports.h).
//
// The platform's port, interrupt and vector operations (platform.h) reach the installed runner's
// machine; its waits (halt, delay, the console's key and line waits) are the runner's.
#pragma once

#include <signal.h>

#include <array>
#include <cstdint>
#include <memory>

#include "platform/pc/line.h"
#include "platform/pc/machine.h"

namespace platform {

// The lines behind COM1 to COM4 that a runner owns (a null entry: nothing on that line), and the
// same as the machine's wires.
using Lines = std::array<std::unique_ptr<Line>, comPorts>;
inline std::array<Wire*, comPorts> wiresOf(const Lines& lines) {
  std::array<Wire*, comPorts> wires{};
  for (int com = 0; com < comPorts; ++com) wires[com] = lines[com].get();
  return wires;
}

class Runner {
 public:
  virtual ~Runner() = default;

  virtual Machine& machine() = 0;

  // A port access by the main line (a handler's own accesses go straight to its machine).
  virtual uint8_t in(uint16_t port) { return machine().in(port); }
  virtual void out(uint16_t port, uint8_t value) { machine().out(port, value); }

  // Until an interrupt has been delivered since the last halt returned, or the next BIOS tick
  // boundary has passed, or (`atMostNs` >= 0) that many nanoseconds have passed. The host
  // runner's bounded halt sleeps to its bound; a runner may end any halt sooner (its callers
  // look again and halt again).
  virtual void halt(int64_t atMostNs = -1) = 0;
  // Until an interrupt, or until the BIOS count reaches `biosCount` (one past the day's last
  // tick and beyond: the next day's). The host runner sleeps to it; by default one halt.
  virtual void haltUntilTicks(int64_t biosCount) {
    (void)biosCount;
    halt();
  }
  // Until `deadlineNs` on the clock in use (a simulated one is moved on to it), or until one of
  // the signals that `signalsLetIn` lets in arrives (the caller blocks them otherwise), or a
  // break. The serial lines are served meanwhile.
  virtual void pause(int64_t deadlineNs, const sigset_t* signalsLetIn) = 0;
  // Until `fd` can be read (or has hung up), `timeoutNs` has passed (-1: no limit), or a signal
  // that `signalsLetIn` lets in arrives: as ppoll, > 0, 0 or -1 with errno. The serial lines are
  // served meanwhile.
  virtual int waitReadable(int fd, int64_t timeoutNs, const sigset_t* signalsLetIn) = 0;

  // Stops whatever runs on its own and restores the host devices; the bus stays usable, with
  // nothing on the lines. Safe to call more than once.
  virtual void shutdown() {}
};

// The installed runner: the program's board installs the host runner
// (platform/host/board/board.h), a test its own. Using the hardware with none installed is a
// fault that ends the program with a message.
Runner& runner();
void installRunner(Runner* runner);  // nullptr: none
// Inside an interrupt handler the machine that delivered it, else the runner's.
Machine& machine();

}  // namespace platform
