#include "app/command/subcommand.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <type_traits>
#include <variant>

#include "app/command/scan.h"
#include "app/command/session.h"
#include "app/shell/startup.h"
#include "platform/platform.h"

namespace command {

namespace {

// Waits on the platform's delay, which serves the line and runs the break handler, in slices short
// enough that a stop is seen within one. A poll also ends at the key typed on its terminal.
class LinePacer final : public Pacer {
 public:
  explicit LinePacer(bool watchKey) : stop_(watchKey) {}

  bool stopAsked() override { return stop_.asked(); }

  void wait(int32_t ms) override {
    constexpr int32_t slice = 20;
    for (int32_t left = ms; left > 0 && !stopAsked(); left -= slice)
      platform::delay(static_cast<unsigned>(std::min(left, slice)));
  }

 private:
  shell::Stop stop_;
};

Streams streamsOfTheProcess() {
  Streams streams;
  streams.terminal = isatty(1) == 1;
  winsize size{};
  if (streams.terminal && ioctl(1, TIOCGWINSZ, &size) == 0) streams.terminalRows = size.ws_row;
  streams.progress = isatty(2) == 1;
  return streams;
}

// The run of one verb on the line, once the start-up has opened it.
template <typename Options>
int runVerb(const Options& options, Pacer& pacer, const Streams& streams) {
  if constexpr (std::is_same_v<Options, DetectOptions>)
    return runDetect(options, lineTransport(), linePort(), pacer, streams);
  else if constexpr (std::is_same_v<Options, ScanOptions>)
    return runScan(options, lineTransport(), pacer, streams);
  else
    return run(options, lineTransport(), pacer, streams);
}

int runOnLine(const Invocation& invocation) {
  const CommonOptions& common = commonOf(invocation);
  shell::LineRun line;
  line.name = verbName(common.verb);
  line.line = common.line;
  line.headerTail = "; unit " + std::to_string(common.unit);
  line.body = [&invocation, &common] {
    LinePacer pacer(common.verb == Verb::poll);
    const Streams streams = streamsOfTheProcess();
    return std::visit([&](const auto& options) { return runVerb(options, pacer, streams); },
                      invocation);
  };
  return shell::runOnLine(line);
}

}  // namespace

bool isSubcommand(const char* word) {
  return word != nullptr && verbFromName(word).has_value();
}

int runSubcommand(int argc, char** argv) {
  const Parsed parsed = parseInvocation(argc, argv);
  const char* verb = argv[0];
  if (!parsed.error.empty()) return shell::badCommandLine(verb, parsed.error);
  const CommonOptions& common = commonOf(parsed.invocation);
  if (common.help) {
    std::fputs(usageOf(common.verb).c_str(), stdout);
    return exitOk;
  }
  if (const std::string why = shell::unsupportedSpeed(common.line); !why.empty())
    return shell::badCommandLine(verb, why);
  return runOnLine(parsed.invocation);
}

}  // namespace command
