// Key decoding fed arbitrary bytes, as a terminal (or line noise on it) might send them. The
// decoder reads from an input that checks how it is read; each key is then checked against what
// any key read must be:
// - a code from 0 to 255, until the input ends;
// - a 0 is always followed by a second code that names a key: Ctrl-@ (3) or a PC scan code of a
//   function or cursor key;
// - nothing is read past the end of the input, nothing is given back that was not just read, and
//   the end comes only once every byte has been taken;
// - input without an ESC byte is a key per byte: the byte itself, DEL as Backspace (8), NUL as
//   the two codes 0 and 3.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/host/dos/keys.h"

namespace {

using platform::keys::ByteSource;
using platform::keys::Decoder;
using platform::keys::endOfInput;
using platform::keys::Key;
using platform::keys::noByte;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "keys_fuzz: %s\n", what);
  std::abort();
}

// Ctrl-@, then Home to Del and F1 to F10 as the PC keyboard numbers them.
constexpr uint8_t knownSecondCodes[] = {3,  59, 60, 61, 62, 63, 64, 65, 66, 67, 68,
                                        71, 72, 73, 75, 77, 79, 80, 81, 82, 83};

bool knownSecondCode(int code) {
  for (const uint8_t known : knownSecondCodes) {
    if (code == known) return true;
  }
  return false;
}

// The fuzzer's bytes, all there at once: a wait for more at the end times out, and a read that
// would wait for ever finds the end of the input.
class CheckedInput final : public ByteSource {
 public:
  CheckedInput(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  int next(int timeoutMs) override {
    if (ended_) fail("read after the end of the input");
    canUnread_ = false;
    if (pos_ < size_) {
      canUnread_ = true;
      return data_[pos_++];
    }
    if (timeoutMs >= 0) return noByte;
    ended_ = true;
    return endOfInput;
  }

  void unread() override {
    if (!canUnread_ || pos_ == 0) fail("gave back a byte that was not just read");
    canUnread_ = false;
    --pos_;
  }

  bool allTaken() const { return pos_ == size_; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool canUnread_ = false;
  bool ended_ = false;
};

// The codes of input without ESC: one key per byte.
std::vector<int> plainCodes(const uint8_t* data, std::size_t size) {
  std::vector<int> codes;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      codes.push_back(0);
      codes.push_back(3);
    } else {
      codes.push_back(data[i] == 127 ? 8 : data[i]);
    }
  }
  return codes;
}

bool hasEsc(const uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 27) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  CheckedInput input(data, size);
  Decoder decoder;
  std::vector<int> codes;
  bool secondCodeDue = false;
  for (;;) {
    const Key key = decoder.read(input);
    if (key.code == endOfInput) break;
    if (key.code < 0 || key.code > 255) fail("a code out of 0 to 255");
    if (secondCodeDue && (!key.extended || !knownSecondCode(key.code))) {
      fail("a 0 not followed by a known second code");
    }
    secondCodeDue = !secondCodeDue && key.code == 0;
    if (secondCodeDue && !key.extended) fail("a 0 that is no two-code key");
    codes.push_back(key.code);
    // Each byte gives two codes at the most (NUL): more keys than that is no progress.
    if (codes.size() > 2 * size) fail("keys without input");
  }
  if (secondCodeDue) fail("the input ended between the two codes of a key");
  if (decoder.holdsCode()) fail("a second code held at the end");
  if (!input.allTaken()) fail("the end came before every byte was taken");
  if (!hasEsc(data, size) && codes != plainCodes(data, size)) fail("plain input decoded otherwise");
  return 0;
}
