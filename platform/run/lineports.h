// The host ports of a runner's lines, served alike by every runner: their descriptors join a
// wait (PollSet), what the wait found is handed back to them, what the handlers queued is passed
// on, and the machine hears which ports have news for their UARTs (Machine::wireAttention).
#pragma once

#include <poll.h>

#include <cstdint>

#include "platform/pc/machine.h"
#include "platform/run/runner.h"

namespace platform {

// The descriptors of one wait: the caller's own (an event descriptor, the console, the break's)
// and the lines' host descriptors, each with its owner (the COM port, or -1).
struct PollSet {
  static constexpr int capacity = 3 + comPorts;
  pollfd fds[capacity];
  int owner[capacity];
  nfds_t count = 0;
  // Adds a descriptor; its index.
  nfds_t add(int fd, short events, int com = -1) {
    fds[count] = {fd, events, 0};
    owner[count] = com;
    return count++;
  }
  bool ready(nfds_t index) const { return fds[index].revents != 0; }
};

class LinePorts {
 public:
  LinePorts(Lines& lines, Machine& machine) : lines_(lines), machine_(machine) {}

  // All with the device lock held. Once released, the lines are the way out's: nothing more.
  // The lines' descriptors with the events they want now.
  void addTo(PollSet& set) const;
  // Nanoseconds until a line wants its timed service; -1 for never. Asked before each wait.
  int64_t serviceIntervalNs();
  // Every line's service, with what the wait reported for its descriptor (nothing when the
  // descriptor changed meanwhile, as when a device was opened by the other side); the ports
  // whose lines had an event or wanted a timed service before the wait are the machine's to
  // look at.
  void service(const PollSet& set);
  // Passes on what the handlers queued: every line's, or only those of full lines (a
  // transmitter waiting on them needs the host to take output now).
  void flush();
  void flushBusy();
  // Hands the lines to the way out: each is restored once.
  void release();
  bool released() const { return released_; }

 private:
  Lines& lines_;
  Machine& machine_;
  bool released_ = false;
  uint8_t timed_ = 0;  // the ports whose lines wanted a timed service at the last ask
};

}  // namespace platform
