#include "platform/host/board.h"

#include <atomic>
#include <memory>

#include "platform/host/exitpath.h"
#include "platform/host/hostoptions.h"
#include "platform/host/hostrunner.h"
#include "platform/host/netaddress.h"
#include "platform/host/netline.h"
#include "platform/host/trafficlog.h"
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
  LineAddress address = parseLineAddress(comDevice(com).path);
  TrafficLog* const traffic = trafficLog();
  LineLog* const log = traffic != nullptr ? &traffic->line(comName(com)) : nullptr;
  if (address.network()) {
    NetLineOptions net;
    net.log = log;
    return std::make_unique<NetLine>(comName(com), std::move(address), std::move(net));
  }
  const HostOptions& options = hostOptions();
  TtyOptions tty;
  tty.format = options.format;
  tty.rs485 = options.rs485;
  tty.echo = options.echo;
  tty.log = log;
  return std::make_unique<TtyLine>(comName(com), address.text, tty);
}

}  // namespace

void rewireBoard() {
  HostRunner* const runner = made.load();
  if (runner == nullptr) return;  // made later, from the choices as they are then
  for (int com = 0; com < comPorts; ++com) runner->replaceLine(com, hostLine(com));
}

Runner& hostRunner() {
  // Never destroyed: static destructors still use the platform at exit.
  static HostRunner* const host = [] {
    Lines lines;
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
