#include "app/command/subcommand.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "app/command/profileuse.h"
#include "app/command/scan.h"
#include "app/command/session.h"
#include "app/shell/line.h"
#include "app/shell/startup.h"
#include "platform/host/board/linekinds.h"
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

// The run of one verb on the line, once the start-up has opened it.
template <typename Options>
int runVerb(const Options& options, Pacer& pacer, const Streams& streams) {
  if constexpr (std::is_same_v<Options, DetectOptions>) {
    std::optional<Detected> found;
    const int status = runDetect(options, lineTransport(), linePort(), pacer, streams, &found);
    return keepDetected(options, found, status);
  } else if constexpr (std::is_same_v<Options, ScanOptions>)
    return runScan(options, lineTransport(), pacer, streams);
  else
    return run(options, lineTransport(), pacer, streams);
}

// Scan and detect on a plain pty find an answer at every setting: said before they start.
// scan and detect say first when the line cannot tell one setting from another.
void tellPlainPty(const CommonOptions& common) {
  if (common.verb != Verb::scan && common.verb != Verb::detect) return;
  const std::string path = platform::comDevice(shell::hostOptionsOf(common.line), 0).path;
  if (shell::isPlainPty(common.line))
    std::fprintf(stderr,
                 "%s: %s: %s is a pty: it carries no speed or format, so every setting "
                 "answers (a simulator in wire mode is read with -d wire:%s)\n",
                 shell::messagePrefix, verbName(common.verb), path.c_str(), path.c_str());
  else if (common.verb == Verb::detect &&
           platform::parseLineName(path).kind == platform::LineKind::tcp)
    std::fprintf(stderr,
                 "%s: detect: %s is a raw TCP port: its server fixes the speed and format, so "
                 "every setting answers alike (rfc2217:// carries them)\n",
                 shell::messagePrefix, path.c_str());
}

int runOnLine(const Invocation& invocation) {
  const CommonOptions& common = commonOf(invocation);
  tellPlainPty(common);
  shell::LineRun line;
  line.name = verbName(common.verb);
  line.line = common.line;
  line.headerTail = "; unit " + std::to_string(common.unit);
  line.body = [&invocation, &common] {
    LinePacer pacer(common.verb == Verb::poll);
    const Streams streams =
        standardStreams(platform::comDevice(shell::hostOptionsOf(common.line), 0).path);
    return std::visit([&](const auto& options) { return runVerb(options, pacer, streams); },
                      invocation);
  };
  return shell::runOnLine(line);
}

}  // namespace

bool isSubcommand(const char* word) {
  return word != nullptr && verbFromName(word).has_value();
}

// A profile's fault, in one line: the file, the line and what is wrong.
int badProfile(const std::string& error) {
  shell::complain(error);
  return exitBadCommandLine;
}

int runSubcommand(int argc, char** argv) {
  const std::vector<std::string> words(argv, argv + argc);
  Parsed parsed = parseInvocation(words);
  const char* verb = argv[0];
  if (!parsed.error.empty()) return shell::badCommandLine(verb, parsed.error);
  if (const std::string why = applyProfile(words, parsed); !why.empty()) return badProfile(why);
  if (!parsed.error.empty()) return shell::badCommandLine(verb, parsed.error);
  if (const DetectOptions* detect = std::get_if<DetectOptions>(&parsed.invocation))
    if (const std::string why = checkSaveTarget(*detect); !why.empty()) return badProfile(why);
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
