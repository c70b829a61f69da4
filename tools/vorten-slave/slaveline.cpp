/*
 * Opens the pty or serial device the slave talks through, puts it in raw mode, and manages the
 * symlink that gives a pty a stable name. Both open functions fill a Line as they go and leave it
 * partly filled on failure, so closeLine is what releases the descriptors in either case. The link
 * functions first inspect what is at the path, then record the identity of the link they make, so
 * that removal can check it is still the same one.
 */
#include "slaveline.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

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

// A speed that is not in the table gets B9600, with no error.
speed_t speedCode(int baud) {
  for (const BaudCode& b : kBaudCodes) {
    if (b.baud == baud) return b.code;
  }
  return B9600;
}

using platform::wire::Format;

// Indexed by Format.
constexpr tcflag_t kFormatFlags[] = {
    CS7 | PARENB, CS7 | PARENB | PARODD, CS7 | CSTOPB, CS8,
    CS8 | PARENB, CS8 | PARENB | PARODD, CS8 | CSTOPB,
};

// Reads errno, so it must be called before anything else can change it.
std::string failure(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Raw mode: no echo, no line editing, no character translation, reads return what is there. With
// parity the kernel checks it and hands over a character with an error as 0, which no frame takes.
bool setRaw(int fd, int baud, Format format) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  const tcflag_t flags = kFormatFlags[static_cast<std::size_t>(format)];
  // cfmakeraw has chosen 8 bits without parity; size, parity, stop bits and hardware flow control
  // are cleared here so that the format's flags alone decide. CLOCAL then ignores the modem
  // control lines.
  t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD | flags;
  if ((flags & PARENB) != 0) t.c_iflag |= INPCK;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, speedCode(baud));
  cfsetospeed(&t, speedCode(baud));
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

constexpr std::string_view kPtyDir = "/dev/pts/";

std::optional<std::string> linkTarget(const std::string& link) {
  char buf[4096];
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  // readlink cuts a long target without saying so, so a completely full buffer counts as a
  // failure.
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// Judges the text only, not whether the pty exists: /dev/pts/7 passes, /dev/pts/ and /dev/pts/ptmx
// do not.
bool isPtyPath(std::string_view path) {
  if (!path.starts_with(kPtyDir) || path.size() == kPtyDir.size()) return false;
  path.remove_prefix(kPtyDir.size());
  return path.find_first_not_of("0123456789") == std::string_view::npos;
}

enum class LinkSpot { free, oldLink, taken };

// What is at link, and for a taken one why it may not be replaced. An old link to the pty the
// slave has just opened (the kernel gave it the number of the one that is gone) is its own too.
LinkSpot inspectLink(const std::string& link, const std::string& ownPty, std::string& why) {
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and report a dangling link as absent.
  if (lstat(link.c_str(), &st) != 0) {
    if (errno == ENOENT) return LinkSpot::free;
    why = std::strerror(errno);
    return LinkSpot::taken;
  }
  if (!S_ISLNK(st.st_mode)) {
    why = "it exists and is not a symbolic link";
    return LinkSpot::taken;
  }
  const auto target = linkTarget(link);
  if (!target || !isPtyPath(*target)) {
    why = "it is a symbolic link to " + target.value_or("?") + ", not to a pty";
    return LinkSpot::taken;
  }
  // Only ENOENT shows that the old pty is gone. Any other error counts as in use, so the link is
  // kept.
  if (*target != ownPty && (lstat(target->c_str(), &st) == 0 || errno != ENOENT)) {
    why = "it points to " + *target + ", a pty that is in use";
    return LinkSpot::taken;
  }
  return LinkSpot::oldLink;
}

}  // namespace

bool openPty(Line& line, std::string& error) {
  line.fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (line.fd < 0) {
    error = failure("posix_openpt");
    return false;
  }
  const char* name = nullptr;
  // The pty must be granted and unlocked before its far end can be opened below.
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
  // Set through the far end, which also stays open in keepFd.
  if (!setRaw(line.keepFd, 9600, Format::f7N2)) {
    error = failure("raw mode on " + line.path);
    return false;
  }
  return true;
}

bool openDevice(Line& line, const std::string& path, int baud, Format format, std::string& error) {
  line.path = path;
  line.fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (line.fd < 0) {
    error = failure(path);
    return false;
  }
  // The old settings are saved before anything changes, and restore is set only once they are
  // valid. It is set ahead of setRaw, so closeLine puts them back even if that step fails.
  if (tcgetattr(line.fd, &line.saved) != 0) {
    error = failure(path + " is not a terminal");
    return false;
  }
  line.restore = true;
  if (!setRaw(line.fd, baud, format)) {
    error = failure("raw mode on " + path);
    return false;
  }
  // Discards bytes received or queued under the old speed and format.
  tcflush(line.fd, TCIOFLUSH);
  return true;
}

// Settings go back while fd is still open. The fields are then reset, so a second call does
// nothing.
void closeLine(Line& line) {
  if (line.restore) tcsetattr(line.fd, TCSANOW, &line.saved);
  line.restore = false;
  if (line.keepFd >= 0) close(line.keepFd);
  if (line.fd >= 0) close(line.fd);
  line.keepFd = line.fd = -1;
}

void dropUnreadOutput(const Line& line) {
  // What the slave writes to its own end is input at the far end, hence TCIFLUSH on keepFd. A
  // device has no keepFd and is left alone.
  if (line.keepFd >= 0) tcflush(line.keepFd, TCIFLUSH);
}

bool makeLink(const std::string& link, const std::string& target, MadeLink& made,
              std::string& error) {
  std::string why;
  const LinkSpot spot = inspectLink(link, target, why);
  if (spot == LinkSpot::taken) {
    error = "--link " + link + ": not replaced: " + why;
    return false;
  }
  // ENOENT is accepted because the old link may vanish between the inspection and this call.
  if (spot == LinkSpot::oldLink && unlink(link.c_str()) != 0 && errno != ENOENT) {
    error = failure("removing the old link " + link);
    return false;
  }
  // symlink() never replaces: what appeared at link in the meantime is refused too.
  struct stat st {};
  if (symlink(target.c_str(), link.c_str()) != 0 || lstat(link.c_str(), &st) != 0) {
    error = failure("symlink " + link);
    return false;
  }
  // Device and inode identify this very link, for removeLink to compare.
  made = {link, target, st.st_dev, st.st_ino};
  return true;
}

// An empty path means no link was made. The target is compared as well as the inode, since a file
// system may reuse the inode number for a newer link.
void removeLink(const MadeLink& made) {
  struct stat st {};
  if (made.path.empty() || lstat(made.path.c_str(), &st) != 0) return;
  if (!S_ISLNK(st.st_mode) || st.st_dev != made.dev || st.st_ino != made.ino) return;
  if (linkTarget(made.path) == made.target) unlink(made.path.c_str());
}

}  // namespace vslave
