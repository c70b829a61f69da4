#include "platform/host/board.h"

#include <atomic>
#include <cstdlib>
#include <memory>

#include "platform/host/exitpath.h"
#include "platform/host/hostrunner.h"
#include "platform/host/netaddress.h"
#include "platform/host/netline.h"
#include "platform/host/ttyline.h"
#include "platform/pc/bios.h"

namespace platform {

namespace {

std::atomic<HostRunner*> made{nullptr};

std::string comName(int com) {
  return "COM" + std::to_string(com + 1);
}

// tcp:// and rfc2217:// name a serial device server; anything else is a host device.
std::unique_ptr<Line> hostLine(int com) {
  LineAddress address = parseLineAddress(comDevice(com));
  if (address.network()) return std::make_unique<NetLine>(comName(com), std::move(address));
  return std::make_unique<TtyLine>(comName(com), address.text);
}

}  // namespace

std::string comDevice(int com) {
  const char* named = std::getenv(("VORTEN_" + comName(com)).c_str());
  return named != nullptr ? named : "/dev/ttyS" + std::to_string(com);
}

Runner& hostRunner() {
  // Never destroyed: static destructors still use the platform at exit.
  static HostRunner* const host = [] {
    std::array<std::unique_ptr<Line>, comPorts> lines;
    for (int com = 0; com < comPorts; ++com) lines[com] = hostLine(com);
    auto* runner = new HostRunner(std::move(lines));
    installBios(runner->machine());
    made.store(runner);
    onWayOut(shutdownHostRunner);
    return runner;
  }();
  return *host;
}

void shutdownHostRunner() {
  if (HostRunner* const runner = made.load()) runner->shutdown();
}

}  // namespace platform
