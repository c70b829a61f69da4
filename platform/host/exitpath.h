// The ways out of the program. Whatever the platform changed on the host (the terminal's modes,
// the host serial devices) is put back on every one of them: exit, a break that ends the program,
// end of console input, a fatal signal.
#pragma once

namespace platform {

// Registers a restorer, run once on the way out, newest first. A restorer may run from a signal
// handler (a fatal signal): it should do little more than tcsetattr and close.
void onWayOut(void (*restore)());
// Runs the restorers (once; later calls do nothing).
void runWayOut();
// Ends the program at once with status: the restorers run, console output is flushed, and no exit
// actions run (static objects are not destroyed, streams are not closed). The break's way out.
[[noreturn]] void endNow(int status);

}  // namespace platform
