// The line of a COM port on a host serial device: a tty (a USB adapter, /dev/ttyS*) or a pty,
// driven through termios. Opened at the UART's first programming, put into raw mode at once, its
// input flushed; restored as found when released, and never opened again after that. A device
// that cannot be opened, or that hangs up, leaves a line with nothing on it (reported once on the
// console) and is retried slowly. Characters sent are queued and written at flush(): what one
// pass of the device side sends (a whole request frame) leaves in one write.
#pragma once

#include <termios.h>

#include <cstdint>
#include <string>

#include "platform/pc/line.h"

namespace platform {

class TtyLine : public Line {
 public:
  TtyLine(std::string comName, std::string path);
  ~TtyLine() override;

  void activate() override;
  void setParams(const LineParams& params) override;
  bool send(uint8_t byte) override;
  bool txBusy() const override { return outLen_ == static_cast<int>(sizeof out_); }
  void setModem(bool dtr, bool rts) override;
  ModemInputs modemInputs() const override { return inputs_; }
  int receive() override;
  int fd() const override { return fd_; }
  short events() const override;
  void service(short revents) override;
  int64_t serviceIntervalNs() const override;
  void flush() override;
  void release() override;

  bool isOpen() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  void open();
  void close();
  void hangUp();
  void makeRaw();
  void applyParams();
  void sampleModem(int64_t now);
  void applyModem();
  void readInput();
  void report(int error);

  std::string comName_;
  std::string path_;
  int fd_ = -1;
  bool wanted_ = false;    // activated and not released: a closed line is retried
  bool retired_ = false;   // released: the way out has put the device back for good
  bool reported_ = false;  // the failure was told on the console
  bool hasModemLines_ = false;
  termios saved_{};  // as the device was found at this opening
  bool haveSaved_ = false;
  LineParams params_{};
  bool haveParams_ = false;
  bool dtr_ = false;
  bool rts_ = false;
  ModemInputs inputs_{};
  uint8_t out_[512]{};  // characters handed on that the host has not taken yet
  int outLen_ = 0;
  int64_t outSinceNs_ = 0;  // when the host last took output (or the first waited)
  uint8_t rxBuf_[256]{};
  int rxLen_ = 0;
  int rxPos_ = 0;
  int64_t nextRetryNs_ = 0;
  int64_t nextSampleNs_ = 0;
};

}  // namespace platform
