// The DOS console on a POSIX terminal: keys and answer lines from fd 0, text to stdout.
//
// Principles of operation
// - fd 0 is read with read() into the console's own small buffer; stdio never reads stdin.
// - On a terminal, key reads run in non-canonical mode without echo, line reads in canonical
//   mode with echo, so the operator edits an answer with the terminal's own line editing. The
//   terminal's settings are saved before the first change and put back on every way out (a fatal
//   signal through the terminal's device slot, exitpath.h), and while the program is stopped by
//   Ctrl-Z; when it is continued, the mode in force is put back.
// - A Linux terminal sends function and cursor keys as escape sequences; they are given to the
//   caller as DOS gave them, 0 and then the PC scan code, on two reads. A lone ESC byte is told
//   from the start of a sequence by a short wait for the next byte.
// - Input that is not a terminal (a pipe, a file) is taken byte by byte as it stands, so that a
//   session can be scripted.
// - End of input, like a break signal, marks the break; the operation that sees it runs the break
//   service (dos.cpp).
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/host/dos/breaks.h"
#include "platform/host/dos/keys.h"
#include "platform/host/process/exitpath.h"
#include "platform/platform.h"
#include "platform/run/runner.h"

namespace platform {

namespace {

using keys::Key;

// ---- fd 0 and the console's input buffer ----

using keys::endOfInput;  // read() gave 0 or failed
using keys::noByte;
using keys::waitForever;

struct InputBuffer {
  unsigned char bytes[256];
  std::size_t head = 0;
  std::size_t tail = 0;
};
InputBuffer input;

enum class WaitResult { ready, timedOut };

// Waits until fd 0 can be read or `timeoutMs` has passed. A break ends the wait (the wait
// watches the break's descriptor: one that comes just before it ends it too), and is serviced.
WaitResult waitForInput(int timeoutMs) {
  for (;;) {
    breaks::servicePending();
    if (breaks::pending()) continue;
    // The serial lines are served while the console waits.
    const int64_t timeoutNs = timeoutMs < 0 ? -1 : static_cast<int64_t>(timeoutMs) * 1000000;
    const int ready = runner().waitReadable(0, timeoutNs, nullptr);
    const int error = errno;
    if (ready == 0) return WaitResult::timedOut;
    if (ready > 0 || error != EINTR) return WaitResult::ready;  // read() tells what is there
  }
}

// The next input byte, noByte when none came within `timeoutMs`, or endOfInput.
int nextByte(int timeoutMs) {
  if (input.head != input.tail) return input.bytes[input.head++];
  std::fflush(stdout);
  for (;;) {
    if (waitForInput(timeoutMs) == WaitResult::timedOut) return noByte;
    const ssize_t count = ::read(0, input.bytes, sizeof input.bytes);
    if (count > 0) {
      input.head = 1;
      input.tail = static_cast<std::size_t>(count);
      return input.bytes[0];
    }
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return endOfInput;
  }
}

// Gives back the byte nextByte just returned; it is still in the buffer.
void unreadByte() {
  --input.head;
}

// End of console input ends the program as a break does. Should the handler carry on, the read
// that saw the end gives EOF.
int inputEnded() {
  breaks::mark();
  breaks::servicePending();
  return EOF;
}

// ---- Terminal modes ----

enum class TermMode { untouched, keys, line };

struct Terminal {
  bool probed = false;
  bool isTerminal = false;
  bool saved = false;
  termios original{};
  // The mode in force; the stop and continue handlers read it.
  std::atomic<TermMode> mode{TermMode::untouched};
  int slot = noDeviceSlot;  // armed while a mode of ours is in force
};
Terminal terminal;

bool inputIsTerminal() {
  if (!terminal.probed) {
    terminal.isTerminal = isatty(0) == 1;
    terminal.probed = true;
  }
  return terminal.isTerminal;
}

termios settingsFor(TermMode mode) {
  termios settings = terminal.original;
  if (mode == TermMode::untouched) return settings;
  // Output processing stays on in both modes, so "\n" starts a new line.
  settings.c_oflag |= OPOST | ONLCR;
  settings.c_lflag |= ISIG;  // Ctrl-C raises SIGINT
  if (mode == TermMode::keys) {
    settings.c_lflag &= ~(ICANON | ECHO);
    settings.c_iflag &= ~(ICRNL | INLCR | IGNCR);  // Enter reads as CR (13), as on DOS
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
  } else {
    settings.c_lflag |= ICANON | ECHO | ECHOE | ECHOK;
    settings.c_iflag |= ICRNL;  // Enter ends the line
    settings.c_iflag &= ~(INLCR | IGNCR);
  }
  return settings;
}

// Safe in a signal handler. A process in a background process group that changes the terminal's
// settings is stopped by SIGTTOU unless that signal is blocked; blocked, the change goes through.
// The callers block it.
void setTerminal(const termios& settings) {
  while (tcsetattr(0, TCSANOW, &settings) != 0 && errno == EINTR) {
  }
}

// A mode is put in force and recorded with SIGTTOU held, and with SIGTSTP and SIGCONT held too:
// their handlers must find the record as the terminal is.
void applyMode(TermMode mode) {
  sigset_t held;
  sigset_t previous;
  sigemptyset(&held);
  for (const int signal : {SIGTTOU, SIGTSTP, SIGCONT}) sigaddset(&held, signal);
  pthread_sigmask(SIG_BLOCK, &held, &previous);
  if (terminal.mode.load() == TermMode::untouched) {
    armDeviceSlot(terminal.slot, 0, terminal.original);
  }
  // Back as found: a fatal signal's way out may have done that already.
  const bool stillOurs = mode != TermMode::untouched || disarmDeviceSlot(terminal.slot);
  if (stillOurs) setTerminal(settingsFor(mode));
  terminal.mode.store(mode);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Runs on the normal ways out; a fatal signal puts the terminal back through its slot.
void restoreTerminal() {
  if (terminal.saved) applyMode(TermMode::untouched);
}

// ---- Ctrl-Z and fg ----
//
// While the program is stopped, the terminal is as it was found: the shell gets it back in the
// state it knows. When the program is continued, the mode in force is put back, and the key wait
// or line read that was under way goes on (its ppoll sees EINTR and waits again). Both handlers
// touch the terminal only while the program's process group is the terminal's foreground group:
// a job continued in the background (bg) leaves the shell's terminal alone, and gets its mode
// back when it is brought to the foreground (fg sends SIGCONT again).

bool inForeground() {
  return tcgetpgrp(0) == getpgrp();
}

// Every other signal is held while either handler runs, SIGTTOU among them.
struct sigaction handlerAction(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigfillset(&action.sa_mask);
  return action;
}

// The mode in force, put back (foreground only).
void reapplyMode() {
  const TermMode mode = terminal.mode.load();
  if (mode != TermMode::untouched && inForeground()) setTerminal(settingsFor(mode));
}

void onStopSignal(int) {
  const int savedErrno = errno;
  if (terminal.mode.load() != TermMode::untouched && inForeground()) {
    setTerminal(terminal.original);
  }
  // Stop as SIGTSTP's default action does.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  sigaction(SIGTSTP, &byDefault, nullptr);
  raise(SIGTSTP);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);  // the process stops here until continued
  const struct sigaction again = handlerAction(onStopSignal);
  sigaction(SIGTSTP, &again, nullptr);
  // Continued, or never stopped: the kernel drops SIGTSTP for a process group that no shell
  // controls (an orphaned group). SIGCONT's handler, when it runs, does this again.
  reapplyMode();
  errno = savedErrno;
}

void onContinueSignal(int) {
  const int savedErrno = errno;
  reapplyMode();
  errno = savedErrno;
}

// A signal the parent ignored (a shell without job control ignores SIGTSTP) stays ignored.
void catchJobControl() {
  const struct {
    int signal;
    void (*handler)(int);
  } handlers[] = {{SIGTSTP, onStopSignal}, {SIGCONT, onContinueSignal}};
  for (const auto& h : handlers) {
    struct sigaction current {};
    sigaction(h.signal, nullptr, &current);
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) continue;
    const struct sigaction action = handlerAction(h.handler);
    sigaction(h.signal, &action, nullptr);
  }
}

void enterMode(TermMode mode) {
  if (terminal.mode.load() == mode) return;
  if (!terminal.saved) {
    if (tcgetattr(0, &terminal.original) != 0) return;
    terminal.saved = true;
    terminal.slot = reserveDeviceSlot();
    onWayOut(restoreTerminal);
    breaks::catchSignals();  // a break must not leave the terminal in key mode
    catchJobControl();
  }
  applyMode(mode);
}

// ---- Keys ----

// fd 0 through the console's buffer, for the key decoder.
class ConsoleInput final : public keys::ByteSource {
 public:
  int next(int timeoutMs) override { return nextByte(timeoutMs); }
  void unread() override { unreadByte(); }
};

keys::Decoder decoder;

Key readKey() {
  breaks::servicePending();
  if (inputIsTerminal()) {
    enterMode(TermMode::keys);
    ConsoleInput fd0;
    const Key key = decoder.read(fd0);
    return key.code == endOfInput ? Key{inputEnded(), false} : key;
  }
  const int b = nextByte(waitForever);
  return {b == endOfInput ? inputEnded() : b, false};
}

// How getche shows a key. DOS showed every code it returned: a character as it is, the controls
// its console acted on by acting on them (BEL rings, BS steps back, LF and CR move the cursor),
// the other control codes as glyphs of the PC's character set. A terminal acts on BEL, BS, TAB,
// LF and CR much the same, so they go as they are (Enter shows as "\r"); the other controls
// would drive the terminal (ESC starts a sequence of its own), so they are shown in caret form,
// as a terminal's own echo shows them: Esc as "^[", Ctrl-A as "^A", DEL as "^?". Codes from 128
// are bytes of a character the terminal sent and go back as they came. A two-code key (a function
// or cursor key) shows nothing: it has no glyph on a terminal.
constexpr std::string_view controlsShownAsTheyAre = "\a\b\t\n\r";

void echoKey(const Key& key) {
  const int code = key.code;
  if (key.extended || code < 0 || code > 255) return;
  if (code < 0x20 &&
      controlsShownAsTheyAre.find(static_cast<char>(code)) == std::string_view::npos) {
    std::putchar('^');
    std::putchar(code + '@');
  } else if (code == 0x7F) {
    std::fputs("^?", stdout);
  } else {
    std::putchar(code);
  }
  std::fflush(stdout);
}

}  // namespace

void clrscr() {
  breaks::servicePending();
  if (isatty(1) == 1) std::fputs("\x1b[H\x1b[2J", stdout);
}

int printf(const char* format, ...) {
  breaks::servicePending();
  va_list args;
  va_start(args, format);
  const int written = std::vprintf(format, args);
  va_end(args);
  return written;
}

int getch() {
  return readKey().code;
}

int getche() {
  const Key key = readKey();
  echoKey(key);
  return key.code;
}

int kbhit() {
  breaks::servicePending();
  // Input that is not a terminal has no keyboard: a script's next bytes are the answer to the
  // next prompt, not a key pressed while the program works, so no key is ever waiting.
  if (!inputIsTerminal()) return 0;
  enterMode(TermMode::keys);
  if (decoder.holdsCode() || input.head != input.tail) return 1;
  std::fflush(stdout);
  // A hung-up terminal counts as a key waiting: the read that follows finds the end of input.
  pollfd fd0{0, POLLIN, 0};
  return poll(&fd0, 1, 0) > 0 ? 1 : 0;
}

char* gets(char* buf, std::size_t size) {
  breaks::servicePending();
  const bool fromTerminal = inputIsTerminal();
  if (fromTerminal) enterMode(TermMode::line);
  std::size_t length = 0;
  bool cut = false;
  bool readAny = false;
  for (;;) {
    const int b = nextByte(waitForever);
    if (b == endOfInput) {
      if (readAny) break;  // a last line without a line end
      inputEnded();
      return nullptr;
    }
    readAny = true;
    // A key typed before the terminal went into line mode still ends the line with CR.
    if (b == '\n' || (fromTerminal && b == '\r')) break;
    if (length + 1 < size) {
      buf[length++] = static_cast<char>(b);
    } else {
      cut = true;
    }
  }
  // A script's line may end in CR LF.
  if (!cut && length > 0 && buf[length - 1] == '\r') --length;
  if (size > 0) buf[length] = '\0';
  // A terminal has shown the line as it was typed; a script's line is shown here, as getche
  // shows a script's key, so that a scripted session reads like one at the keyboard.
  if (!fromTerminal && size > 0) std::printf("%s\n", buf);
  return buf;
}

int sscanf(const char* text, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int filled = std::vsscanf(text, format, args);
  va_end(args);
  return filled;
}

// Letters of the C locale only, as on DOS; other codes come back unchanged.
int toupper(int c) {
  return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

std::size_t strlen(const char* text) {
  return std::strlen(text);
}

}  // namespace platform
