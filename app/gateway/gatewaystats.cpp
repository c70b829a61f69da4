/*
 * Counts what became of the requests to each unit address and turns the counts into text on
 * demand. A unit shows up in the report only once request() has been called for it. Single
 * response times are not kept: answer() adds each to a histogram, from which percentile() later
 * reads an upper bound, while minimum, maximum and sum stay exact.
 */
#include "app/gateway/gatewaystats.h"

#include <algorithm>
#include <bit>
#include <cstdio>

namespace gateway {

// 0 to 7 us one bucket each; from there eight buckets an octave.
int GatewayStats::bucketOf(int64_t us) {
  if (us < 8) return static_cast<int>(std::max<int64_t>(us, 0));
  const int octave = 63 - std::countl_zero(static_cast<uint64_t>(us));  // 3 and up
  // The shift leaves 8 to 15 and the mask drops the leading bit: 100 us has octave 6, 100 >> 3 is
  // 12, step 4, bucket 36.
  const int step = static_cast<int>(us >> (octave - 3)) & 7;
  return std::min(buckets - 1, 8 + (octave - 3) * 8 + step);
}

int64_t GatewayStats::bucketTop(int bucket) {
  if (bucket < 8) return bucket;
  const int octave = 3 + (bucket - 8) / 8;
  const int step = (bucket - 8) % 8;
  // One below the next bucket's start: bucket 36 gives (13 << 3) - 1 = 103, so it spans 96 to 103
  // us.
  return ((int64_t{8} + step + 1) << (octave - 3)) - 1;
}

int64_t GatewayStats::percentile(const Unit& u, int percent) {
  // Rounds up: the 95th percentile of 10 answers is the 10th.
  const int64_t rank = (u.answers * percent + 99) / 100;
  int64_t seen = 0;
  for (int b = 0; b < buckets; ++b) {
    seen += u.histogram[static_cast<std::size_t>(b)];
    // Without the cap, a single answer of 100 us would be reported as 103.
    if (seen >= rank) return std::min(bucketTop(b), u.maxUs);
  }
  return u.maxUs;
}

void GatewayStats::request(uint8_t unit) {
  ++units_[unit].requests;
}

void GatewayStats::answer(uint8_t unit, int64_t responseUs) {
  Unit& u = units_[unit];
  ++u.answers;
  u.minUs = std::min(u.minUs, responseUs);
  u.maxUs = std::max(u.maxUs, responseUs);
  u.sumUs += responseUs;
  ++u.histogram[static_cast<std::size_t>(bucketOf(responseUs))];
}

void GatewayStats::exception(uint8_t unit, uint8_t code) {
  ++units_[unit].exceptions[code];
}

// Called for each attempt that times out, so with retries the count can exceed the requests.
void GatewayStats::timeout(uint8_t unit) {
  ++units_[unit].timeouts;
}

std::string GatewayStats::report(const std::string& tail) const {
  std::string text;
  char line[256];
  for (int unit = 0; unit < 256; ++unit) {
    const Unit& u = units_[static_cast<std::size_t>(unit)];
    if (u.requests == 0) continue;
    std::snprintf(line, sizeof line, "unit %d: %lld requests, %lld answers, %lld time-outs", unit,
                  static_cast<long long>(u.requests), static_cast<long long>(u.answers),
                  static_cast<long long>(u.timeouts));
    text += line;
    for (int code = 1; code < 256; ++code)
      if (const int64_t n = u.exceptions[static_cast<std::size_t>(code)]; n > 0) {
        std::snprintf(line, sizeof line, ", exception %02X: %lld", code, static_cast<long long>(n));
        text += line;
      }
    if (u.answers > 0) {
      std::snprintf(line, sizeof line, "; response us min %lld avg %lld max %lld p95 %lld",
                    static_cast<long long>(u.minUs), static_cast<long long>(u.sumUs / u.answers),
                    static_cast<long long>(u.maxUs), static_cast<long long>(percentile(u, 95)));
      text += line;
    }
    text += '\n';
  }
  return text + tail + '\n';
}

}  // namespace gateway
