/*
 * Keeps waiting jobs by index: store_ holds the bodies, waiting_ each connection's places in
 * store_, and turns_ the order among connections. A connection stands in turns_ exactly once while
 * its deque has entries, which is why next() can take front() without a check.
 */
#include "app/gateway/linequeue.h"

#include <algorithm>

namespace gateway {

std::size_t LineQueue::place(const Job& job) {
  if (freePlaces_.empty()) {
    store_.push_back(job);
    return store_.size() - 1;
  }
  const std::size_t at = freePlaces_.back();
  freePlaces_.pop_back();
  store_[at] = job;
  return at;
}

bool LineQueue::push(const Job& job) {
  if (stopped_) return false;
  std::deque<std::size_t>& mine = waiting_[job.connection];
  // With bound_ 2 and two jobs of connection 1 waiting, a third from 1 is refused, but a first
  // from 2 gets in and count_ becomes 3.
  if (count_ >= bound_ && !mine.empty()) return false;
  if (mine.empty()) turns_.push_back(job.connection);
  mine.push_back(place(job));
  highWater_ = std::max(highWater_, ++count_);
  return true;
}

void LineQueue::dropConnection(uint64_t connection) {
  const auto it = waiting_.find(connection);
  if (it == waiting_.end()) return;
  count_ -= it->second.size();
  freePlaces_.insert(freePlaces_.end(), it->second.begin(), it->second.end());
  waiting_.erase(it);
  turns_.erase(std::remove(turns_.begin(), turns_.end(), connection), turns_.end());
}

std::optional<Job> LineQueue::next() {
  if (turns_.empty()) return std::nullopt;
  const uint64_t connection = turns_.front();
  turns_.pop_front();
  std::deque<std::size_t>& mine = waiting_.find(connection)->second;
  const std::size_t at = mine.front();
  mine.pop_front();
  // The body stays in store_ until a later place() overwrites it, so the return below can still
  // copy it.
  freePlaces_.push_back(at);
  --count_;
  if (!mine.empty()) turns_.push_back(connection);
  return store_[at];
}

void LineQueue::stop() {
  stopped_ = true;
  waiting_.clear();
  turns_.clear();
  store_.clear();
  freePlaces_.clear();
  count_ = 0;
}

}  // namespace gateway
