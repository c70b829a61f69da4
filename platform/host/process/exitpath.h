// The ways out of the program. Whatever the platform changed on the host (the terminal's modes,
// the host serial devices) is put back on every one of them: exit, a break that ends the program,
// end of console input, a signal that ends the process.
//
// Two mechanisms, one per kind of way out:
// - Restorers (onWayOut) run on the normal ways out (exit, a break, end of input). They run in
//   normal context and may do anything: stop the device thread, release the lines.
// - Device slots are what a fatal signal puts back. Its handler may interrupt any code, so it does
//   only what is safe there: for each armed slot, tcsetattr with the saved settings, the end of
//   the exclusive mode (TIOCNXCL) where the program took it, and close, nothing else (no lock, no
//   join, no sleep, no allocation). Then the signal ends the process as it would have. Every signal
//   whose default action ends the process is caught this way, but for the break signals (SIGINT,
//   SIGTERM, SIGHUP: breaks.h) and any signal the parent ignored; and the SIGXFSZ of the program's
//   own writes once it tolerates a file-size limit.
//
// A device that the platform puts into modes of its own (a host serial device, the terminal)
// holds a slot for as long as it may be open:
//
//   const int slot = reserveDeviceSlot();         // once, before the first opening
//   fd = open(...); tcgetattr(fd, &saved);
//   armDeviceSlot(slot, fd, saved, Exclusive::held); // before the first change to fd's settings
//   ... tcsetattr(fd, ...) as the device needs ...
//   if (disarmDeviceSlot(slot)) {                 // on closing, before the restore
//     tcsetattr(fd, TCSANOW, &saved);
//     ioctl(fd, TIOCNXCL);
//     close(fd);
//   }                                             // false: a fatal signal's way out has taken
//                                                 // fd (it restores and closes it): leave it be
//   releaseDeviceSlot(slot);                      // when the device is done with for good
//
// A slot may be armed and disarmed any number of times (a device that hangs up and is opened
// again). Reserving, arming, disarming and releasing take no lock either.
#pragma once

#include <signal.h>
#include <termios.h>

namespace platform {

// Registers a restorer, run once on a normal way out, newest first.
void onWayOut(void (*restore)());
// Runs the restorers (once; later calls do nothing), then puts back any device slot still armed.
void runWayOut();
// Ends the program at once with status: the restorers run, console output is flushed, and no exit
// actions run (static objects are not destroyed, streams are not closed). The break's way out.
[[noreturn]] void endNow(int status);

// A file-size limit (ulimit -f) fails the write that meets it (EFBIG), which the writer reports,
// rather than ending the program: from this call on, the SIGXFSZ that the process's own writes
// raise is let go. One that another process sends still ends it, as any fatal signal does. The
// program calls it at its start, before any file is written.
void tolerateFileSizeLimit();

// Blocks on the calling thread every signal but those of a fault in the program itself (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS); returns the mask it had. A thread started
// meanwhile inherits the mask: signals are the main line's, but a thread that faults with the
// signal blocked would end the process at once, without the handler that puts the devices back.
sigset_t blockAllButFaultSignals();

// ---- A file a fatal signal removes ----

// The temporary file of a save, named until it is put in place: a fatal signal removes it (the
// normal ways out leave that to the save's own restorer). One file at a time; a path longer than
// PATH_MAX is not taken. Takes no lock.
void removeOnFatalSignal(const char* path);
void keepOnFatalSignal();  // the file is in place, or gone

// ---- Device slots: what a fatal signal puts back ----

constexpr int noDeviceSlot = -1;
constexpr int deviceSlotCount = 16;  // the console and one device per COM port, with room to spare

// A slot of its own for one device, or noDeviceSlot when all are taken (the device then goes
// unrestored on a fatal signal; arming and disarming noDeviceSlot do nothing, and disarming it
// gives true). The first reservation catches the fatal signals.
int reserveDeviceSlot();
// Whether the program holds the device in exclusive mode (TIOCEXCL): a way out that puts the
// device back ends it, or the kernel refuses every later open until the far end closes.
enum class Exclusive : bool { no, held };

// From now until disarmed, a fatal signal or a way out sets fd back to `saved`, ends its
// exclusive mode if held, and closes it.
void armDeviceSlot(int slot, int fd, const termios& saved, Exclusive exclusive = Exclusive::no);
// The slot no longer holds fd. True when the caller still owns fd (restore and close it as it
// stands); false when a fatal signal's way out has taken it, the process being about to end.
bool disarmDeviceSlot(int slot);
// The slot is free for another device (disarmed first, should it still be armed).
void releaseDeviceSlot(int slot);

}  // namespace platform
