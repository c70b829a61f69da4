#include "app/command/stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace command {

namespace {

constexpr double binRatio = 1.01;

template <typename Key>
void count(std::vector<std::pair<Key, int64_t>>& tally, const Key& key) {
  for (auto& [known, n] : tally) {
    if (known == key) {
      ++n;
      return;
    }
  }
  tally.emplace_back(key, 1);
}

template <typename Key>
int64_t total(const std::vector<std::pair<Key, int64_t>>& tally) {
  int64_t sum = 0;
  for (const auto& entry : tally) sum += entry.second;
  return sum;
}

std::string milliseconds(int64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(us) / 1000.0);
  return text;
}

}  // namespace

int Statistics::binOf(int64_t us) {
  if (us < 1) return 0;
  const int bin = static_cast<int>(std::log(static_cast<double>(us)) / std::log(binRatio)) + 1;
  return std::min(bin, binCount - 1);
}

void Statistics::record(const Result& result) {
  ++requests_;
  switch (result.outcome) {
    case Outcome::answered:
      if (good_ == 0 || result.responseUs < minUs_) minUs_ = result.responseUs;
      maxUs_ = std::max(maxUs_, result.responseUs);
      sumUs_ += result.responseUs;
      ++good_;
      ++bins_[static_cast<std::size_t>(binOf(result.responseUs))];
      break;
    case Outcome::timedOut:
      ++timeouts_;
      break;
    case Outcome::invalidReply:
      count(invalid_, result.reason);
      break;
    case Outcome::exception:
      count(exceptions_, result.code);
      break;
    case Outcome::tooLong:
      ++tooLong_;
      break;
  }
}

int64_t Statistics::invalid() const {
  return total(invalid_);
}

int64_t Statistics::exceptions() const {
  return total(exceptions_);
}

int64_t Statistics::percentileUs(double percent) const {
  if (good_ == 0) return 0;
  const auto wanted = static_cast<int64_t>(std::ceil(static_cast<double>(good_) * percent / 100.0));
  int64_t seen = 0;
  for (int bin = 0; bin < binCount; ++bin) {
    seen += bins_[static_cast<std::size_t>(bin)];
    if (seen >= std::max<int64_t>(wanted, 1)) {
      const auto upper = static_cast<int64_t>(std::pow(binRatio, bin));
      return std::clamp(upper, minUs_, maxUs_);
    }
  }
  return maxUs_;
}

std::string Statistics::counts(const char* separator) const {
  std::string text = std::to_string(requests_) + " requests" + separator + std::to_string(good_) +
                     " good" + separator + std::to_string(timeouts_) + " time-outs" + separator +
                     std::to_string(invalid()) + " invalid";
  if (!invalid_.empty()) {
    text += " (";
    for (std::size_t i = 0; i < invalid_.size(); ++i)
      text += (i > 0 ? ", " : "") + invalid_[i].first + " " + std::to_string(invalid_[i].second);
    text += ")";
  }
  text += separator;
  if (exceptions_.empty()) return text + "0 exceptions";
  // "exception 2 ×3, exception 4 ×1": each code with how many times it came.
  for (std::size_t i = 0; i < exceptions_.size(); ++i)
    text += (i > 0 ? ", " : "") + std::string("exception ") + std::to_string(exceptions_[i].first) +
            " \u00d7" + std::to_string(exceptions_[i].second);
  return text;
}

std::string Statistics::times() const {
  const std::string shown = good_ == 0
                                ? "-/-/-/-"
                                : milliseconds(minUs()) + "/" + milliseconds(averageUs()) + "/" +
                                      milliseconds(maxUs()) + "/" + milliseconds(percentileUs(95));
  return "response min/avg/max/p95 = " + shown + " ms";
}

std::string Statistics::statusLine() const {
  return counts("  ") + "  " + times();
}

std::string Statistics::summary() const {
  char lost[32];
  const double share = requests_ > 0 ? 100.0 * static_cast<double>(requests_ - good_) /
                                           static_cast<double>(requests_)
                                     : 0.0;
  std::snprintf(lost, sizeof lost, ", %.1f%% failed\n", share);
  return counts(", ") + lost + times() + "\n";
}

}  // namespace command
