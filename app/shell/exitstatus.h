// The exit statuses of the subcommands and the monitor, one table for all (1 and 3 are the
// interactive program's too), as the manual page's exit-status table gives them.
#pragma once

namespace shell {

enum ExitStatus : int {
  exitOk = 0,               // every request answered (a broadcast: sent); --help
  exitLogFailed = 1,        // the log or the capture cannot be opened
  exitBadCommandLine = 2,   // a bad command line, or a request too long: nothing was sent
  exitTimedOut = 4,         // no reply came in time
  exitException = 5,        // an exception reply
  exitInvalidReply = 6,     // a reply that failed its checks
  exitLineUnavailable = 7,  // the line cannot be opened or connected, or another program holds it
  exitInterrupted =
      8,  // a break (Ctrl-C, SIGTERM, SIGHUP, a closed output) before the last request
};

}  // namespace shell
