// The program's entry point: the command line (console/options.h), then the console application's
// main (console/vorten.h).
#include "app/options.h"
#include "console/vorten.h"

int main(int argc, char** argv) {
  if (const std::optional<int> status = takeCommandLine(argc, argv)) return *status;
  vortenMain();
}
