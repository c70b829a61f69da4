// The gateway's MBAP decoder over any bytes a client may send. The first byte picks the size of
// the pieces the rest arrives in. Checked:
// - the frames and the end (malformed or not, with its fault) are the same whatever the pieces;
// - every frame has a PDU of 1 to 253 bytes, and encoded again gives the very bytes it came in;
// - nothing is taken after a malformed header, and a malformed stream stays malformed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/gateway/mbap.h"

namespace {

using gateway::MbapDecoder;
using Step = MbapDecoder::Step;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "mbap_fuzz: %s\n", what);
  std::abort();
}

struct Run {
  std::vector<std::vector<uint8_t>> frames;
  bool malformed = false;
  gateway::MbapFault fault = gateway::MbapFault::none;
  std::size_t consumed = 0;
};

Run decode(const uint8_t* data, std::size_t size, std::size_t piece) {
  Run run;
  MbapDecoder decoder;
  for (std::size_t at = 0; at < size && !run.malformed;) {
    const std::size_t n = piece < size - at ? piece : size - at;
    std::size_t offset = 0;
    while (offset < n) {
      std::size_t taken = 0;
      const Step step = decoder.take(data + at + offset, n - offset, taken);
      if (taken > n - offset) fail("took more than it was given");
      offset += taken;
      run.consumed += taken;
      if (step == Step::malformed) {
        run.malformed = true;
        break;
      }
      if (step != Step::frame) continue;
      const gateway::MbapFrame& f = decoder.frame();
      if (f.pduLength < 1 || f.pduLength > gateway::pduMaxBytes) fail("a PDU out of its bounds");
      uint8_t again[gateway::mbapFrameMax];
      const std::size_t length =
          gateway::encodeMbap(f.transaction, f.unit, f.pdu, f.pduLength, again);
      run.frames.emplace_back(again, again + length);
    }
    at += n;
  }
  if (!run.malformed && decoder.end() == Step::malformed) run.malformed = true;
  run.fault = decoder.fault();
  if (run.malformed) {
    std::size_t taken = 1;
    const uint8_t more[8] = {0, 0, 0, 0, 0, 2, 1, 3};
    if (decoder.take(more, sizeof more, taken) != Step::malformed || taken != 0)
      fail("a malformed stream took more");
  }
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  ++data;
  --size;
  const Run whole = decode(data, size, size == 0 ? 1 : size);
  const Run pieces = decode(data, size, piece);
  if (whole.frames != pieces.frames || whole.malformed != pieces.malformed ||
      whole.fault != pieces.fault)
    fail("the pieces change what is decoded");
  // The frames, encoded again, are the stream's bytes from its start, in order.
  std::size_t at = 0;
  for (const std::vector<uint8_t>& f : whole.frames) {
    if (at + f.size() > size || std::memcmp(data + at, f.data(), f.size()) != 0)
      fail("a frame encoded again is not the bytes it came in");
    at += f.size();
  }
  return 0;
}
