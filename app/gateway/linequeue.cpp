#include "app/gateway/linequeue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace gateway {

namespace {

void signalEvent(int fd) {
  const uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
}

void drainEvent(int fd) {
  uint64_t count;
  (void)!read(fd, &count, sizeof count);
}

}  // namespace

LineQueue::LineQueue(std::size_t bound)
    : bound_(bound),
      mainWake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      networkWake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

LineQueue::~LineQueue() {
  close(mainWake_);
  close(networkWake_);
}

bool LineQueue::push(const Job& job) {
  {
    const std::lock_guard lock(mutex_);
    if ((asks_.load() & static_cast<unsigned>(MainAsk::stop)) != 0) return false;
    std::deque<Job>& mine = waiting_[job.connection];
    if (count_ >= bound_ && !mine.empty()) return false;
    if (mine.empty()) turns_.push_back(job.connection);
    mine.push_back(job);
    highWater_ = std::max(highWater_, ++count_);
  }
  signalEvent(mainWake_);
  return true;
}

void LineQueue::dropConnection(uint64_t connection) {
  const std::lock_guard lock(mutex_);
  const auto it = waiting_.find(connection);
  if (it == waiting_.end()) return;
  count_ -= it->second.size();
  waiting_.erase(it);
  turns_.erase(std::remove(turns_.begin(), turns_.end(), connection), turns_.end());
}

std::vector<Answer> LineQueue::takeAnswers() {
  drainEvent(networkWake_);
  const std::lock_guard lock(mutex_);
  std::vector<Answer> taken;
  taken.swap(answers_);
  return taken;
}

void LineQueue::ask(MainAsk what) {
  asks_.fetch_or(static_cast<unsigned>(what));
  if (what == MainAsk::stop) {
    const std::lock_guard lock(mutex_);
    waiting_.clear();
    turns_.clear();
    count_ = 0;
  }
  signalEvent(mainWake_);
}

std::optional<Job> LineQueue::next() {
  const std::lock_guard lock(mutex_);
  if (turns_.empty()) return std::nullopt;
  const uint64_t connection = turns_.front();
  turns_.pop_front();
  std::deque<Job>& mine = waiting_[connection];
  Job job = mine.front();
  mine.pop_front();
  --count_;
  if (mine.empty())
    waiting_.erase(connection);
  else
    turns_.push_back(connection);
  return job;
}

void LineQueue::post(Answer answer) {
  {
    const std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  signalEvent(networkWake_);
}

unsigned LineQueue::takeAsks() {
  const unsigned stop = static_cast<unsigned>(MainAsk::stop);
  return asks_.fetch_and(stop);
}

void LineQueue::wait() const {
  pollfd p{mainWake_, POLLIN, 0};
  {
    const std::lock_guard lock(mutex_);
    if (!turns_.empty() || asks_.load() != 0) return;
  }
  while (poll(&p, 1, -1) < 0) {
  }
  drainEvent(mainWake_);
}

void LineQueue::finished() {
  finished_.store(true);
  signalEvent(networkWake_);
}

std::size_t LineQueue::highWater() const {
  const std::lock_guard lock(mutex_);
  return highWater_;
}

std::size_t LineQueue::waiting() const {
  const std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace gateway
