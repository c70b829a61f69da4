// The program's runner: it owns the lines' host sides, every descriptor, the device thread and
// the waits of the main line.
//
// How the two threads share the machine
// The main line serves its own lines whenever it waits: halt, delay (pause) and the console's
// key and line waits (waitReadable) all step the machine, pass queued output on, and then wait
// on the lines' descriptors beside their own, serving what arrives on the spot (a halted CPU
// takes its interrupts at once). Register writes by the main line wake nobody: they mark work
// that the main line serves at its next wait or register read. The device thread is there for
// the tick hook and for input that arrives while the main line is busy elsewhere. Unhooked
// (the BIOS's own service in vector 8), the tick costs nobody a wake-up: its count is read from
// the clock, a plain halt ends at the tick boundary by its own time-out, and a bounded halt
// (haltAtMost, haltUntilTicks) sleeps to its bound. The interval timer's ports are not the
// lines': the fine clock's reads leave the main line's wait as it is.
//
// The main line's state is one atomic word: busy, waiting or halting, with the generation of the
// wait. Halts that follow each other with nothing but memory between them (a reply wait's loop)
// are one wait: a halt leaves the state halting, and only the main line's next port access or
// another kind of wait moves it on.
//
//   situation              main line                          device thread
//   ---------------------  ---------------------------------  ---------------------------------
//   main line busy         port writes mark work; a port      steps, and watches the lines'
//   (computing, printing)  read serves marked work first      input; looks again at the
//                                                             hooked tick's IRQ0, a paced
//                                                             receiver's or a line's timed
//                                                             service, a BIOS tick at most
//   main line waits        marks its state; steps; passes     leaves the lines alone; looks
//   (halt, pause,          output on; polls the lines, its    again a BIOS tick later
//   waitReadable)          own descriptor, the break's (and
//                          the console); serves what comes;
//                          paces a hooked IRQ0 itself
//   between the halts of   reads only memory (the ring, the   as while it waits (a port access
//   a reply wait           tick count): still halting         ends the halts: busy again)
//   a long wait (a         as above; when it ends (the main   its look ends with the main
//   prompt, a time-out's   line busy again), times the        line waiting, or it finds the
//   halts)                 parked thread's look: 10 ms on,    same wait a tick later: parks
//                          sooner for what is due; a wait     until its timed look, or woken
//                          that begins first cancels it
//   interrupts off         its steps move characters but      its steps skip delivery too
//   (a disabled section)   deliver nothing; the release       (it never blocks on the flag)
//                          marks work
//   in a handler           -                                  goes on with its step's passes
//   a delivery while the   returns at its tick boundary, at   (only if it stepped just before
//   main line halts        its own delivery, or on mainWake_  the halt began) writes mainWake_
//   shutdown               writes threadWake_, waits on       sees stopping_, ends, writes
//                          mainWake_ (1 s at most), joins     mainWake_
//
// Who wakes whom: the main line wakes the device thread only when it stays busy with the thread
// parked (a wait that spanned a whole tick-long look of the thread: a prompt, a time-out): its
// first port use arms the thread's look timer (lookTimer_) for 10 ms, or less for what is due,
// and a wait that begins before then stops it, so that the transaction after a prompt wakes
// nobody; shutdown wakes it to end (threadWake_). The device thread wakes
// the main line (mainWake_) only for a delivery of its own while the main line halts. Each side's
// descriptors are its own; the device lock serialises every use of the lines.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/pc/line.h"
#include "platform/pc/machine.h"
#include "platform/run/lineports.h"
#include "platform/run/runner.h"

namespace platform {

class HostRunner final : public Runner, private MachineEvents {
 public:
  // COM1 to COM4; a null entry is a port with nothing on its line. On the host clock (a
  // simulated one is the synchronous runner's).
  explicit HostRunner(Lines lines);
  ~HostRunner() override;

  Machine& machine() override { return machine_; }
  uint8_t in(uint16_t port) override;
  void out(uint16_t port, uint8_t value) override;
  void halt(int64_t atMostNs = -1) override;
  void haltUntilTicks(int64_t biosCount) override;
  void pause(int64_t deadlineNs, const sigset_t* signalsLetIn) override;
  int waitReadable(int fd, int64_t timeoutNs, const sigset_t* signalsLetIn) override;
  void shutdown() override;

  Line* line(int com) const { return lines_[com].get(); }
  // Puts another line behind COM port `com`; the one it replaces is released.
  void replaceLine(int com, std::unique_ptr<Line> line);
  // How often the device thread has woken from its wait (tests and benchmarks count them).
  uint64_t deviceWakeups() const { return deviceWakeups_.load(); }

 private:
  enum class Main : uint8_t { busy, waiting, halting };

  // MachineEvents.
  void interruptDelivered(int vector) override;
  void deviceWork() override;
  int64_t timeOfDayNs() override;

  void ensureStarted();
  void deviceThread();
  uint64_t serveBusyMainLine();
  void sleepOnWake(int64_t timeoutNs);
  bool onDeviceThread() const;
  // Steps the machine to now and passes the lines' output on (the caller's thread).
  int64_t serve();
  int mainWait(Main kind, int64_t deadlineNs, int fd, const sigset_t* signalsLetIn);
  void beginWait(Main kind);
  enum class Wake : uint8_t { none, parked };
  void endWait(Wake wake);
  void scheduleLook();
  void cancelLook();
  bool takeNewDelivery();

  static Main kindOf(uint64_t state) { return static_cast<Main>(state & 3); }

  Lines lines_;
  Machine machine_;
  LinePorts ports_;  // under the device lock

  std::atomic<bool> workMarked_{false};  // set by main-line writes, served at its next read/wait
  std::atomic<uint64_t> main_{0};        // the main line's state: generation << 2 | Main
  std::atomic<bool> parked_{false};      // the device thread sleeps until the main line is busy
  uint64_t seenByHalt_ = 0;              // the main line's own
  bool lookArmed_ = false;               // the main line's: the parked thread's look is timed
  int64_t wakeLateNs_ = 20000;           // the main line's: how late its pauses' wakes came
  int64_t wakeSpreadNs_ = 5000;          // and how far from that, on average

  std::mutex startMutex_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> threadDone_{false};
  int threadWake_ = -1;
  int mainWake_ = -1;
  int lookTimer_ = -1;  // wakes the parked thread for its look at a busy main line
  std::thread thread_;
  std::atomic<std::thread::id> deviceThreadId_{};
  std::atomic<uint64_t> deviceWakeups_{0};
};

}  // namespace platform
