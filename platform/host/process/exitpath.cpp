// The restorers and the device slots live in fixed tables of atomics: a fatal signal may read the
// slots from a signal handler on any thread, so that takes no lock and allocates nothing. Each
// restorer is emptied as it runs, and each slot is taken as it is put back, so that everything is
// put back once however many ways out are taken.
#include "platform/host/process/exitpath.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace platform {
namespace {

// ---- Restorers ----

using restorer = void (*)();

constexpr std::size_t maxRestorers = 16;

std::atomic<restorer> restorers[maxRestorers];
std::atomic<std::size_t> restorerCount{0};
std::mutex registering;  // registration only; never taken on a way out

bool alreadyRegistered(restorer restore, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (restorers[i].load() == restore) return true;
  }
  return false;
}

// ---- Device slots ----

enum SlotState : int { freeSlot, reservedSlot, armedSlot, takenSlot };

// fd and saved are written only while the slot is reserved (no way out reads them then) and read
// only by whoever moves it from armed to taken.
struct DeviceSlot {
  std::atomic<int> state{freeSlot};
  int fd = -1;
  termios saved{};
  Exclusive exclusive = Exclusive::no;
};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler takes the slots");

DeviceSlot deviceSlots[deviceSlotCount];

bool validSlot(int slot) {
  return slot >= 0 && slot < deviceSlotCount;
}

bool moveSlot(DeviceSlot& slot, SlotState from, SlotState to) {
  int expected = from;
  return slot.state.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
}

// Safe in a signal handler: atomics, tcsetattr, ioctl and close. A process in a background process
// group that changes the terminal's settings is stopped by SIGTTOU unless that signal is blocked:
// the caller blocks it.
void putBackArmedSlots() {
  for (DeviceSlot& slot : deviceSlots) {
    if (!moveSlot(slot, armedSlot, takenSlot)) continue;
    tcsetattr(slot.fd, TCSANOW, &slot.saved);
    if (slot.exclusive == Exclusive::held) ioctl(slot.fd, TIOCNXCL);
    close(slot.fd);
  }
}

// ---- A file to remove ----

enum FileState : int { noFile, fileBeingSet, fileArmed };
std::atomic<int> fileState{noFile};
char fileToRemove[PATH_MAX];

void removeArmedFile() {
  int armed = fileArmed;
  if (fileState.compare_exchange_strong(armed, noFile)) unlink(fileToRemove);
}

// ---- Fatal signals ----

// Every signal whose default action ends the process, but for the break signals (breaks.h),
// which only mark a break. The real-time signals end it too; they are added at run time.
constexpr int fatalSignals[] = {
    SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2,
    SIGPIPE,   SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

// The signals of a fault in the program itself. A debugging tool (a sanitizer) may have a handler
// there that reports the fault and ends the process: ours puts the devices back and hands the
// signal on to it. Any other signal with a handler already in place is that handler's business,
// and stays so.
constexpr int faultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

struct sigaction previousActions[NSIG];
std::atomic<bool> fileSizeLimitTolerated{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler reads it");

bool isFaultSignal(int signal) {
  for (const int fault : faultSignals) {
    if (fault == signal) return true;
  }
  return false;
}

// The program's other threads leave the faults' signals open (blockAllButFaultSignals), so one of
// those that another process sent (kill) may land on them. It is handed on to the main line (the
// process's first thread) and taken there, as every other signal is: the main line must not go
// on using the console while its settings are being put back. A fault (the kernel's own signal)
// is taken where it happened.
bool handOnToMainLine(int signal, const siginfo_t* info) {
  const pid_t process = getpid();
  if (info == nullptr || info->si_code > 0 || gettid() == process) return false;
  return tgkill(process, process, signal) == 0;
}

// SIGXFSZ that the process's own write raised (the kernel names the process as its sender, on
// whichever thread, and so does the hand-on to the main line): the write fails with EFBIG, and
// that is all.
bool raisedByOwnWrite(int signal, const siginfo_t* info) {
  return signal == SIGXFSZ && fileSizeLimitTolerated.load() && info != nullptr &&
         info->si_pid == getpid();
}

void onFatalSignal(int signal, siginfo_t* info, void*) {
  if (raisedByOwnWrite(signal, info)) return;
  if (handOnToMainLine(signal, info)) return;
  putBackArmedSlots();  // every other signal is blocked while this runs, SIGTTOU among them
  removeArmedFile();
  // The action that was there before ours (the default one, or a debugging tool's) takes the
  // signal again: raise leaves it pending while this handler runs, and it is delivered as soon as
  // the handler returns.
  sigaction(signal, &previousActions[signal], nullptr);
  raise(signal);
}

// A signal the parent had ignored (a SIGPIPE ignored on purpose) stays ignored.
void catchFatalSignal(int signal) {
  struct sigaction current {};
  if (sigaction(signal, nullptr, &current) != 0) return;
  const bool byDefault = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
  const bool ignored = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
  if (ignored || (!byDefault && !isFaultSignal(signal))) return;
  struct sigaction action {};
  action.sa_sigaction = onFatalSignal;
  action.sa_flags = SA_SIGINFO;
  sigfillset(&action.sa_mask);
  previousActions[signal] = current;
  sigaction(signal, &action, nullptr);
}

void catchFatalSignals() {
  static std::once_flag caught;
  std::call_once(caught, [] {
    for (const int signal : fatalSignals) catchFatalSignal(signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) catchFatalSignal(signal);
  });
}

}  // namespace

sigset_t blockAllButFaultSignals() {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
#if !defined(__SANITIZE_THREAD__)
  // The thread sanitizer runs a fault signal's handler at once on the thread that takes it, even
  // inside its own runtime, where one that another process sent can bring it down. Under it
  // these threads block the faults' signals too; a crash there is the sanitizer's to report.
  for (const int fault : faultSignals) sigdelset(&all, fault);
#endif
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  return previous;
}

void tolerateFileSizeLimit() {
  fileSizeLimitTolerated.store(true);
  catchFatalSignal(SIGXFSZ);
}

void onWayOut(void (*restore)()) {
  std::lock_guard<std::mutex> lock(registering);
  const std::size_t count = restorerCount.load();
  // A device that is opened again registers the same restorer again: it runs once all the same.
  // A table that is full keeps the restorers it has.
  if (restore == nullptr || alreadyRegistered(restore, count) || count == maxRestorers) return;
  restorers[count].store(restore);
  restorerCount.store(count + 1);
}

void runWayOut() {
  for (std::size_t i = restorerCount.load(); i > 0; --i) {
    const restorer restore = restorers[i - 1].exchange(nullptr);
    if (restore != nullptr) restore();
  }
  // The restorers have released their devices; one that is still armed is put back here.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  putBackArmedSlots();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void endNow(int status) {
  runWayOut();
  std::fflush(stdout);
  _exit(status);
}

void removeOnFatalSignal(const char* path) {
  const std::size_t length = std::strlen(path);
  if (length >= sizeof fileToRemove) return;
  fileState.store(fileBeingSet);  // a fatal signal meanwhile removes nothing
  std::memcpy(fileToRemove, path, length + 1);
  fileState.store(fileArmed);
}

void keepOnFatalSignal() {
  int armed = fileArmed;
  fileState.compare_exchange_strong(armed, noFile);
}

int reserveDeviceSlot() {
  for (int slot = 0; slot < deviceSlotCount; ++slot) {
    if (moveSlot(deviceSlots[slot], freeSlot, reservedSlot)) {
      catchFatalSignals();
      return slot;
    }
  }
  return noDeviceSlot;
}

void armDeviceSlot(int slot, int fd, const termios& saved, Exclusive exclusive) {
  if (!validSlot(slot)) return;
  DeviceSlot& s = deviceSlots[slot];
  moveSlot(s, armedSlot, reservedSlot);  // armed again without a disarm: the new fd counts
  if (s.state.load(std::memory_order_acquire) != reservedSlot) return;  // the process is ending
  s.fd = fd;
  s.saved = saved;
  s.exclusive = exclusive;
  s.state.store(armedSlot, std::memory_order_release);
}

bool disarmDeviceSlot(int slot) {
  if (!validSlot(slot)) return true;
  DeviceSlot& s = deviceSlots[slot];
  return moveSlot(s, armedSlot, reservedSlot) ||
         s.state.load(std::memory_order_acquire) != takenSlot;
}

void releaseDeviceSlot(int slot) {
  if (!validSlot(slot)) return;
  DeviceSlot& s = deviceSlots[slot];
  moveSlot(s, armedSlot, reservedSlot);
  moveSlot(s, reservedSlot, freeSlot);
}

}  // namespace platform
