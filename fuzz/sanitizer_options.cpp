// Linked into every fuzz target. The program's start-up installs its own handler for the fatal
// signals (it puts the terminal and the serial devices back, then passes the signal on to the
// action that was there before it). libFuzzer, which sets up its handlers later, then leaves those
// signals alone, so an abort from a failed check would end the process without a report and
// without the input being kept. With handle_abort the sanitizer's handler is in place before the
// program's, and every fatal signal ends in a sanitizer report, which libFuzzer turns into a
// finding with the input saved.
extern "C" const char* __asan_default_options() {
  return "handle_abort=1";
}

#include <signal.h>

#include <initializer_list>

// libFuzzer keeps its time limits with SIGALRM and stops cleanly on SIGINT, SIGTERM, SIGUSR1,
// SIGUSR2 and SIGXFSZ, but it installs its handlers only for signals nobody handles yet. The
// program's start-up has caught them (to put its devices back on the way out); a target whose
// start-up runs the program's code gives them back in its LLVMFuzzerInitialize, before libFuzzer
// looks.
void leaveSignalsToLibFuzzer() {
  for (const int signal : {SIGALRM, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGXFSZ}) {
    ::signal(signal, SIG_DFL);
  }
}
