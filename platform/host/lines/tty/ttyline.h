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

#include "platform/host/lines/tty/charformat.h"
#include "platform/host/lines/tty/rs485.h"
#include "platform/pc/line.h"

namespace platform {

class LineLog;

// How the board wants the device used (the command line's choices).
struct TtyOptions {
  // The character format a port programmed for 7 data bits is given on the wire.
  CharFormat format = CharFormat::n2;
  bool rs485 = false;  // the kernel's RS-485 mode, RTS on send
  bool echo = false;   // the adapter hears its own transmission: drop the echo
  LineLog* log = nullptr;
  // Tests: treat a pty as a wire, so that its refusal of 7 data bits brings in the 8N1 form.
  bool ptyIsWire = false;
};

class TtyLine : public Line {
 public:
  TtyLine(std::string comName, std::string path, TtyOptions options = {});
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
  void report(const std::string& notice);
  void applyWireFormat(const termios& asked);
  void takeReceived(const uint8_t* bytes, int count);

  std::string comName_;
  std::string path_;
  TtyOptions options_;
  int slot_;  // the device slot a fatal signal restores the device through
  int fd_ = -1;
  bool serialDevice_ = true;   // false: the path is no terminal at all, it is not tried again
  bool eightBitWire_ = false;  // 7-bit characters travel as 8N1 (the device refused CS7)
  Rs485Mode rs485_;
  bool rs485Told_ = false;
  EchoFilter echo_;
  bool parmrk_ = false;    // the kernel marks parity errors in the input (0xFF 0x00 c)
  int parityMark_ = 0;     // how far into such a mark the input is: after 0xFF (1), after 0x00 (2)
  bool wanted_ = false;    // activated and not released: a closed line is retried
  bool retired_ = false;   // released: the way out has put the device back for good
  bool reported_ = false;  // the failure was told on the console
  std::string logged_;     // the notice last logged while the device stayed unopened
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
  int rxBuf_[256]{};        // received characters, with their error flags (line.h)
  int rxLen_ = 0;
  int rxPos_ = 0;
  int64_t nextRetryNs_ = 0;
  int64_t nextSampleNs_ = 0;
};

}  // namespace platform
