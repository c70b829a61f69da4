// The subcommands beside the interactive program: vorten read|write|poll|scan|detect ...
// (cmdline.h). main hands them the command line from the subcommand's name on.
#pragma once

namespace command {

// Whether `word` (argv[1]) names a subcommand.
bool isSubcommand(const char* word);

// Runs one: argv[0] is its name. Gives the exit status (session.h); the line and the terminal
// are put back before it returns.
int runSubcommand(int argc, char** argv);

}  // namespace command

using command::isSubcommand;
using command::runSubcommand;
