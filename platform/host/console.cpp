// The DOS console on a POSIX terminal: keys and answer lines from fd 0, text to stdout.
//
// Principles of operation
// - fd 0 is read with read() into the console's own small buffer; stdio never reads stdin.
// - On a terminal, key reads run in non-canonical mode without echo, line reads in canonical
//   mode with echo, so the operator edits an answer with the terminal's own line editing. The
//   terminal's settings are saved before the first change and put back on every way out.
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

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/host/breaks.h"
#include "platform/host/exitpath.h"
#include "platform/host/runner.h"
#include "platform/platform.h"

namespace platform {

namespace {

constexpr int escByte = 27;
constexpr int enterCode = 13;
constexpr int backspaceCode = 8;
constexpr int deleteByte = 127;  // what most terminals send for the Backspace key

// How long the rest of an escape sequence may take to arrive. A terminal sends a sequence in one
// write; a key pressed by hand after Esc comes much later.
constexpr int sequenceWaitMs = 50;
constexpr int waitForever = -1;

// ---- Escape sequences of function and cursor keys, and their PC scan codes ----

struct FinalKey {
  char final;
  uint8_t scan;
};

// ESC [ <final>, ESC [ 1 ; <modifier> <final> and ESC O <final> (xterm, VT100 application mode).
constexpr FinalKey finalKeys[] = {
    {'A', 72}, {'B', 80}, {'C', 77}, {'D', 75},  // Up, Down, Right, Left
    {'H', 71}, {'F', 79},                        // Home, End
    {'P', 59}, {'Q', 60}, {'R', 61}, {'S', 62},  // F1 - F4
};

// ESC [ [ <final>: F1 - F5 of the Linux virtual console.
constexpr FinalKey linuxConsoleKeys[] = {
    {'A', 59}, {'B', 60}, {'C', 61}, {'D', 62}, {'E', 63},
};

struct NumberKey {
  int number;
  uint8_t scan;
};

// ESC [ <number> ~ and ESC [ <number> ; <modifier> ~ (xterm, the Linux console, rxvt).
constexpr NumberKey numberKeys[] = {
    {1, 71},  {7, 71},  {4, 79},  {8, 79},             // Home, End
    {2, 82},  {3, 83},  {5, 73},  {6, 81},             // Ins, Del, PgUp, PgDn
    {11, 59}, {12, 60}, {13, 61}, {14, 62}, {15, 63},  // F1 - F5
    {17, 64}, {18, 65}, {19, 66}, {20, 67}, {21, 68},  // F6 - F10
};

template <typename Entry, std::size_t N, typename Code>
uint8_t lookUp(const Entry (&table)[N], Code code) {
  for (const Entry& entry : table) {
    if (static_cast<int>(code) == static_cast<int>(entry.final)) return entry.scan;
  }
  return 0;
}

uint8_t lookUpNumber(int number) {
  for (const NumberKey& entry : numberKeys) {
    if (entry.number == number) return entry.scan;
  }
  return 0;
}

// ---- fd 0 and the console's input buffer ----

constexpr int noByte = -1;      // nothing arrived within the wait
constexpr int endOfInput = -2;  // read() gave 0 or failed: the input is gone

struct InputBuffer {
  unsigned char bytes[256];
  std::size_t head = 0;
  std::size_t tail = 0;
};
InputBuffer input;

enum class WaitResult { ready, timedOut };

// Waits until fd 0 can be read or `timeoutMs` has passed. The break signals are blocked from the
// look at the break mark until ppoll lets them in, so a Ctrl-C that comes just before the wait
// still ends it (EINTR) rather than waiting for the next key.
WaitResult waitForInput(int timeoutMs) {
  const sigset_t breakSignals = breaks::signalSet();
  for (;;) {
    breaks::servicePending();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &breakSignals, &previous);
    if (breaks::pending()) {
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      continue;
    }
    // The serial lines are served while the console waits.
    const int64_t timeoutNs = timeoutMs < 0 ? -1 : static_cast<int64_t>(timeoutMs) * 1000000;
    const int ready = runner().waitReadable(0, timeoutNs, &previous);
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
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
  TermMode mode = TermMode::untouched;
};
Terminal terminal;

bool inputIsTerminal() {
  if (!terminal.probed) {
    terminal.isTerminal = isatty(0) == 1;
    terminal.probed = true;
  }
  return terminal.isTerminal;
}

// A process in a background process group that changes the terminal's settings is stopped by
// SIGTTOU unless it blocks that signal; blocked, the change goes through.
void applySettings(const termios& settings) {
  sigset_t ttou;
  sigset_t previous;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &previous);
  while (tcsetattr(0, TCSANOW, &settings) != 0 && errno == EINTR) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Runs on the way out, possibly from a fatal signal's handler.
void restoreTerminal() {
  if (!terminal.saved) return;
  applySettings(terminal.original);
  terminal.mode = TermMode::untouched;
}

termios settingsFor(TermMode mode) {
  termios settings = terminal.original;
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

void enterMode(TermMode mode) {
  if (terminal.mode == mode) return;
  if (!terminal.saved) {
    if (tcgetattr(0, &terminal.original) != 0) return;
    terminal.saved = true;
    onWayOut(restoreTerminal);
    breaks::catchSignals();  // a break must not leave the terminal in key mode
  }
  applySettings(settingsFor(mode));
  terminal.mode = mode;
}

// ---- Keys ----

enum class EscapeKind { loneEsc, extended, unknown };

struct Escape {
  EscapeKind kind;
  uint8_t scan;
};

constexpr Escape loneEsc{EscapeKind::loneEsc, 0};
constexpr Escape unknownSequence{EscapeKind::unknown, 0};

Escape extendedOrUnknown(uint8_t scan) {
  return scan != 0 ? Escape{EscapeKind::extended, scan} : unknownSequence;
}

bool isParameterByte(int b) {
  return b >= 0x20 && b <= 0x3F;
}  // digits, ';', intermediates
bool isFinalByte(int b) {
  return b >= 0x40 && b <= 0x7E;
}

// After ESC [: parameters (only the first number counts; a modifier after ';' is ignored, so
// Ctrl-Up is Up) and a final byte.
Escape decodeCsi() {
  int b = nextByte(sequenceWaitMs);
  if (b == '[') return extendedOrUnknown(lookUp(linuxConsoleKeys, nextByte(sequenceWaitMs)));
  int number = 0;
  bool inFirstNumber = true;
  while (isParameterByte(b)) {
    if (b >= '0' && b <= '9' && inFirstNumber && number < 1000) number = number * 10 + (b - '0');
    if (b == ';') inFirstNumber = false;
    b = nextByte(sequenceWaitMs);
  }
  if (!isFinalByte(b)) {
    if (b >= 0) unreadByte();  // a control byte (another ESC) starts the next key
    return unknownSequence;
  }
  return extendedOrUnknown(b == '~' ? lookUpNumber(number) : lookUp(finalKeys, b));
}

// After ESC O: a final byte, in some terminals after a modifier digit.
Escape decodeSs3() {
  int b = nextByte(sequenceWaitMs);
  while (b >= '0' && b <= '9') b = nextByte(sequenceWaitMs);
  return extendedOrUnknown(lookUp(finalKeys, b));
}

Escape decodeEscape() {
  const int b = nextByte(sequenceWaitMs);
  if (b == '[') return decodeCsi();
  if (b == 'O') return decodeSs3();
  // Nothing followed: the Esc key. Anything else (Alt and a key) is Esc, then that key.
  if (b >= 0) unreadByte();
  return loneEsc;
}

struct Key {
  int code;
  bool extended;  // the 0 of a function or cursor key, or its scan code
};

uint8_t pendingScan = 0;  // the second read of a function or cursor key

Key readTerminalKey() {
  enterMode(TermMode::keys);
  for (;;) {
    const int b = nextByte(waitForever);
    if (b == endOfInput) return {inputEnded(), false};
    if (b == deleteByte) return {backspaceCode, false};
    if (b != escByte) return {b, false};
    const Escape escape = decodeEscape();
    if (escape.kind == EscapeKind::loneEsc) return {escByte, false};
    if (escape.kind == EscapeKind::extended) {
      pendingScan = escape.scan;
      return {0, true};
    }
    // An unknown sequence is no key: wait for the next one.
  }
}

Key readKey() {
  breaks::servicePending();
  if (pendingScan != 0) return {std::exchange(pendingScan, 0), true};
  if (inputIsTerminal()) return readTerminalKey();
  const int b = nextByte(waitForever);
  return {b == endOfInput ? inputEnded() : b, false};
}

bool echoes(int code) {
  return (code >= 0x20 && code < 0x7F) || code == enterCode;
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
  if (!key.extended && echoes(key.code)) {
    std::putchar(key.code);
    std::fflush(stdout);
  }
  return key.code;
}

int kbhit() {
  breaks::servicePending();
  // Input that is not a terminal has no keyboard: a script's next bytes are the answer to the
  // next prompt, not a key pressed while the program works, so no key is ever waiting.
  if (!inputIsTerminal()) return 0;
  enterMode(TermMode::keys);
  if (pendingScan != 0 || input.head != input.tail) return 1;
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
