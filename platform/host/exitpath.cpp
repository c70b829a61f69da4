// The restorers live in a fixed table of atomic slots: a fatal signal may run them from a signal
// handler on any thread, so running them takes no lock and allocates nothing, and each slot is
// emptied as it runs, which makes every restorer run once however many ways out are taken.
#include "platform/host/exitpath.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <mutex>

namespace platform {
namespace {

using restorer = void (*)();

// The console, and one host serial device per COM port, with room to spare.
constexpr std::size_t maxRestorers = 16;

std::atomic<restorer> restorers[maxRestorers];
std::atomic<std::size_t> restorerCount{0};
std::mutex registering;  // registration only; never taken on a way out

// A fatal signal still puts the terminal and the serial devices back before the process dies:
// a crash, Ctrl-\ (SIGQUIT), or output to a pipe whose reader has gone (SIGPIPE).
constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT, SIGPIPE};
constexpr std::size_t fatalSignalCount = sizeof fatalSignals / sizeof fatalSignals[0];
struct sigaction previousActions[fatalSignalCount];
bool fatalSignalsCaught = false;  // under `registering`

void onFatalSignal(int signal) {
  runWayOut();
  // The action that was there before ours (the default one, unless a debugging tool put its own
  // there) takes the signal again: raise leaves it pending while this handler runs, and it is
  // delivered as soon as the handler returns.
  for (std::size_t i = 0; i < fatalSignalCount; ++i) {
    if (fatalSignals[i] == signal) sigaction(signal, &previousActions[i], nullptr);
  }
  raise(signal);
}

void catchFatalSignals() {
  if (fatalSignalsCaught) return;
  fatalSignalsCaught = true;
  struct sigaction action {};
  action.sa_handler = onFatalSignal;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < fatalSignalCount; ++i) {
    sigaction(fatalSignals[i], &action, &previousActions[i]);
    // A signal the parent had ignored (a SIGPIPE ignored on purpose) stays ignored.
    if (previousActions[i].sa_handler == SIG_IGN)
      sigaction(fatalSignals[i], &previousActions[i], nullptr);
  }
}

bool alreadyRegistered(restorer restore, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (restorers[i].load() == restore) return true;
  }
  return false;
}

}  // namespace

void onWayOut(void (*restore)()) {
  std::lock_guard<std::mutex> lock(registering);
  const std::size_t count = restorerCount.load();
  // A device that is opened again registers the same restorer again: it runs once all the same.
  // A table that is full keeps the restorers it has.
  if (restore == nullptr || alreadyRegistered(restore, count) || count == maxRestorers) return;
  catchFatalSignals();
  restorers[count].store(restore);
  restorerCount.store(count + 1);
}

void runWayOut() {
  for (std::size_t i = restorerCount.load(); i > 0; --i) {
    const restorer restore = restorers[i - 1].exchange(nullptr);
    if (restore != nullptr) restore();
  }
}

void endNow(int status) {
  runWayOut();
  std::fflush(stdout);
  _exit(status);
}

}  // namespace platform
