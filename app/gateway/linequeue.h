// The hand-over between the network thread and the main line, which alone runs transactions.
//
// The network thread pushes each request that must go to the line; the main line takes them one
// at a time, fairly: the connections that have requests waiting take turns (round robin), and a
// connection's own requests go in the order they came. The bound counts the requests waiting, all
// connections together; a push past it is refused (the caller answers "server busy"), except a
// connection's only one: a client that floods the queue cannot shut the others out, and the
// requests waiting never pass the bound and the connections together. A
// connection that goes away takes its waiting requests with it, so nothing is sent for a client
// that is gone. The main line posts each answer back. Each side waits on an eventfd of its own
// that the other side signals.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "app/gateway/mbap.h"

namespace gateway {

struct Job {
  uint64_t connection = 0;
  uint64_t slot = 0;  // the request's place among its connection's answers
  MbapFrame frame;
};

struct Answer {
  uint64_t connection = 0;
  uint64_t slot = 0;
  std::vector<uint8_t> bytes;  // the MBAP reply; empty: none is sent (a broadcast)
};

// What the main line is asked to do besides the requests.
enum class MainAsk : uint8_t { none = 0, statistics = 1, reopenLog = 2, stop = 4 };

class LineQueue {
 public:
  explicit LineQueue(std::size_t bound);
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // ---- the network thread
  bool push(const Job& job);                 // false: the queue is full
  void dropConnection(uint64_t connection);  // its waiting requests are dropped
  std::vector<Answer> takeAnswers();
  void ask(MainAsk what);  // wakes the main line
  int networkFd() const { return networkWake_; }

  // ---- the main line
  std::optional<Job> next();  // the next request, round robin; none waiting: nothing
  void post(Answer answer);   // wakes the network thread
  // The asks since the last call (a mask of MainAsk); a stop stays asked.
  unsigned takeAsks();
  int mainFd() const { return mainWake_; }
  // Waits until a request or an ask is there.
  void wait() const;
  void finished();  // the main line is done: the network thread closes up
  bool isFinished() const { return finished_.load(); }

  std::size_t highWater() const;
  std::size_t waiting() const;

 private:
  std::size_t bound_;
  mutable std::mutex mutex_;
  std::map<uint64_t, std::deque<Job>> waiting_;
  std::deque<uint64_t> turns_;  // connections with requests waiting, in the order of their turns
  std::size_t count_ = 0;
  std::size_t highWater_ = 0;
  std::vector<Answer> answers_;
  std::atomic<unsigned> asks_{0};
  std::atomic<bool> finished_{false};
  int mainWake_;
  int networkWake_;
};

}  // namespace gateway
