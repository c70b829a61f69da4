#include "platform/host/lines/tty/serialopen.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

namespace platform {

namespace {

// Linux's device numbers for a pty's slave side (Unix98, majors 136 to 143; the legacy BSD
// ptys, major 3) and for /dev/tty, which is whatever terminal controls the process.
constexpr unsigned unix98SlaveMajor = 136;
constexpr unsigned unix98SlaveMajors = 8;
constexpr unsigned legacySlaveMajor = 3;
constexpr unsigned ttyAuxMajor = 5;
constexpr unsigned controllingTtyMinor = 0;

bool sameDevice(dev_t device, int fd) {
  struct stat st {};
  return isatty(fd) != 0 && fstat(fd, &st) == 0 && st.st_rdev == device;
}

// The console is the terminal of the standard streams, or /dev/tty itself.
bool isOwnConsole(dev_t device) {
  if (major(device) == ttyAuxMajor && minor(device) == controllingTtyMinor) return true;
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (sameDevice(device, fd)) return true;
  }
  return false;
}

std::string permissionReason(const std::string& path, int error) {
  std::string reason = std::strerror(error);
  struct stat st {};
  const group* owner = stat(path.c_str(), &st) == 0 ? getgrgid(st.st_gid) : nullptr;
  if (owner != nullptr && owner->gr_gid != 0) {
    return reason + " (the user needs the device's group " + owner->gr_name + ": usermod -aG " +
           owner->gr_name + " USER, then log in again)";
  }
  return reason + " (the user needs the device's group, usually dialout)";
}

SerialDevice refused(SerialDevice device, SerialStatus status, int error, std::string reason) {
  device.status = status;
  device.error = error;
  device.reason = std::move(reason);
  return device;
}

constexpr const char* inUseReason = "in use by another program";

}  // namespace

std::string SerialDevice::notice() const {
  return "cannot open " + path + ": " + reason;
}

SerialDevice openSerialDevice(const std::string& path, bool readOnly) {
  SerialDevice device;
  device.path = path;
  const int fd =
      ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == EACCES || error == EPERM)
      return refused(device, SerialStatus::cannotOpen, error, permissionReason(path, error));
    // EBUSY: another program holds the terminal in exclusive mode.
    if (error == EBUSY) return refused(device, SerialStatus::inUse, error, inUseReason);
    return refused(device, SerialStatus::cannotOpen, error, std::strerror(error));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || isatty(fd) == 0 || isOwnConsole(st.st_rdev)) {
    close(fd);
    return refused(device, SerialStatus::notSerial, 0, "not a serial device");
  }
  // Root passes another's TIOCEXCL at open; the flag still tells. Nothing is changed before
  // both holds are ours, so a device in use is left as its holder has it.
  int exclusive = 0;
  if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
    close(fd);
    return refused(device, SerialStatus::inUse, EBUSY, inUseReason);
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) return refused(device, SerialStatus::inUse, error, inUseReason);
    return refused(device, SerialStatus::cannotOpen, error, std::strerror(error));
  }
  if (ioctl(fd, TIOCEXCL) != 0) {
    const int error = errno;
    flock(fd, LOCK_UN);
    close(fd);
    return refused(device, SerialStatus::cannotOpen, error, std::strerror(error));
  }
  device.fd = fd;
  device.status = SerialStatus::opened;
  return device;
}

void releaseSerialDevice(int fd) {
  if (fd < 0) return;
  ioctl(fd, TIOCNXCL);
  flock(fd, LOCK_UN);
  close(fd);
}

bool isPseudoTerminal(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned m = major(st.st_rdev);
  return (m >= unix98SlaveMajor && m < unix98SlaveMajor + unix98SlaveMajors) ||
         m == legacySlaveMajor;
}

}  // namespace platform
