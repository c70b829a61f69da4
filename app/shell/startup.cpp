#include "app/shell/startup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/records.h"
#include "app/shell/line.h"
#include "platform/host/board/board.h"
#include "platform/host/board/hostoptions.h"
#include "platform/host/lines/log/trafficlog.h"
#include "platform/host/process/exitpath.h"
#include "platform/platform.h"

#ifndef VORTEN_SHELL_BUILD
#define VORTEN_SHELL_BUILD "unknown"
#endif

namespace shell {

namespace {

// Set by the break handler: the platform notices a break at its next wait and runs the handler
// there, in normal context; a run then ends after the request under way rather than at once,
// so that a poll gives its summary.
bool breakSeen = false;

int onBreak() {
  breakSeen = true;
  return 1;  // carry on: the run ends itself
}

std::string headerOf(const LineRun& run, const platform::HostOptions& host) {
  std::string text = std::string("VORTEN build ") + VORTEN_SHELL_BUILD + "; vorten " + run.name +
                     "; COM1 " + platform::comDevice(host, 0).path + "; " +
                     std::to_string(run.line.baud) + " baud; " + lineFormatName(run.line.format);
  text += run.line.rs485 ? "; RS-485" : "";
  text += run.line.echo ? "; echo dropped" : "";
  return text + run.headerTail;
}

// Whether standard output is a pipe or a socket whose reader has gone.
bool outputClosed() {
  pollfd out{STDOUT_FILENO, 0, 0};
  return poll(&out, 1, 0) > 0 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace

void reopenStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) continue;
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      ::close(opened);
    }
  }
}

int closeStandardOutput(int status) {
  errno = 0;
  const bool failed = std::fclose(stdout) != 0 && errno != EPIPE;
  if (!failed || status != exitOk) return status;
  std::fprintf(stderr, "%s: standard output: %s\n", messagePrefix, std::strerror(errno));
  return exitOutputFailed;
}

void openWithModem(const LineOptions& line) {
  openLine(line);
}

int runOnLine(const LineRun& run) {
  // A closed output ends the run by its own check (Stop), with the summary and the run's status,
  // rather than by the signal.
  signal(SIGPIPE, SIG_IGN);
  const platform::HostOptions host = hostOptionsOf(run.line);
  if (const std::string why = lineUnavailable(host); !why.empty()) {
    complain(why);
    return exitLineUnavailable;
  }
  if (!openRecords(host, headerOf(run, host), messagePrefix)) return exitLogFailed;
  if (run.prepare)
    if (const int status = run.prepare(); status != exitOk) return status;
  platform::configureBoard(host, platform::trafficLog());
  platform::ctrlbrk(onBreak);
  run.open(run.line);
  const int status = run.body();
  closeLine();
  std::fflush(stdout);
  platform::runWayOut();
  return status;
}

Stop::Stop(bool watchKey)
    : watchKey_(watchKey && isatty(STDIN_FILENO) == 1 && tcgetpgrp(STDIN_FILENO) == getpgrp()) {}

bool Stop::asked() {
  platform::delay(0);  // runs the break handler of a break marked meanwhile
  asked_ = asked_ || breakSeen;
  if (asked_) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now < nextLook_) return false;
  nextLook_ = now + lookEvery;
  asked_ = outputClosed() || keyPressed();
  return asked_;
}

// What the terminal has, without waiting: q (a line is read once Enter is pressed) or its end.
bool Stop::keyPressed() {
  if (!watchKey_) return false;
  pollfd input{STDIN_FILENO, POLLIN, 0};
  while (poll(&input, 1, 0) > 0) {
    char typed[64];
    const ssize_t n = ::read(STDIN_FILENO, typed, sizeof typed);
    if (n <= 0) return true;
    for (ssize_t i = 0; i < n; ++i)
      if (typed[i] == 'q' || typed[i] == 'Q') return true;
  }
  return false;
}

std::string unsupportedSpeed(const LineOptions& line) {
  if (speedSupported(line.baud)) return "";
  return "this build's port driver has no " + std::to_string(line.baud) + " baud";
}

int badCommandLine(const std::string& name, const std::string& error) {
  std::fprintf(stderr, "vorten %s: %s\nTry 'vorten %s --help'.\n", name.c_str(), error.c_str(),
               name.c_str());
  return exitBadCommandLine;
}

void complain(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", messagePrefix, text.c_str());
}

}  // namespace shell
