// The lock of the bus and of the interrupt flag: a port access holds the bus for a few dozen
// instructions, about a hundred times a transaction, and nearly always finds it free. Free, taking
// it is one compare-and-swap and giving it back one exchange, inline; only a thread that finds it
// held sleeps (std::atomic's wait, a futex), and only then does the holder's release wake it.
// It meets Lockable: std::lock_guard and std::unique_lock take it.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

class BusLock {
 public:
  void lock() {
    uint32_t expected = free;
    if (!state_.compare_exchange_strong(expected, held, std::memory_order_acquire))
      waitForIt(expected);
  }

  bool try_lock() {
    uint32_t expected = free;
    return state_.compare_exchange_strong(expected, held, std::memory_order_acquire);
  }

  void unlock() {
    if (state_.exchange(free, std::memory_order_release) == contended) state_.notify_one();
  }

 private:
  static constexpr uint32_t free = 0;
  static constexpr uint32_t held = 1;       // by one thread, nobody waiting
  static constexpr uint32_t contended = 2;  // held, and somebody may be waiting

  // Marks the lock contended and sleeps while it stays held; a thread that takes it this way
  // leaves it marked, so that its own release wakes the next waiter.
  void waitForIt(uint32_t seen) {
    if (seen != contended) seen = state_.exchange(contended, std::memory_order_acquire);
    while (seen != free) {
      state_.wait(contended, std::memory_order_relaxed);
      seen = state_.exchange(contended, std::memory_order_acquire);
    }
  }

  std::atomic<uint32_t> state_{free};
};

}  // namespace platform
