#include "app/gateway/linequeue.h"

#include <algorithm>

namespace gateway {

bool LineQueue::push(const Job& job) {
  if (stopped_) return false;
  std::deque<Job>& mine = waiting_[job.connection];
  if (count_ >= bound_ && !mine.empty()) return false;
  if (mine.empty()) turns_.push_back(job.connection);
  mine.push_back(job);
  highWater_ = std::max(highWater_, ++count_);
  return true;
}

void LineQueue::dropConnection(uint64_t connection) {
  const auto it = waiting_.find(connection);
  if (it == waiting_.end()) return;
  count_ -= it->second.size();
  waiting_.erase(it);
  turns_.erase(std::remove(turns_.begin(), turns_.end(), connection), turns_.end());
}

std::optional<Job> LineQueue::next() {
  if (turns_.empty()) return std::nullopt;
  const uint64_t connection = turns_.front();
  turns_.pop_front();
  const auto it = waiting_.find(connection);
  Job job = it->second.front();
  it->second.pop_front();
  --count_;
  if (it->second.empty())
    waiting_.erase(it);
  else
    turns_.push_back(connection);
  return job;
}

void LineQueue::stop() {
  stopped_ = true;
  waiting_.clear();
  turns_.clear();
  count_ = 0;
}

}  // namespace gateway
