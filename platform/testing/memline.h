// An in-memory line for tests: records what the UART sent, delivers scripted characters, and can
// move CTS, DSR, RI and DCD. Safe to drive from a test thread while the device thread runs: every
// change signals the line's event descriptor, which the runner polls. A character sent reaches
// the recording (and the scripted peer) at once, not at flush().
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pc/line.h"

namespace platform {

class MemLine : public Line {
 public:
  MemLine();
  ~MemLine() override;

  // Wire.
  void activate() override;
  void setParams(const LineParams& params) override;
  bool send(uint8_t byte) override;
  bool txBusy() const override;
  void setModem(bool dtr, bool rts) override;
  ModemInputs modemInputs() const override;
  int receive() override;
  void dropReceived() override;  // counted; what was injected stays
  // HostPort.
  int fd() const override { return eventFd_; }
  short events() const override;
  void service(short revents) override;
  int64_t serviceIntervalNs() const override { return -1; }
  void flush() override {}
  void release() override {}

  // Test side.
  void inject(std::string_view bytes);  // to be received, in order
  void setModemInputs(const ModemInputs& inputs);
  // Called with every character the UART sends (on the thread that wrote THR, with the machine's
  // device mutex held: it may inject, but must not touch the machine).
  void onSend(std::function<void(uint8_t)> peer);
  // While set, send() reports the line busy until releaseTx() (a slow host).
  void holdTx(bool hold);
  void releaseTx();
  std::string sent() const;
  void clearSent();
  std::size_t waiting() const;  // injected characters not yet received
  LineParams params() const;
  bool dtr() const;
  bool rts() const;
  int activations() const;
  int drops() const;  // dropReceived() calls

 private:
  void signal();
  mutable std::mutex mutex_;
  std::deque<uint8_t> rx_;
  std::string sent_;
  std::function<void(uint8_t)> peer_;
  ModemInputs inputs_{};
  LineParams params_{};
  bool dtr_ = false;
  bool rts_ = false;
  bool hold_ = false;
  bool busy_ = false;
  int activations_ = 0;
  int drops_ = 0;
  int eventFd_ = -1;
};

}  // namespace platform
