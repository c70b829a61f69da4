#include "platform/host/lines/log/notices.h"

#include <algorithm>

#include "platform/host/lines/log/logwriter.h"
#include "platform/host/lines/log/trafficlog.h"

namespace platform {

namespace {

constexpr int64_t windowNs = 1'000'000'000;

}  // namespace

LineNotices::LineNotices(std::string comName, LineLog* log, Sink console)
    : comName_(std::move(comName)),
      log_(log),
      console_(console ? std::move(console) : writeToStandardError) {}

void LineNotices::tell(std::string_view cause, std::string_view text, int64_t nowNs) {
  auto it =
      std::find_if(told_.begin(), told_.end(), [&](const Told& t) { return t.cause == cause; });
  if (it != told_.end() && it->text == text) return;
  if (it == told_.end()) {
    told_.push_back({std::string(cause), std::string(text)});
  } else {
    it->text = text;
  }
  if (!roomAt(nowNs)) {
    ++suppressed_;
    return;
  }
  emit(text);
}

void LineNotices::clear(std::string_view cause) {
  std::erase_if(told_, [&](const Told& t) { return t.cause == cause; });
}

bool LineNotices::told(std::string_view cause) const {
  return std::any_of(told_.begin(), told_.end(), [&](const Told& t) { return t.cause == cause; });
}

void LineNotices::flush(int64_t nowNs) {
  if (suppressed_ > 0 && nowNs - windowStartNs_ >= windowNs) (void)roomAt(nowNs);
}

// Whether one more notice may be told at `nowNs`; a new second first tells what the last one
// suppressed.
bool LineNotices::roomAt(int64_t nowNs) {
  if (windowStartNs_ == INT64_MIN || nowNs - windowStartNs_ >= windowNs) {
    windowStartNs_ = nowNs;
    inWindow_ = 0;
    if (suppressed_ > 0) {
      const int64_t count = suppressed_;
      suppressed_ = 0;
      ++inWindow_;
      emit(std::to_string(count) +
           (count == 1 ? " more notice suppressed" : " more notices suppressed"));
    }
  }
  if (inWindow_ >= burst) return false;
  ++inWindow_;
  return true;
}

void LineNotices::emit(std::string_view text) {
  const std::string shown = shownText(text);
  console_("VORTEN: " + comName_ + ": " + shown + "\r\n");
  if (log_ != nullptr) log_->notice(text);
}

}  // namespace platform
