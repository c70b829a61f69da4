// A runner for deterministic tests: the machine's device side runs only when the test calls
// step() or the main line halts, always on the caller's thread. The lines are in-memory ones
// unless the test gives others; the BIOS is in the vector table as on the program's board.
// Receivers take what their wires hold at once; a test of the pacing of a flood turns it on
// (machine().paceReceivers(true)).
#pragma once

#include <array>
#include <functional>
#include <memory>

#include "platform/pc/line.h"
#include "platform/pc/machine.h"
#include "platform/run/lineports.h"
#include "platform/run/runner.h"

namespace platform {

class MemLine;

class SyncRunner final : public Runner {
 public:
  // A MemLine on every COM port.
  SyncRunner();
  explicit SyncRunner(Lines lines);

  Machine& machine() override { return machine_; }
  // Services the lines without waiting and steps the machine on the installed clock, passing
  // on what the handlers sent. Whether anything happened.
  bool step();
  // Steps until nothing more happens.
  void settle();

  // A simulated clock moves to the next tick when nothing was delivered; a host clock is slept
  // on until the next tick boundary.
  void halt(int64_t atMostNs = -1) override;
  void pause(int64_t deadlineNs, const sigset_t* signalsLetIn) override;
  int waitReadable(int fd, int64_t timeoutNs, const sigset_t* signalsLetIn) override;

  Line* line(int com) const { return lines_[com].get(); }
  MemLine& memLine(int com) const;  // the line of COM com+1, when it is a MemLine

  // The machine's own operations, for tests that read better without machine().
  void setRecorder(std::function<void(const IoAccess&)> recorder) {
    machine_.setRecorder(std::move(recorder));
  }
  uint8_t picImr() { return machine_.picImr(); }
  uint8_t picIsr() { return machine_.picIsr(); }
  uint64_t interruptsDelivered() const { return machine_.interruptsDelivered(); }
  void setvect(int number, interruptHandler handler) { machine_.setvect(number, handler); }
  interruptHandler getvect(int number) const { return machine_.getvect(number); }
  cpuFlags saveFlag() const { return machine_.saveFlag(); }
  void disable() { machine_.disable(); }
  void restoreFlag(cpuFlags flags) { machine_.restoreFlag(flags); }
  void enable() { machine_.enable(); }

 private:
  bool takeNewDelivery();

  Lines lines_;
  Machine machine_;
  LinePorts ports_;
  uint64_t seenByHalt_ = 0;
};

}  // namespace platform
