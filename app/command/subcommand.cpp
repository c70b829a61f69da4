#include "app/command/subcommand.h"
#include "app/records.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "app/command/inputend.h"
#include "app/command/line.h"
#include "app/command/scan.h"
#include "app/command/session.h"
#include "app/gateway/gateway.h"
#include "platform/host/lines/log/trafficlog.h"
#include "platform/host/process/exitpath.h"
#include "platform/platform.h"

namespace command {

namespace {

// Set by the break handler: the platform notices a break (Ctrl-C, SIGTERM, SIGHUP) at its next
// wait and runs the handler there, in normal context; a subcommand then ends after the request
// under way rather than at once, so that a poll gives its summary.
bool breakSeen = false;

int onBreak() {
  breakSeen = true;
  return 1;  // carry on: the subcommand ends itself
}

// Waits on the platform's delay, which serves the line and runs the break handler, in slices short
// enough that a stop is seen within one. For a poll, input that is a pipe or a socket is watched
// for its end (as the menus end at the end of their input); a terminal's is left to the terminal.
class LinePacer final : public Pacer {
 public:
  explicit LinePacer(bool watchInput) : input_(watchInput) {}

  bool stopAsked() override {
    platform::delay(0);  // runs the break handler of a break marked meanwhile
    return breakSeen || input_.reached();
  }

  void wait(int32_t ms) override {
    constexpr int32_t slice = 20;
    for (int32_t left = ms; left > 0 && !stopAsked(); left -= slice)
      platform::delay(static_cast<unsigned>(std::min(left, slice)));
  }

 private:
  InputEnd input_;
};

int badCommandLine(const char* verb, const std::string& error) {
  std::fprintf(stderr, "vorten %s: %s\nTry 'vorten %s --help'.\n", verb, error.c_str(), verb);
  return exitBadCommandLine;
}

// The first line of the log: the build, the subcommand and the line it runs on.
std::string recordsHeader(const Invocation& inv) {
  const platform::ComDevice device = platform::comDevice(hostOptionsOf(inv.line), 0);
  return std::string("VORTEN build ") + VORTEN_COMMAND_BUILD + "; vorten " + verbName(inv.verb) +
         "; COM1 " + device.path + "; " + std::to_string(inv.line.baud) + " baud; " +
         lineFormatName(inv.line.format) + "; unit " + std::to_string(inv.unit);
}

int runOnLine(const Invocation& inv) {
  if (const std::string why = lineUnavailable(inv.line); !why.empty()) {
    std::fprintf(stderr, "vorten: %s\n", why.c_str());
    return exitLineUnavailable;
  }
  if (!openRecords(hostOptionsOf(inv.line), recordsHeader(inv))) return exitLogFailed;
  wireHost(inv.line);
  platform::ctrlbrk(onBreak);
  openLine(inv.line);
  LinePacer pacer(inv.verb == Verb::poll);
  Streams streams;
  streams.terminal = isatty(1) == 1;
  winsize size{};
  if (streams.terminal && ioctl(1, TIOCGWINSZ, &size) == 0) streams.terminalRows = size.ws_row;
  streams.progress = isatty(2) == 1;
  const int status = inv.verb == Verb::detect
                         ? runDetect(inv, lineTransport(), linePort(), pacer, streams)
                         : run(inv, lineTransport(), pacer, streams);
  closeLine();
  std::fflush(stdout);
  platform::runWayOut();
  return status;
}

}  // namespace

bool isSubcommand(const char* word) {
  return word != nullptr && (verbFromName(word).has_value() || std::string(word) == gateway::verb);
}

int runSubcommand(int argc, char** argv) {
  if (argv[0] == std::string(gateway::verb)) return gateway::runGateway(argc, argv);
  const Parsed parsed = parseInvocation(argc, argv);
  const char* verb = argv[0];
  if (!parsed.error.empty()) return badCommandLine(verb, parsed.error);
  if (parsed.invocation.help) {
    std::fputs(usageOf(parsed.invocation.verb).c_str(), stdout);
    return exitOk;
  }
  if (!speedSupported(parsed.invocation.line.baud))
    return badCommandLine(verb, "this build's port driver has no " +
                                    std::to_string(parsed.invocation.line.baud) + " baud");
  return runOnLine(parsed.invocation);
}

}  // namespace command
