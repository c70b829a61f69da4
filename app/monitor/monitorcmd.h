// vorten monitor [OPTION]...: COM1 opened to listen only, and the Modbus ASCII traffic of another
// master and its slaves decoded as it comes (monitor.h), shown in the form -o asks (monitorview.h)
// and, with --pcap, written to a capture. main hands it the command line from "monitor" on.
//
// How it works
// - The board is wired for COM1 by the subcommands' start-up (app/shell/startup.h), and the UART is
//   programmed through the port driver without raising DTR or RTS (listenline.h). Nothing is
//   ever sent.
// - The main line takes the characters from the driver's receive ring as they come, stamps each
//   with the fine clock (pcMicros) and feeds the decoder; with the ring empty it halts until the
//   next interrupt or BIOS tick, and then lets the decoder see the time that passed.
// - A break (Ctrl-C, SIGTERM, SIGHUP), q typed on the terminal that is standard input, a closed
//   standard output, or --count frames end the watch: what is still open is reported, then the
//   summary goes to standard error.
#pragma once

namespace monitor {

// Whether `word` (argv[1]) is "monitor".
bool isMonitor(const char* word);

// Runs it: argv[0] is "monitor". Gives the exit status (app/shell/exitstatus.h); the line and the
// terminal are put back before it returns.
int runMonitor(int argc, char** argv);

}  // namespace monitor

using monitor::isMonitor;
using monitor::runMonitor;
