// The line the slave serves: a pty of its own or a serial device, both in raw mode.
//
// On a pty the slave reads and writes the master end and a master program opens the far end. The
// slave keeps the far end open too: a pty whose far end nobody holds reads as hung up, so a master
// that opens and closes it between runs would otherwise leave the slave a dead descriptor.
#pragma once

#include <termios.h>

#include <string>

namespace vslave {

struct Line {
  int fd = -1;       // what the slave reads and writes (non-blocking)
  int keepFd = -1;   // pty only: the far end, held open
  std::string path;  // what a master opens
  bool restore = false;
  termios saved{};  // a device's settings from before, put back at the end
};

bool openPty(Line& line, std::string& error);
bool openDevice(Line& line, const std::string& path, int baud, bool eightN1, std::string& error);
void closeLine(Line& line);

// Drops what was sent on a pty but not yet read by the master, so that a new request does not
// find the tail of an old reply waiting.
void dropUnreadOutput(const Line& line);

// Points link at target, replacing whatever is at link.
bool makeLink(const std::string& link, const std::string& target, std::string& error);
// Removes link if it still points at target.
void removeLink(const std::string& link, const std::string& target);

}  // namespace vslave
