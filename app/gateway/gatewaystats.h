// The gateway's statistics, kept by the main line: per unit, the requests, the answers, the
// exceptions by code (the slave's and the gateway's), the time-outs and the response times on
// the line (minimum, mean, maximum, and the 95th percentile from a histogram of eight steps an
// octave, so within 12.5 %).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace gateway {

class GatewayStats {
 public:
  void request(uint8_t unit);
  void answer(uint8_t unit, int64_t responseUs);
  void exception(uint8_t unit, uint8_t code);
  void timeout(uint8_t unit);

  // One line per unit that had requests, then `tail` (the queue and the connections).
  std::string report(const std::string& tail) const;

 private:
  static constexpr int buckets = 8 * 40;
  struct Unit {
    int64_t requests = 0;
    int64_t answers = 0;
    int64_t timeouts = 0;
    std::array<int64_t, 256> exceptions{};
    int64_t minUs = INT64_MAX;
    int64_t maxUs = 0;
    int64_t sumUs = 0;
    std::array<int64_t, buckets> histogram{};
  };
  static int bucketOf(int64_t us);
  static int64_t bucketTop(int bucket);
  static int64_t percentile(const Unit& u, int percent);
  std::array<Unit, 256> units_{};
};

}  // namespace gateway
