// The program's entry point: a subcommand (app/command/subcommand.h), the monitor, the profiles,
// the gateway (app/gateway/gateway.h), or the command line (app/options.h) and then the console
// application's main (console/vorten.h).
#include "app/command/profileuse.h"
#include "app/command/subcommand.h"
#include "app/gateway/gateway.h"
#include "app/monitor/monitorcmd.h"
#include "app/options.h"
#include "app/shell/startup.h"
#include "console/vorten.h"

int main(int argc, char** argv) {
  shell::reopenStandardDescriptors();  // before anything is opened
  if (argc > 1 && isSubcommand(argv[1]))
    return shell::closeStandardOutput(runSubcommand(argc - 1, argv + 1));
  if (argc > 1 && isMonitor(argv[1]))
    return shell::closeStandardOutput(runMonitor(argc - 1, argv + 1));
  if (argc > 1 && isProfiles(argv[1])) return runProfiles(argc - 1, argv + 1);
  if (argc > 1 && gateway::isGateway(argv[1])) return gateway::runGateway(argc - 1, argv + 1);
  if (const std::optional<int> status = takeCommandLine(argc, argv)) return *status;
  vortenMain();
}
