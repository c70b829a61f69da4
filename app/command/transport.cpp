// The program's transport: every request goes to the system's transaction, modCommand.
#include "app/command/transport.h"

#include "app/shell/line.h"
#include "modbus/modnet.h"
#include "timers/pctimer.h"

#include <chrono>

namespace command {

namespace {

class CommandTransport final : public Transport {
 public:
  Result exchange(const Exchange& request) override {
    ModCommand command;
    command.unit = request.unit;
    command.function = request.function;
    command.address = request.address;
    command.count = request.count;
    command.values = request.values;
    command.results = request.results;
    command.timeoutMs = request.timeoutMs;
    command.guardMs = request.guardMs;
    const auto started = std::chrono::steady_clock::now();
    Result result = resultOf(modCommand(command));
    result.responseUs = modCmdResponseUs;
    result.echoed = modCmdEchoed;
    if (modCmdEchoed) result.reason += std::string("; ") + echoHint;
    result.lateUnit = modCmdLateUnit;
    result.lateUs = modCmdLateUs;
    result.guardDropped = modCmdGuardDropped;
    // While the fine clock reads whole BIOS ticks only (pctimer.h), the response time is taken on
    // the host's clock, from the request handed to the port to the end of the transaction.
    if (modCmdResponseUs >= 0 && pcMicrosResolution() > 1)
      result.responseUs = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - started)
                              .count();
    return result;
  }

  std::vector<LateReply> listenLate(int32_t quietMs) override {
    std::vector<LateReply> heard;
    modCmdListen(
        quietMs,
        [](uint8_t unit, int32_t us, void* context) {
          static_cast<std::vector<LateReply>*>(context)->push_back({unit, us});
        },
        &heard);
    return heard;
  }

  std::string received() const override {
    return {modCmdRxBuf, static_cast<std::size_t>(modCmdRxLength > 0 ? modCmdRxLength : 0)};
  }
};

class ComPort final : public Port {
 public:
  void setup(int32_t baud, LineFormat format) override {
    shell::LineOptions line;
    line.baud = baud;
    line.format = format;
    shell::openLine(line);
  }
  LineErrorCounts lineErrors() const override {
    const ::lineErrors counts = com.LineErrors();
    return {counts.parity, counts.framing, counts.overrun};
  }
};

}  // namespace

Transport& lineTransport() {
  static CommandTransport transport;
  return transport;
}

Port& linePort() {
  static ComPort port;
  return port;
}

}  // namespace command
