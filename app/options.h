// The command line of vorten. Every option is about how the emulated PC meets the host (which
// device each COM port is wired to, the character format, the traffic log, RS-485); the program's
// own settings stay those of VORTEN.CFG and the communication menu. With no arguments the program
// runs as it always has.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/host/board/hostoptions.h"

enum class CommandAction { run, help, version, list, bad };

struct CommandLine {
  CommandAction action = CommandAction::run;
  platform::HostOptions host;
  std::string error;  // for bad: what was wrong, one line
};

extern const char usageText[];

// Parses argv with getopt_long; may be called again (it starts getopt afresh).
CommandLine parseCommandLine(int argc, char** argv);

// The option words of the interactive program: "--com1", ..., "-h", "-V".
std::vector<std::string> commandLineOptionWords();

// "VORTEN revision 2.02 9/16/95" and the build's version, two lines.
std::string versionText();

// Acts on the command line. For --help, --version, --list and a bad command line it prints what
// they call for and gives the exit status. Otherwise it opens the traffic log if one was asked
// for, configures the board from the host options, and gives no status: the program is to run.
// A log that cannot be opened ends the program with status 1 before it starts.
std::optional<int> takeCommandLine(int argc, char** argv);
