#include "slaveline.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vslave {

namespace {

struct BaudCode {
  int baud;
  speed_t code;
};

const BaudCode kBaudCodes[] = {
    {1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
};

speed_t speedCode(int baud) {
  for (const BaudCode& b : kBaudCodes) {
    if (b.baud == baud) return b.code;
  }
  return B9600;
}

std::string failure(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Raw mode: no echo, no line editing, no character translation, reads return what is there.
bool setRaw(int fd, int baud, bool eightN1) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD | (eightN1 ? CS8 : CS7 | CSTOPB);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, speedCode(baud));
  cfsetospeed(&t, speedCode(baud));
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace

bool openPty(Line& line, std::string& error) {
  line.fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (line.fd < 0) {
    error = failure("posix_openpt");
    return false;
  }
  const char* name = nullptr;
  if (grantpt(line.fd) != 0 || unlockpt(line.fd) != 0 || (name = ptsname(line.fd)) == nullptr) {
    error = failure("pty set-up");
    return false;
  }
  line.path = name;
  line.keepFd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (line.keepFd < 0) {
    error = failure(line.path);
    return false;
  }
  if (!setRaw(line.keepFd, 9600, false)) {
    error = failure("raw mode on " + line.path);
    return false;
  }
  return true;
}

bool openDevice(Line& line, const std::string& path, int baud, bool eightN1, std::string& error) {
  line.path = path;
  line.fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (line.fd < 0) {
    error = failure(path);
    return false;
  }
  if (tcgetattr(line.fd, &line.saved) != 0) {
    error = failure(path + " is not a terminal");
    return false;
  }
  line.restore = true;
  if (!setRaw(line.fd, baud, eightN1)) {
    error = failure("raw mode on " + path);
    return false;
  }
  tcflush(line.fd, TCIOFLUSH);
  return true;
}

void closeLine(Line& line) {
  if (line.restore) tcsetattr(line.fd, TCSANOW, &line.saved);
  line.restore = false;
  if (line.keepFd >= 0) close(line.keepFd);
  if (line.fd >= 0) close(line.fd);
  line.keepFd = line.fd = -1;
}

void dropUnreadOutput(const Line& line) {
  if (line.keepFd >= 0) tcflush(line.keepFd, TCIFLUSH);
}

bool makeLink(const std::string& link, const std::string& target, std::string& error) {
  // A new name first, then rename over link: rename replaces what is there in one step.
  const std::string fresh = link + ".new" + std::to_string(getpid());
  unlink(fresh.c_str());
  if (symlink(target.c_str(), fresh.c_str()) != 0) {
    error = failure("symlink " + fresh);
    return false;
  }
  if (rename(fresh.c_str(), link.c_str()) != 0) {
    error = failure("rename to " + link);
    unlink(fresh.c_str());
    return false;
  }
  return true;
}

void removeLink(const std::string& link, const std::string& target) {
  char buf[4096];
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == target) unlink(link.c_str());
}

}  // namespace vslave
