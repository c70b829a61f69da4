// What a run of requests came to: counts by outcome (invalid replies by reason, exceptions by
// code) and the response times, whose percentiles come from a histogram of 1 % wide bins (bounded
// memory however long a poll runs).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/command/transport.h"

namespace command {

class Statistics {
 public:
  void record(const Result& result);

  int64_t requests() const { return requests_; }
  int64_t good() const { return good_; }
  int64_t timeouts() const { return timeouts_; }
  int64_t invalid() const;
  int64_t exceptions() const;
  const std::vector<std::pair<std::string, int64_t>>& invalidByReason() const { return invalid_; }
  const std::vector<std::pair<int, int64_t>>& exceptionsByCode() const { return exceptions_; }

  // Response times of the good answers, in microseconds (0 when there was none).
  int64_t minUs() const { return good_ > 0 ? minUs_ : 0; }
  int64_t maxUs() const { return maxUs_; }
  int64_t averageUs() const { return good_ > 0 ? sumUs_ / good_ : 0; }
  // The time below which `percent` of them lie, to within 1 % (never above the maximum).
  int64_t percentileUs(double percent) const;

  // "12 requests  11 good  1 time-outs  0 invalid  exception 2 ×1  response min/avg/max/p95 =
  // 1.2/...": each exception code with its count; the times "-" while nothing was answered.
  std::string statusLine() const;
  // ping's way: counts and the share lost, then the response times; two or three lines.
  std::string summary() const;

 private:
  static constexpr int binCount = 2100;  // 1.01^2100 us is past 10^9 us
  static int binOf(int64_t us);
  std::string counts(const char* separator) const;
  std::string times() const;

  int64_t requests_ = 0;
  int64_t good_ = 0;
  int64_t timeouts_ = 0;
  int64_t tooLong_ = 0;
  std::vector<std::pair<std::string, int64_t>> invalid_;
  std::vector<std::pair<int, int64_t>> exceptions_;
  int64_t minUs_ = 0;
  int64_t maxUs_ = 0;
  int64_t sumUs_ = 0;
  std::array<int64_t, binCount> bins_{};
};

}  // namespace command
