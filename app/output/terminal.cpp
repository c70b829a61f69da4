/*
 * Asks the kernel for a terminal's size and counts SIGWINCH signals, so that a caller can compare
 * two counts to notice a resize.
 */
#include "app/output/terminal.h"

#include <signal.h>
#include <sys/ioctl.h>

#include <atomic>

namespace output {

namespace {

std::atomic<uint32_t> resizes{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "a signal handler counts on it");

void onResize(int) {
  // Relaxed order is enough: the count stands alone and announces no other data.
  resizes.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

TerminalSize terminalSizeOf(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0) return {};
  return {size.ws_row, size.ws_col};
}

void watchResizes() {
  struct sigaction action {};
  action.sa_handler = onResize;
  action.sa_flags = SA_RESTART;  // a wait under way goes on
  sigemptyset(&action.sa_mask);
  sigaction(SIGWINCH, &action, nullptr);
}

uint32_t resizesSeen() {
  return resizes.load(std::memory_order_relaxed);
}

}  // namespace output
