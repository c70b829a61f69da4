#include "platform/host/lines/log/logwriter.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/host/lines/log/showntext.h"

namespace platform {

namespace {

constexpr std::size_t batchLimit = 64 * 1024;  // written in one call at most

// The signals of a fault in the program itself stay open on the thread: one blocked there would
// end the process at once, without the handler that puts the devices back.
constexpr int faultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

void blockAllButFaults() {
  sigset_t all;
  sigfillset(&all);
  for (const int fault : faultSignals) sigdelset(&all, fault);
  pthread_sigmask(SIG_SETMASK, &all, nullptr);
}

// Everything of `text`, however many calls it takes; 0, or the error that stopped it.
int writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return errno;
    } else if (n == 0) {
      return EIO;
    }
  }
  return 0;
}

}  // namespace

void writeToStandardError(const std::string& line) {
  // One write, so that a line is never split by another thread's output.
  const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  (void)written;  // nowhere to tell that the console took nothing
}

struct LogWriter::State {
  mutable std::mutex mutex;
  std::condition_variable wake;          // the thread: lines queued, or the writer let go
  mutable std::condition_variable idle;  // drain: everything written
  std::deque<std::string> queue;
  std::size_t queued = 0;  // bytes in the queue
  bool writing = false;    // the thread holds a batch taken from the queue
  bool stopped = false;
  bool letGo = false;  // the writer is gone: write what is left and end
  int64_t dropped = 0;
  int fd = -1;
  std::string fifoPath;  // a FIFO with no reader at the start: the thread opens it
  std::string name;
  Console console;

  void run();
  bool takeBatch(std::string& batch);
  void stop(int error);
};

void LogWriter::State::run() {
  blockAllButFaults();
  if (fd < 0) {
    fd = ::open(fifoPath.c_str(),
                O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);  // waits for a reader
    const int error = errno;
    const std::lock_guard lock(mutex);
    if (fd < 0) stop(error);
  }
  std::string batch;
  while (takeBatch(batch)) {
    const int error = writeAll(fd, batch);
    const std::lock_guard lock(mutex);
    writing = false;
    if (error != 0) stop(error);
    idle.notify_all();
  }
  if (fd >= 0) ::close(fd);
}

// Waits for lines and takes the first of them, up to batchLimit; false when the thread is to end.
bool LogWriter::State::takeBatch(std::string& batch) {
  std::unique_lock lock(mutex);
  wake.wait(lock, [this] { return !queue.empty() || letGo || stopped; });
  if (stopped || queue.empty()) return false;
  batch.clear();
  while (!queue.empty() && (batch.empty() || batch.size() + queue.front().size() <= batchLimit)) {
    batch += queue.front();
    queued -= queue.front().size();
    queue.pop_front();
  }
  writing = true;
  return true;
}

// Called with the mutex held, or before anyone else shares the state.
void LogWriter::State::stop(int error) {
  if (stopped) return;
  stopped = true;
  queue.clear();
  queued = 0;
  console("VORTEN: the log " + shownText(name) + " stopped: " + std::strerror(error) + "\r\n");
  idle.notify_all();
}

LogWriter::LogWriter(std::shared_ptr<State> state) : state_(std::move(state)) {
  if (!state_->console) state_->console = writeToStandardError;
  std::thread([state = state_] { state->run(); }).detach();
}

LogWriter::LogWriter(int fd, std::string name, Console console)
    : LogWriter([&] {
        auto state = std::make_shared<State>();
        state->fd = fd;
        state->name = std::move(name);
        state->console = std::move(console);
        return state;
      }()) {}

std::unique_ptr<LogWriter> LogWriter::open(const std::string& path, std::string& error,
                                           Console console) {
  auto state = std::make_shared<State>();
  state->name = path;
  state->console = std::move(console);
  // Without waiting: a FIFO that nobody reads yet fails with ENXIO, and is left to the thread.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, 0644);
  struct stat st {};
  if (fd < 0 && errno == ENXIO && lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
    state->fifoPath = path;
  } else if (fd < 0) {
    error = errno == ELOOP ? "it is a symbolic link, which is not followed" : std::strerror(errno);
    return nullptr;
  } else {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // the thread may wait; no one else
    state->fd = fd;
  }
  return std::unique_ptr<LogWriter>(new LogWriter(std::move(state)));
}

LogWriter::~LogWriter() {
  const std::lock_guard lock(state_->mutex);
  state_->letGo = true;
  state_->wake.notify_all();
}

bool LogWriter::put(std::string line) {
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->stopped) return false;
    if (state_->queued + line.size() <= queueLimit) {
      state_->queued += line.size();
      state_->queue.push_back(std::move(line));
      state_->wake.notify_one();
      return true;
    }
    if (state_->dropped++ > 0) return false;
  }
  // The first line dropped in the run: the console is told once, the log's reader by the log.
  state_->console("VORTEN: the log " + shownText(state_->name) +
                  " falls behind: lines are dropped and counted\r\n");
  return false;
}

bool LogWriter::hasRoom(std::size_t bytes) const {
  const std::lock_guard lock(state_->mutex);
  return !state_->stopped && state_->queued + bytes <= queueLimit;
}

bool LogWriter::drain(int timeoutMs) const {
  std::unique_lock lock(state_->mutex);
  return state_->idle.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
    return state_->stopped || (state_->queue.empty() && !state_->writing);
  });
}

bool LogWriter::stopped() const {
  const std::lock_guard lock(state_->mutex);
  return state_->stopped;
}

int64_t LogWriter::dropped() const {
  const std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

}  // namespace platform
