// Opening a host serial device for VORTEN alone.
//
// The device is opened non-blocking (a modem line's carrier must not hold up the open) and is
// refused unless it is a terminal other than VORTEN's own console: a regular file, a FIFO,
// /dev/null or /dev/zero would take requests and never answer, and the console would mix the
// line's bytes with the operator's keys. It is then held two ways, because programs use either:
// flock(LOCK_EX | LOCK_NB) on the open descriptor, and the terminal's exclusive mode (TIOCEXCL),
// under which the kernel refuses further opens (except to root, who is told by TIOCGEXCL). A
// device another program holds is left exactly as that program has it: nothing is changed on it
// before both holds are ours.
#pragma once

#include <string>

namespace platform {

enum class SerialStatus {
  opened,
  cannotOpen,  // open(2) failed; `error` tells why
  notSerial,   // not a terminal, or VORTEN's own console
  inUse,       // another program holds it
};

struct SerialDevice {
  int fd = -1;  // held for VORTEN alone; -1 unless opened
  SerialStatus status = SerialStatus::cannotOpen;
  int error = 0;       // errno of the failure, 0 for notSerial
  std::string reason;  // why not, without the device: "in use by another program"
  std::string path;
  // One line naming the device and why it cannot be used: "cannot open PATH: REASON".
  std::string notice() const;
};

// Opens `path` (O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) and takes both holds. A permission
// failure's reason names the group the device belongs to, which the user needs.
// `readOnly`: O_RDONLY in place of O_RDWR, for a line the program only listens to.
SerialDevice openSerialDevice(const std::string& path, bool readOnly = false);

// Gives up both holds and closes the descriptor. Only system calls that are safe on a way out of
// the program, a signal's included.
void releaseSerialDevice(int fd);

// True for the slave side of a pseudo-terminal: not a wire, whatever its termios says.
bool isPseudoTerminal(int fd);

}  // namespace platform
