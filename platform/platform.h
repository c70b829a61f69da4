// The platform: what the system's modules take from the console, the files, DOS, the BIOS and the
// PC hardware. The modules above (console/, modbus/, serial/, timers/) reach the host only through
// the operations declared here.
//
// Principles of operation
// - Console and DOS services keep the DOS meaning the callers rely on: a key read is one code (a
//   function or cursor key gives 0 and then its PC scan code), a line read is bounded by the
//   caller's buffer, files are binary streams in the current directory.
// - A break (Ctrl-C, Ctrl-Break, SIGTERM, SIGHUP, end of console input) is only marked when it
//   happens; the next console or file operation notices it and runs the handler given to ctrlbrk
//   in normal context, as DOS did. A zero result ends the program at once with status 0.
// - The PC hardware is an emulated machine (machine.h): port I/O reaches device models, the
//   interrupt flag is a lock that an interrupt handler also takes, handlers run from the vector
//   table. The terminal and the host serial devices are restored on every way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace platform {

// ---- Console (conio) -------------------------------------------------------------------------
void clrscr();
int printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int getche();  // waits for a key, shows it, returns its code
int getch();   // waits for a key, returns its code without showing it
int kbhit();   // non-zero when a key is waiting (always 0 when input is not a terminal)
// Reads one line without its line end into buf (size bytes, NUL included); a longer line is cut
// at the buffer and the rest of it is dropped.
char* gets(char* buf, std::size_t size);
template <std::size_t N>
char* gets(char (&buf)[N]) {
  return gets(buf, N);
}
int sscanf(const char* text, const char* format, ...) __attribute__((format(scanf, 2, 3)));
int toupper(int c);
std::size_t strlen(const char* text);

// ---- DOS ------------------------------------------------------------------------------------
void delay(unsigned milliseconds);
std::FILE* fopen(const char* name, const char* mode);
char* fgets(char* buf, int count, std::FILE* stream);
int fprintf(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
int fclose(std::FILE* stream);  // 0, or EOF when the stream could not be written out
int fcloseall();                // closes every stream opened with fopen; how many were closed
using breakHandler = int (*)();
void ctrlbrk(breakHandler handler);
// A break is marked and its handler has not run yet: a wait that may be abandoned ends on it.
bool breakPending();
// Marks a break from another thread of the program (one that takes the signals itself): the main
// line's waits end on it as on a break signal, and its handler runs at the next console or file
// operation. Needs ctrlbrk first.
void markBreak();
// BIOS time of day: 18.2065 Hz ticks since local midnight, back to 0 at 0x1800B0 ticks.
int32_t biostime(int command, int32_t newTime = 0);
[[noreturn]] void exit(int status);

// ---- PC hardware ----------------------------------------------------------------------------
uint8_t inportb(uint16_t port);
void outportb(uint16_t port, uint8_t value);

// The 8259 interrupt controller as every PC wires it: its command and mask ports, and the
// non-specific end-of-interrupt command a handler ends with.
inline constexpr uint16_t picCommand = 0x20;
inline constexpr uint16_t picMask = 0x21;
inline constexpr uint8_t picEoi = 0x20;

// The interrupt flag. saveFlag tells whether interrupts are enabled for the caller, disable turns
// them off, restoreFlag puts back what saveFlag told. Between disable and restore no interrupt
// handler runs.
using cpuFlags = bool;
cpuFlags saveFlag();
void disable();
void restoreFlag(cpuFlags flags);
void enable();

// Interrupts off for a scope when `when` holds; the saved flag is put back at its end, so a
// section entered with interrupts off leaves them off.
class InterruptsOff {
 public:
  explicit InterruptsOff(bool when = true) : active_(when) {
    if (!active_) return;
    flags_ = saveFlag();
    disable();
  }
  ~InterruptsOff() {
    if (active_) restoreFlag(flags_);
  }
  InterruptsOff(const InterruptsOff&) = delete;
  InterruptsOff& operator=(const InterruptsOff&) = delete;

 private:
  bool active_;
  cpuFlags flags_ = false;
};

using interruptHandler = void (*)();
interruptHandler getvect(int number);
void setvect(int number, interruptHandler handler);

// Waits without spinning until an interrupt has been delivered since the last halt returned, or
// the next BIOS tick boundary has passed.
void halt();
// Until an interrupt has been delivered since the last halt returned, or `microseconds` have
// passed: a wait whose time-out is finer than a tick ends on time, and an unhooked tick does not
// end it (on a runner that may end it sooner, its caller looks again).
void haltAtMost(uint32_t microseconds);
// Until an interrupt, or the BIOS count (biostime) reaches `biosCount`; a count past the day's
// last tick is the next day's. A wait on timers started on the BIOS count sleeps to the first.
void haltUntilTicks(int64_t biosCount);

// Until the program's own descriptor `fd` (a socket, an epoll set) is readable, `milliseconds`
// have passed (-1: no bound), or a break: 1, 0 or -1. The lines are served meanwhile, as in any
// wait of the main line, so the device side rests while the program waits on its own input.
int waitReadable(int fd, int milliseconds);

// What the UART at `base` receives unasked (a flood at a prompt, a line that is only listened to)
// is taken at most at the pace of a line at `baud` in its format, beyond a burst of two longest
// frames; 115200 unless set. A reply to what the program sent is never held back.
void receivePace(uint16_t base, int32_t baud);

// The program has dropped, as stale, what the UART at `base` received before a request: the host
// side drops what it still holds for it (a device server is asked to drop its own).
void dropStaleInput(uint16_t base);

// ---- Showing what came from outside -----------------------------------------------------------
// How the console and the log show a character that came from a line, a device path or a server:
// printable ASCII as it is, anything else (control characters, NUL, bytes from 0x7F up) as <hh>,
// so that nothing received can drive the reader's terminal and nothing is hidden. Writes one or
// four characters to `out`; gives how many.
std::size_t showCharacter(unsigned char c, char out[4]);

// ---- The traffic log ------------------------------------------------------------------------
// What the exchange came to, for the log of the line traffic (--log); nothing without a log.
void logTimeOut();                         // no reply came in time
void logRefusedReply(const char* reason);  // a reply failed its checks

}  // namespace platform
