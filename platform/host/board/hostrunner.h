// The program's runner: it owns the lines' host sides, every descriptor, the device thread and
// the waits of the main line.
//
// How the two threads share the machine
// The main line serves its own lines whenever it waits: halt, delay (pause) and the console's
// key and line waits (waitReadable) all step the machine, pass queued output on, and then wait
// on the lines' descriptors beside their own, serving what arrives on the spot (a halted CPU
// takes its interrupts at once). Register writes by the main line wake nobody: they mark work
// that the main line serves at its next wait or register read. The device thread is there for
// the BIOS tick, the tick hook, and input that arrives while the main line is busy elsewhere.
//
//   situation              main line                          device thread
//   ---------------------  ---------------------------------  ---------------------------------
//   main line busy         port writes mark work; a port      sleeps to the next IRQ0 deadline,
//   (computing, printing)  read serves marked work first      steps, and watches the lines'
//                                                             input while the main line is busy
//   main line waits        marks mainWaits_; steps; passes    leaves the lines alone; paces
//   (halt, pause,          output on; polls the lines, its    only a due BIOS tick, wires
//   waitReadable)          own descriptor, the break's (and   untouched (a hooked tick is the
//                          the console); serves what comes;   main line's; it looks again a
//                          paces a hooked IRQ0 itself         BIOS tick later)
//   a long wait (a         as above; at its end, wakes the    parks when it wakes and the main
//   prompt, a time-out)    device thread if it parked         line is still in the same wait:
//                                                             sleeps until woken (or 1 s)
//   interrupts off         its steps move characters but      its steps skip delivery too
//   (a disabled section)   deliver nothing; the release       (it never blocks on the flag)
//                          marks work
//   in a handler           -                                  goes on with its step's passes
//   IRQ0 while main halts  delivers a hooked one itself;      delivers the BIOS's own tick;
//                          returns at its tick boundary, at   writes mainWake_ only for another
//                          a delivery, or on mainWake_        handler than the BIOS's service
//   shutdown               writes threadWake_, joins          sees stopping_, ends
//
// Who wakes whom: only the device thread wakes the main line (mainWake_, for a delivery that a
// halt must see); the main line wakes the device thread (threadWake_) only when a wait ends with
// the thread parked, which needs a wait that spans a whole sleep of the thread (a prompt, a
// time-out), never a transaction's; shutdown wakes it to end. Each side's descriptors are its own;
// the device lock serialises every use of the lines.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/pc/line.h"
#include "platform/pc/machine.h"
#include "platform/run/runner.h"

namespace platform {

class HostRunner final : public Runner, private MachineEvents {
 public:
  // COM1 to COM4; a null entry is a port with nothing on its line.
  explicit HostRunner(Lines lines);
  ~HostRunner() override;

  Machine& machine() override { return machine_; }
  uint8_t in(uint16_t port) override;
  void halt() override;
  void pause(int64_t deadlineNs, const sigset_t* signalsLetIn) override;
  int waitReadable(int fd, int64_t timeoutNs, const sigset_t* signalsLetIn) override;
  void shutdown() override;

  Line* line(int com) const { return lines_[com].get(); }
  // Puts another line behind COM port `com`; the one it replaces is released.
  void replaceLine(int com, std::unique_ptr<Line> line);
  // How often the device thread has woken from its wait (tests and benchmarks count them).
  uint64_t deviceWakeups() const { return deviceWakeups_.load(); }

 private:
  struct PollSet;
  enum class Wait : uint8_t { halt, pause, readable };

  // MachineEvents.
  void interruptDelivered(int vector) override;
  void deviceWork() override;

  void ensureStarted();
  void deviceThread();
  bool onDeviceThread() const;
  // Steps the machine to now and passes the lines' output on (the caller's thread).
  void serve();
  void addLines(PollSet& set);
  int64_t linesServiceNs();
  void serviceLines(const PollSet& set);
  int mainWait(Wait kind, int64_t deadlineNs, int fd, const sigset_t* signalsLetIn);
  bool takeNewDelivery();

  Lines lines_;
  Machine machine_;

  std::atomic<bool> workMarked_{false};  // set by main-line writes, served at its next read/wait
  std::atomic<bool> mainWaits_{false};
  std::atomic<bool> mainHalts_{false};
  std::atomic<bool> parked_{false};     // the device thread sleeps while the main line waits
  std::atomic<uint64_t> waitCount_{0};  // the main line's waits begun
  uint64_t seenByHalt_ = 0;             // the main line's own
  int64_t wakeLateNs_ = 20000;          // the main line's: how late its timed waits woke recently
  int64_t wakeSpreadNs_ = 5000;         // and how far from that, on average
  bool released_ = false;               // under the device lock: the lines are the way out's now

  std::mutex startMutex_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> threadDone_{false};
  int threadWake_ = -1;
  int mainWake_ = -1;
  std::thread thread_;
  std::atomic<std::thread::id> deviceThreadId_{};
  std::atomic<uint64_t> deviceWakeups_{0};
};

}  // namespace platform
