// The line the slave serves: a pty of its own or a serial device, both in raw mode.
//
// On a pty the slave reads and writes the master end and a master program opens the far end. The
// slave keeps the far end open too: a pty whose far end nobody holds reads as hung up, so a master
// that opens and closes it between runs would otherwise leave the slave a dead descriptor.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <string>

#include "platform/host/lines/wire/wire.h"

namespace vslave {

struct Line {
  int fd = -1;       // what the slave reads and writes (non-blocking)
  int keepFd = -1;   // pty only: the far end, held open
  std::string path;  // what a master opens
  bool restore = false;
  termios saved{};  // a device's settings from before, put back at the end
};

bool openPty(Line& line, std::string& error);
bool openDevice(Line& line, const std::string& path, int baud, platform::wire::Format format,
                std::string& error);
void closeLine(Line& line);

// Drops what was sent on a pty but not yet read by the master, so that a new request does not
// find the tail of an old reply waiting.
void dropUnreadOutput(const Line& line);

// The symlink the slave made, so that it removes that link and nothing else.
struct MadeLink {
  std::string path;
  std::string target;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Makes link a symlink to target. Only two things may be at link: nothing, or an old link of a
// slave's own: a symlink to /dev/pts/N where that pty no longer exists (its owner ended without
// removing the link). Anything else is left alone and refused, with the reason in error.
bool makeLink(const std::string& link, const std::string& target, MadeLink& made,
              std::string& error);
// Removes the link if it is still the one made (same file, same target).
void removeLink(const MadeLink& made);

}  // namespace vslave
