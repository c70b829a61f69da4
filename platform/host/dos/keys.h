// Keys from a Linux terminal's bytes, as the DOS console gave them (platform-internal).
//
// A key is one code, 0 to 255. Enter is 13, Backspace 8 (the terminal sends DEL, 127, or BS), Esc
// 27. Function and cursor keys come as escape sequences (ESC [ ..., ESC O ...) and become two
// codes, 0 and then the PC scan code, on two reads; so does Ctrl-@ (a NUL byte), which DOS gave as
// 0 and 3. A lone ESC byte is told from the start of a sequence by a short wait for the next byte;
// a sequence that names no known key is no key at all.
#pragma once

#include <cstdint>

namespace platform::keys {

constexpr int noByte = -1;      // nothing arrived within the wait
constexpr int endOfInput = -2;  // the input is gone (end of file, an error)
constexpr int waitForever = -1;

// How long the rest of an escape sequence may take to arrive. A terminal sends a sequence in one
// write; a key pressed by hand after Esc comes much later.
constexpr int sequenceWaitMs = 50;

// Where the decoder takes its bytes from.
class ByteSource {
 public:
  // The next byte (0 to 255), noByte when none came within timeoutMs (waitForever: no limit), or
  // endOfInput.
  virtual int next(int timeoutMs) = 0;
  // Gives back the byte that next has just returned, so that the following next returns it again.
  virtual void unread() = 0;

 protected:
  ~ByteSource() = default;
};

struct Key {
  int code;       // 0 to 255, or endOfInput
  bool extended;  // the 0 of a two-code key, or its second code
};

class Decoder {
 public:
  // The next key, or endOfInput once the source has ended. After the 0 of a two-code key, the
  // next call gives its second code and reads nothing.
  Key read(ByteSource& source);
  // The second code of a two-code key is waiting.
  bool holdsCode() const { return pendingCode_ != 0; }

 private:
  uint8_t pendingCode_ = 0;
};

}  // namespace platform::keys
