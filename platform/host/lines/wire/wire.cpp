#include "platform/host/lines/wire/wire.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <iterator>

namespace platform::wire {

namespace {

enum class Parity : uint8_t { none, even, odd };

struct FormatInfo {
  Format format;
  const char* name;
  unsigned dataBits;
  Parity parity;
  unsigned stopBits;
};

// Indexed by Format.
constexpr FormatInfo kFormats[] = {
    {Format::f7E1, "7E1", 7, Parity::even, 1}, {Format::f7O1, "7O1", 7, Parity::odd, 1},
    {Format::f7N2, "7N2", 7, Parity::none, 2}, {Format::f8N1, "8N1", 8, Parity::none, 1},
    {Format::f8E1, "8E1", 8, Parity::even, 1}, {Format::f8O1, "8O1", 8, Parity::odd, 1},
    {Format::f8N2, "8N2", 8, Parity::none, 2},
};

const FormatInfo& infoOf(Format format) {
  return kFormats[static_cast<std::size_t>(format)];
}

// Indexed by the speed code of a lead byte.
constexpr std::array<int32_t, 8> kSpeeds = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

// Every bit period of kSpeeds is a whole, even number of these, so a half bit is one too.
constexpr int64_t kTicksPerSecond = 230400;

constexpr uint8_t kLeadFlag = 0x80;
constexpr uint8_t kTailBits = 0x7F;
constexpr unsigned kLongFrameFlag = 0x08;
constexpr unsigned kBackToBackFlag = 0x01;

unsigned frameBits(const FormatInfo& info) {
  return 1 + info.dataBits + (info.parity != Parity::none ? 1 : 0) + info.stopBits;
}

// The parity bit that makes the ones of data (with it) even or odd.
bool parityBit(unsigned data, Parity parity) {
  const bool oddOnes = (std::popcount(data) & 1) != 0;
  return parity == Parity::even ? oddOnes : !oddOnes;
}

int speedCode(int32_t baud) {
  const auto* found = std::find(kSpeeds.begin(), kSpeeds.end(), baud);
  return found == kSpeeds.end() ? -1 : static_cast<int>(found - kSpeeds.begin());
}

}  // namespace

const char* formatName(Format format) {
  return infoOf(format).name;
}

std::optional<Format> formatFromName(std::string_view name) {
  const auto same = [name](const FormatInfo& info) {
    const std::string_view known = info.name;
    return std::equal(name.begin(), name.end(), known.begin(), known.end(), [](char a, char b) {
      return std::toupper(static_cast<unsigned char>(a)) == b;
    });
  };
  const auto* found = std::find_if(std::begin(kFormats), std::end(kFormats), same);
  if (found == std::end(kFormats)) return std::nullopt;
  return found->format;
}

bool isWireSpeed(int32_t baud) {
  return speedCode(baud) >= 0;
}

Symbol encode(const Settings& sender, uint8_t c, bool backToBack) {
  const FormatInfo& info = infoOf(sender.format);
  const unsigned data = c & ((1u << info.dataBits) - 1);
  unsigned payload = data;
  unsigned next = info.dataBits;
  if (info.parity != Parity::none) payload |= unsigned{parityBit(data, info.parity)} << next++;
  // The stop bits but the last, which the frame itself ends with.
  for (unsigned stop = 1; stop < info.stopBits; ++stop) payload |= 1u << next++;

  const int code = std::max(speedCode(sender.baud), 0);
  unsigned lead = kLeadFlag | static_cast<unsigned>(code) << 4 | ((payload >> 7) & 0x03) << 1;
  if (frameBits(info) == 11) lead |= kLongFrameFlag;
  if (backToBack) lead |= kBackToBackFlag;
  return {static_cast<uint8_t>(lead), static_cast<uint8_t>(payload & kTailBits)};
}

Receiver::Receiver(const Settings& settings)
    : settings_(settings), bitTicks_(kTicksPerSecond / std::max(settings.baud, 1)) {}

bool Receiver::waiting() const {
  return charPending_;
}

void Receiver::take(std::span<const uint8_t> bytes, std::vector<Received>& out) {
  for (const uint8_t b : bytes) {
    if ((b & kLeadFlag) != 0) {
      lead_ = b;  // a lead without its tail before it is dropped
    } else if (lead_) {
      takeSymbol(*lead_, b, out);
      lead_.reset();
    }
  }
}

void Receiver::idle(std::vector<Received>& out) {
  idle_ = true;
  run(out);
}

void Receiver::takeSymbol(uint8_t lead, uint8_t tail, std::vector<Received>& out) {
  const bool longFrame = (lead & kLongFrameFlag) != 0;
  const unsigned bitCount = longFrame ? 11 : 10;
  unsigned payload = (tail & kTailBits) | ((lead >> 1) & 0x01) << 7;
  if (longFrame) payload |= ((lead >> 2) & 0x01) << 8;
  const unsigned bits = payload << 1 | 1u << (bitCount - 1);
  const int64_t senderBitTicks = kTicksPerSecond / kSpeeds[(lead >> 4) & 0x07];

  int64_t start = lineEnd_;
  if ((lead & kBackToBackFlag) == 0 || idle_) {
    // An idle line lasts until the receiver has finished with what came before.
    idle(out);
    start = std::max(lineEnd_, huntFrom_);
  }
  frames_.push_back({start, senderBitTicks, bits, bitCount});
  lineEnd_ = frames_.back().end();
  idle_ = false;
  run(out);
}

Receiver::Level Receiver::levelAt(int64_t t) const {
  for (const Frame& f : frames_) {
    if (t < f.start) return Level::high;  // idle before the frame
    if (t < f.end()) {
      return ((f.bits >> ((t - f.start) / f.bitTicks)) & 1) != 0 ? Level::high : Level::low;
    }
  }
  return idle_ ? Level::high : Level::unknown;
}

std::optional<int64_t> Receiver::nextLow(int64_t& from, Hunt& hunt) const {
  for (const Frame& f : frames_) {
    if (f.end() <= from) continue;
    if (from < f.start) hunt = Hunt::forZero;  // the idle line before the frame is at 1
    const int64_t first = std::max<int64_t>(0, (from - f.start) / f.bitTicks);
    for (int64_t i = first; i < f.bitCount; ++i) {
      const bool high = ((f.bits >> i) & 1) != 0;
      if (high) {
        hunt = Hunt::forZero;
      } else if (hunt == Hunt::forZero) {
        return std::max(from, f.start + i * f.bitTicks);
      }
    }
  }
  from = std::max(from, lineEnd_);
  if (idle_) hunt = Hunt::forZero;
  return std::nullopt;
}

void Receiver::dropFramesBefore(int64_t t) {
  while (!frames_.empty() && frames_.front().end() <= t) frames_.pop_front();
}

void Receiver::run(std::vector<Received>& out) {
  const FormatInfo& info = infoOf(settings_.format);
  const bool hasParity = info.parity != Parity::none;
  const unsigned samples = info.dataBits + (hasParity ? 1 : 0) + 1;  // the first stop bit last
  for (;;) {
    // The receiver never looks back: what lies behind it is gone, which keeps frames_ short.
    dropFramesBefore(charPending_ ? startEdge_ : huntFrom_);
    if (!charPending_) {
      const auto low = nextLow(huntFrom_, hunt_);
      if (!low) {
        dropFramesBefore(huntFrom_);
        return;
      }
      startEdge_ = *low;
      charPending_ = true;
    }
    const int64_t middle = startEdge_ + bitTicks_ / 2;
    const int64_t stopTime = middle + samples * bitTicks_;
    const Level start = levelAt(middle);
    if (start == Level::unknown || levelAt(stopTime) == Level::unknown) return;
    charPending_ = false;
    if (start == Level::high) {  // too short for a start bit
      huntFrom_ = middle;
      hunt_ = Hunt::forZero;
      continue;
    }
    unsigned sampled = 0;
    for (unsigned k = 0; k < samples; ++k) {
      if (levelAt(middle + (k + 1) * bitTicks_) == Level::high) sampled |= 1u << k;
    }
    const unsigned data = sampled & ((1u << info.dataBits) - 1);
    const bool stopHigh = ((sampled >> (samples - 1)) & 1) != 0;
    Received r;
    r.lineBreak = sampled == 0;
    r.framingError = !stopHigh;
    r.parityError = hasParity && !r.lineBreak &&
                    (((sampled >> info.dataBits) & 1) != 0) != parityBit(data, info.parity);
    r.c = static_cast<uint8_t>(data);
    out.push_back(r);
    huntFrom_ = stopTime;
    hunt_ = stopHigh ? Hunt::forZero : Hunt::forOneThenZero;
  }
}

std::vector<Received> receive(const Settings& receiver, std::span<const uint8_t> bytes) {
  Receiver r(receiver);
  std::vector<Received> out;
  r.take(bytes, out);
  r.idle(out);
  return out;
}

std::vector<uint8_t> encodeBurst(const Settings& sender, std::string_view text) {
  std::vector<uint8_t> bytes;
  bytes.reserve(2 * text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const Symbol s = encode(sender, static_cast<uint8_t>(text[i]), i > 0);
    bytes.push_back(s.lead);
    bytes.push_back(s.tail);
  }
  return bytes;
}

}  // namespace platform::wire
