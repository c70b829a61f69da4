// The break service, shared by the console and the DOS operations: a break (a signal, or the end
// of console input) is marked when it happens and serviced by the next operation that checks.
// A mark also makes an event descriptor readable, which every wait of the main line watches: a
// break that comes just before a wait still ends it at once, with no signal mask to juggle.
#pragma once

#include <signal.h>

namespace platform::breaks {

void mark();            // a break happened
bool pending();         // one is marked and not yet serviced
void servicePending();  // runs the registered handler if a break is marked (may end the program)
void catchSignals();    // installs the break signals' handlers (once)
sigset_t signalSet();   // the break signals
int wakeFd();           // readable once a break was marked (-1 before catchSignals)
void drainWake();       // makes it unreadable again

}  // namespace platform::breaks
