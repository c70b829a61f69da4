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
