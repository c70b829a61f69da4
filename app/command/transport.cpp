// The program's transport: every request goes to the system's transaction, modCommand.
#include "app/command/transport.h"
#include "modbus/modnet.h"
#include "app/command/outcome.h"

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
    Result result = resultOf(modCommand(command));
    result.responseUs = modCmdResponseUs;
    return result;
  }
};

}  // namespace

Transport& lineTransport() {
  static CommandTransport transport;
  return transport;
}

}  // namespace command
