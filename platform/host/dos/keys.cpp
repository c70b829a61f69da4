#include "platform/host/dos/keys.h"

#include <cstddef>
#include <utility>

namespace platform::keys {

namespace {

constexpr int nulByte = 0;
constexpr int escByte = 27;
constexpr int deleteByte = 127;  // what most terminals send for the Backspace key
constexpr int backspaceCode = 8;
constexpr uint8_t ctrlAtScan = 3;  // DOS's second code for Ctrl-@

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

template <std::size_t N>
uint8_t lookUpFinal(const FinalKey (&table)[N], int b) {
  for (const FinalKey& entry : table) {
    if (b == entry.final) return entry.scan;
  }
  return 0;
}

uint8_t lookUpNumber(int number) {
  for (const NumberKey& entry : numberKeys) {
    if (entry.number == number) return entry.scan;
  }
  return 0;
}

// ---- Sequences ----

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
  return b >= 0x20 && b <= 0x3F;  // digits, ';', intermediates
}
bool isFinalByte(int b) {
  return b >= 0x40 && b <= 0x7E;
}

// After ESC [: parameters (only the first number counts; a modifier after ';' is ignored, so
// Ctrl-Up is Up) and a final byte. The first number is capped: no known key has more digits.
Escape decodeCsi(ByteSource& source) {
  int b = source.next(sequenceWaitMs);
  if (b == '[')
    return extendedOrUnknown(lookUpFinal(linuxConsoleKeys, source.next(sequenceWaitMs)));
  int number = 0;
  bool inFirstNumber = true;
  while (isParameterByte(b)) {
    if (b >= '0' && b <= '9' && inFirstNumber && number < 1000) number = number * 10 + (b - '0');
    if (b == ';') inFirstNumber = false;
    b = source.next(sequenceWaitMs);
  }
  if (!isFinalByte(b)) {
    if (b >= 0) source.unread();  // a control byte (another ESC) starts the next key
    return unknownSequence;
  }
  return extendedOrUnknown(b == '~' ? lookUpNumber(number) : lookUpFinal(finalKeys, b));
}

// After ESC O: a final byte, in some terminals after a modifier digit.
Escape decodeSs3(ByteSource& source) {
  int b = source.next(sequenceWaitMs);
  while (b >= '0' && b <= '9') b = source.next(sequenceWaitMs);
  return extendedOrUnknown(lookUpFinal(finalKeys, b));
}

Escape decodeEscape(ByteSource& source) {
  const int b = source.next(sequenceWaitMs);
  if (b == '[') return decodeCsi(source);
  if (b == 'O') return decodeSs3(source);
  // Nothing followed: the Esc key. Anything else (Alt and a key) is Esc, then that key.
  if (b >= 0) source.unread();
  return loneEsc;
}

}  // namespace

Key Decoder::read(ByteSource& source) {
  if (pendingCode_ != 0) return {std::exchange(pendingCode_, 0), true};
  for (;;) {
    const int b = source.next(waitForever);
    if (b < 0) return {endOfInput, false};
    if (b == deleteByte) return {backspaceCode, false};
    if (b == nulByte) {
      pendingCode_ = ctrlAtScan;
      return {0, true};
    }
    if (b != escByte) return {b, false};
    const Escape escape = decodeEscape(source);
    if (escape.kind == EscapeKind::loneEsc) return {escByte, false};
    if (escape.kind == EscapeKind::extended) {
      pendingCode_ = escape.scan;
      return {0, true};
    }
    // An unknown sequence is no key: wait for the next one.
  }
}

}  // namespace platform::keys
