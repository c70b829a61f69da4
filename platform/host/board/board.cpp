#include "platform/host/board/board.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/host/board/hostrunner.h"
#include "platform/host/lines/log/trafficlog.h"
#include "platform/host/lines/net/netaddress.h"
#include "platform/host/lines/net/netline.h"
#include "platform/host/lines/tty/charformat.h"
#include "platform/host/lines/tty/ttyline.h"
#include "platform/host/lines/wire/wireline.h"
#include "platform/host/process/exitpath.h"
#include "platform/pc/bios.h"

namespace platform {

namespace {

std::atomic<HostRunner*> made{nullptr};

std::string comName(int com) {
  return "COM" + std::to_string(com + 1);
}

// tcp:// and rfc2217:// name a serial device server, wire:PATH a pty in wire mode (a test
// facility); anything else is a host device.
std::unique_ptr<Line> hostLine(const HostOptions& options, TrafficLog* traffic, int com) {
  const std::string path = comDevice(options, com).path;
  LineLog* const log = traffic != nullptr ? &traffic->line(comName(com)) : nullptr;
  if (path.starts_with("wire:"))
    return std::make_unique<WireLine>(comName(com), path.substr(5), log);
  LineAddress address = parseLineAddress(path);
  if (address.network()) {
    NetLineOptions net;
    net.log = log;
    // The subcommands program the UART with the line's own format, which the server then gets.
    if (!options.formatFromUart) net.format = formatParams(options.format, 0);
    return std::make_unique<NetLine>(comName(com), std::move(address), std::move(net));
  }
  TtyOptions tty;
  tty.format = options.format;
  tty.formatFromUart = options.formatFromUart;
  tty.readOnly = options.readOnly;
  tty.rs485 = options.rs485;
  tty.echo = options.echo;
  tty.log = log;
  return std::make_unique<TtyLine>(comName(com), address.text, tty);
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
  made.store(runner);
  installRunner(runner);
  onWayOut(shutdownHostRunner);
  return *runner;
}

void shutdownHostRunner() {
  if (HostRunner* const runner = made.load()) runner->shutdown();
}

}  // namespace platform
