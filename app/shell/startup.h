// The one start-up of the subcommands and the monitor, from the command line to the exit status:
//
//   main:            reopenStandardDescriptors()   before anything is opened
//   the subcommand:  runOnLine({name, line, ...})   its body runs with COM1 open
//   main:            closeStandardOutput(status)   what is still buffered, written and closed
//
// runOnLine computes the board's options once, tries the line (status 7 when it cannot be opened
// or connected), opens the records (status 1), configures the board, takes the break (Ctrl-C,
// SIGTERM, SIGHUP), opens COM1, runs the body, and on its way out closes COM1, flushes the output
// and puts back what the platform changed (the line's settings, the terminal).
//
// Standard input: a run reads it only when it is the terminal in the foreground, for the key
// that ends a poll or a watch (q, then Enter; or Ctrl-D). Anything else on standard input (a
// pipe, a file, a script's own input) is never read, and its end ends nothing.
#pragma once

#include <chrono>

#include <functional>
#include <string>

#include "app/shell/exitstatus.h"
#include "app/shell/lineoptions.h"

namespace shell {

// A closed descriptor 0, 1 or 2 is opened on /dev/null, so that no device or file the run opens
// lands there (and is taken for the console, or written as output).
void reopenStandardDescriptors();

// Closes standard output at the end of a subcommand: output that could not be written at the
// last (a write or close that fails, EPIPE aside) turns a success into exitOutputFailed.
int closeStandardOutput(int status);

void openWithModem(const LineOptions& line);

struct LineRun {
  std::string name;  // "read", "monitor": in the log's first line
  LineOptions line;
  std::string headerTail;  // what the log's first line adds after the format ("; unit 1")
  // Opens COM1 (openLine, line.h, raising DTR and RTS as the menus do; the monitor listens only).
  void (*open)(const LineOptions& line) = openWithModem;
  // Before the board is configured, after the records are open: a status other than 0 ends the
  // run there (the monitor's own capture).
  std::function<int()> prepare;
  std::function<int()> body;  // with COM1 open: the run's status
};

int runOnLine(const LineRun& run);

// What ends a run before its end: a break, a closed standard output (a pipe whose reader went
// away), or, with `watchKey`, the key typed on the terminal. A break is seen at once; the output
// and the terminal are looked at once every lookEvery at most, so that a poll back to back spends
// no system calls on them for each request.
class Stop {
 public:
  explicit Stop(bool watchKey);
  // Also lets the platform run the break handler of a break marked meanwhile.
  bool asked();

  static constexpr std::chrono::milliseconds lookEvery{20};

 private:
  bool keyPressed();
  bool watchKey_;
  bool asked_ = false;
  std::chrono::steady_clock::time_point nextLook_{};
};

// "this build's port driver has no 57600 baud" when it has none; empty otherwise.
std::string unsupportedSpeed(const LineOptions& line);

// "vorten NAME: error" and the pointer to the help, on standard error: status 2.
int badCommandLine(const std::string& name, const std::string& error);

// A message of the run's own on standard error: "VORTEN: text".
void complain(const std::string& text);
inline constexpr const char* messagePrefix = "VORTEN";

}  // namespace shell
