// vorten-slave: a Modbus ASCII slave on a pty or a serial device, with fault options for testing
// a master. It runs until SIGTERM, SIGINT or SIGHUP and then ends with status 0, its link removed.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "logsink.h"
#include "options.h"
#include "server.h"
#include "slaveline.h"

namespace {

int stopPipe[2] = {-1, -1};

// Only wakes the loop; everything else happens there.
void onStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(stopPipe[1], &byte, 1);
  errno = saved;
}

bool installSignals() {
  if (pipe2(stopPipe, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    if (sigaction(sig, &sa, nullptr) != 0) return false;
  }
  // A log write that fails (a reader gone, a file past its size limit) must not end the slave.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  return true;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "vorten-slave: %s\n", message.c_str());
  return 1;
}

// "unit 1" or "units 1,5,10-20".
std::string unitsServed(const vslave::Options& options) {
  return (options.units.count() == 1 ? "unit " : "units ") + options.unitText;
}

// " in wire mode at 9600 7E1", or nothing.
std::string wireNote(const vslave::Options& options) {
  if (!options.wire) return "";
  return " in wire mode at " + std::to_string(options.baud) + " " +
         platform::wire::formatName(options.format);
}

}  // namespace

#ifndef VORTEN_BUILD_VERSION
#define VORTEN_BUILD_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  const vslave::ParsedOptions parsed = vslave::parseOptions(argc, argv);
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "vorten-slave: %s\nTry 'vorten-slave --help'.\n", parsed.error.c_str());
    return 2;
  }
  const vslave::Options& options = parsed.options;
  if (options.help) {
    std::fputs(vslave::kUsage, stdout);
    return 0;
  }
  if (options.version) {
    std::printf("vorten-slave %s\n", VORTEN_BUILD_VERSION);
    return 0;
  }
  if (!installSignals()) return fail(std::string("signals: ") + std::strerror(errno));

  vslave::Line line;
  std::string error;
  const bool opened =
      options.device.empty()
          ? vslave::openPty(line, error)
          : vslave::openDevice(line, options.device, options.baud, options.format, error);
  if (!opened) {
    vslave::closeLine(line);
    return fail(error);
  }

  vslave::LogSink log;
  if (!options.logPath.empty() && !log.open(options.logPath, error)) {
    vslave::closeLine(line);
    return fail(error);
  }
  vslave::MadeLink link;
  if (!options.link.empty() && !vslave::makeLink(options.link, line.path, link, error)) {
    vslave::closeLine(line);
    return fail(error);
  }

  std::printf("vorten-slave: serving %s on %s%s\n", unitsServed(options).c_str(), line.path.c_str(),
              wireNote(options).c_str());
  std::fflush(stdout);
  if (options.wire)
    std::fprintf(stderr, "vorten-slave: the master opts in too: vorten scan -d wire:%s\n",
                 (options.link.empty() ? line.path : options.link).c_str());

  vslave::Server server(options, line, log, stopPipe[0]);
  const int status = server.run();

  vslave::removeLink(link);
  vslave::closeLine(line);
  if (log.dropped() > 0) {
    std::fprintf(stderr, "vorten-slave: %ld log lines dropped\n", log.dropped());
  }
  return status;
}
