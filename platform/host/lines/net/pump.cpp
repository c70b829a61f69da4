/*
 * Queues outgoing bytes as a row of pieces, each wholly data or wholly commands, and separately
 * works out how many bytes may be read at a given time. A sender takes the first pieces with
 * parts(), writes them, and reports the count that left to written(), which consumes the front and
 * logs its data. frontDone_ ties these steps together: it is the offset into the front piece, so
 * code that changes the front must respect it. The read budget is asked with available(), charged
 * with spend(), and waitNs() tells how long to pause when it gives 0.
 */
#include "platform/host/lines/net/pump.h"

#include <algorithm>

namespace platform {

// ---- OutStream ------------------------------------------------------------------------------

bool OutStream::addData(uint8_t byte) {
  if (!dataRoom()) return false;
  if (pieces_.empty() || !pieces_.back().data) {
    pieces_.push_back({true, {}});
  }
  telnet::Bytes& bytes = pieces_.back().bytes;
  // An escaped IAC adds two bytes, so the growth is measured rather than assumed to be one.
  const std::size_t before = bytes.size();
  if (escaped_) {
    telnet::appendData(bytes, byte);
  } else {
    bytes.push_back(byte);
  }
  dataSize_ += bytes.size() - before;
  return true;
}

bool OutStream::addCommands(const telnet::Bytes& bytes) {
  if (bytes.empty()) return true;
  // Tested for the whole block before anything is added, so a command is not cut: with 1000 bytes
  // queued, 30 more are refused and 24 still fit.
  if (commandSize_ + bytes.size() > commandCapacity) return false;
  if (pieces_.empty() || pieces_.back().data) {
    pieces_.push_back({false, {}});
  }
  telnet::Bytes& piece = pieces_.back().bytes;
  piece.insert(piece.end(), bytes.begin(), bytes.end());
  commandSize_ += bytes.size();
  return true;
}

bool OutStream::addCommandsFirst(const telnet::Bytes& bytes) {
  // Once the front piece is partly sent, new bytes before it would land inside it on the wire, and
  // frontDone_ would count into the wrong piece.
  if (frontDone_ > 0 || commandSize_ + bytes.size() > commandCapacity) return false;
  pieces_.push_front({false, bytes});
  commandSize_ += bytes.size();
  return true;
}

std::size_t OutStream::parts(iovec (&out)[maxParts]) const {
  std::size_t count = 0;
  for (const Piece& piece : pieces_) {
    if (count == maxParts) break;
    const std::size_t skip = count == 0 ? frontDone_ : 0;
    out[count++] = {const_cast<uint8_t*>(piece.bytes.data() + skip), piece.bytes.size() - skip};
  }
  return count;
}

void OutStream::written(std::size_t count,
                        const std::function<void(std::span<const uint8_t>)>& log) {
  while (count > 0 && !pieces_.empty()) {
    Piece& front = pieces_.front();
    // A write may end anywhere. With 2 bytes left in the front piece and a count of 5, the first
    // round takes 2 and pops it, the second takes 3 from the next piece.
    const std::size_t take = std::min(count, front.bytes.size() - frontDone_);
    const std::span<const uint8_t> left(front.bytes.data() + frontDone_, take);
    if (front.data) {
      // Logged before the pop below, because the span points into the front piece.
      logData(left, log);
      dataSize_ -= take;
    } else {
      commandSize_ -= take;
    }
    frontDone_ += take;
    count -= take;
    if (frontDone_ == front.bytes.size()) {
      pieces_.pop_front();
      frontDone_ = 0;
    }
  }
}

// The data among written bytes, in runs between the first IACs of the pairs Telnet doubled (a
// write may end between the two of a pair).
void OutStream::logData(std::span<const uint8_t> bytes,
                        const std::function<void(std::span<const uint8_t>)>& log) {
  // For A, IAC, IAC, B the first IAC ends the run "A" and the next run starts at the second,
  // giving IAC, B. halfIac_ outlives the call, so a pair split over two writes still logs one IAC.
  // Unescaped data skips the loop and is logged whole.
  std::size_t run = 0;
  for (std::size_t i = 0; escaped_ && i < bytes.size(); ++i) {
    if (bytes[i] != telnet::IAC || halfIac_) {
      halfIac_ = false;
      continue;
    }
    if (log && i > run) log(bytes.subspan(run, i - run));
    run = i + 1;
    halfIac_ = true;
  }
  if (log && bytes.size() > run) log(bytes.subspan(run));
}

void OutStream::dropData() {
  for (auto it = pieces_.begin(); it != pieces_.end();) {
    const bool begun = it == pieces_.begin() && frontDone_ > 0;
    if (!it->data || begun) {
      ++it;
      continue;
    }
    dataSize_ -= it->bytes.size();
    it = pieces_.erase(it);
  }
  // Two command pieces side by side are one.
  for (auto it = pieces_.begin(); it != pieces_.end() && std::next(it) != pieces_.end();) {
    auto next = std::next(it);
    const bool begun = it == pieces_.begin() && frontDone_ > 0;
    if (!it->data && !next->data && !begun) {
      it->bytes.insert(it->bytes.end(), next->bytes.begin(), next->bytes.end());
      pieces_.erase(next);
    } else {
      ++it;
    }
  }
}

void OutStream::clear() {
  pieces_.clear();
  frontDone_ = 0;
  dataSize_ = 0;
  commandSize_ = 0;
  halfIac_ = false;
}

// ---- ReadBudget -----------------------------------------------------------------------------

namespace {
constexpr int64_t second = 1'000'000'000;
}

ReadBudget::Rate dataRate(int32_t baud, int64_t burst) {
  constexpr int64_t bitsPerCharacter = 10;
  const int64_t perSecond = baud > 0 ? 2 * baud / bitsPerCharacter : 0;
  // The minimum is held to the capacity, or a spent budget could fill up and still be short of it.
  return {burst, perSecond, std::min<int64_t>(256, burst)};
}

void ReadBudget::fill(int64_t now, Rate rate) {
  rate_ = rate;
  tokens_ = rate_.capacity;
  atNs_ = now;
  spent_ = false;
}

// The whole bytes gained since atNs_, at most a full budget.
int64_t ReadBudget::gained(int64_t now) const {
  // A clock that steps back gains nothing. Callers check bounded() first, since the next line
  // divides by perSecond.
  const int64_t elapsed = std::max<int64_t>(0, now - atNs_);
  const int64_t full = rate_.capacity * second / rate_.perSecond;  // the time to fill up
  if (elapsed >= full) return rate_.capacity;                      // and no overflow below
  return elapsed * rate_.perSecond / second;
}

int64_t ReadBudget::level(int64_t now) const {
  return std::min(rate_.capacity, tokens_ + gained(now));
}

int64_t ReadBudget::available(int64_t now) const {
  if (!bounded()) return rate_.capacity;
  const int64_t have = level(now);
  // With a minimum of 256, a spend that leaves 200 gives 0 here until 56 more bytes are gained.
  return spent_ && have < rate_.minimumRead ? 0 : have;
}

void ReadBudget::spend(std::size_t bytes, int64_t now) {
  if (!bounded()) return;
  const int64_t more = gained(now);
  if (tokens_ + more >= rate_.capacity) {
    tokens_ = rate_.capacity;
    atNs_ = now;
  } else {
    // The time of the whole bytes gained is taken, the rest of it kept for the next.
    tokens_ += more;
    // At 1920 bytes a second, 1 ms gains 1 whole byte and moves atNs_ by 520833 ns. Moving it to
    // now would lose the other 0.92 byte, and frequent small reads would slow the refill.
    atNs_ += more * second / rate_.perSecond;
  }
  // Spending more than the level leaves 0, not a debt.
  tokens_ = std::max<int64_t>(0, tokens_ - static_cast<int64_t>(bytes));
  spent_ = tokens_ < rate_.minimumRead;
}

int64_t ReadBudget::waitNs(int64_t now) const {
  if (available(now) > 0) return 0;
  const int64_t missing = rate_.minimumRead - level(now);
  // Rounded up, because waking a nanosecond early could find the level still below the minimum. 56
  // missing bytes at 1024 a second take 54687500 ns.
  return (missing * second + rate_.perSecond - 1) / rate_.perSecond;
}

}  // namespace platform
