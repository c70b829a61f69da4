/*
 * Builds the emulated PC from the options, one line per COM port moved into a single runner, and
 * keeps its pointer in an atomic through which the exit hook, which takes no arguments, reaches
 * it.
 */
#include "platform/host/board/board.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/host/board/hostrunner.h"
#include "platform/host/board/linekinds.h"
#include "platform/host/lines/log/trafficlog.h"
#include "platform/host/process/exitpath.h"
#include "platform/pc/bios.h"

namespace platform {

namespace {

std::atomic<HostRunner*> made{nullptr};

std::string comName(int com) {
  // Ports count from 0, their names from 1: com 0 gives COM1.
  return "COM" + std::to_string(com + 1);
}

std::unique_ptr<Line> hostLine(const HostOptions& options, TrafficLog* traffic, int com) {
  LineLog* const log = traffic != nullptr ? &traffic->line(comName(com)) : nullptr;
  return makeLine(parseLineName(comDevice(options, com).path), options, comName(com), log);
}

}  // namespace

Runner& configureBoard(const HostOptions& options, TrafficLog* log) {
  if (made.load() != nullptr) {
    std::fputs("vorten: the board was configured twice\n", stderr);
    std::abort();
  }
  Lines lines;
  for (int com = 0; com < comPorts; ++com) lines[com] = hostLine(options, log, com);
  // Never destroyed: static destructors still use the platform at exit.
  auto* runner = new HostRunner(std::move(lines));
  installBios(runner->machine());
  // Set before the exit hook is registered, so that the hook finds the runner to shut down.
  made.store(runner);
  installRunner(runner);
  onWayOut(shutdownHostRunner);
  return *runner;
}

void shutdownHostRunner() {
  // Still null if the program leaves before configureBoard stored a runner: nothing to restore
  // then.
  if (HostRunner* const runner = made.load()) runner->shutdown();
}

}  // namespace platform
