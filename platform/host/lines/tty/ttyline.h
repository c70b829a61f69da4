// The line of a COM port on a host serial device: a tty (a USB adapter, /dev/ttyS*) or a pty,
// driven through termios. Opened at the UART's first programming, put into raw mode at once, its
// input flushed; restored as found when released, and never opened again after that. A device
// that cannot be opened, or that hangs up, leaves a line with nothing on it (told on the console
// and in the log once per reason, notices.h) and is retried slowly; what is sent meanwhile is
// lost, and logged as unsent. Characters sent are queued and written at flush(): what one pass of
// the device side sends (a whole request frame) leaves in one write. The log also has each
// opening, each hang-up and the settings the device was given.
#pragma once

#include <termios.h>

#include <cstdint>
#include <string>

#include "platform/host/lines/log/notices.h"
#include "platform/host/lines/tty/charformat.h"
#include "platform/host/lines/tty/rs485.h"
#include "platform/pc/line.h"

namespace platform {

class LineLog;

// How the board wants the device used (the command line's choices).
struct TtyOptions {
  // The character format a port programmed for 7 data bits is given on the wire; with
  // `formatFromUart`, the UART's own (7N2, 7E1 or 7O1, as its LCR has it).
  CharFormat format = CharFormat::n2;
  bool formatFromUart = false;
  bool rs485 = false;  // the kernel's RS-485 mode, RTS on send
  // A line the program only listens to (the monitor): opened read-only, nothing is sent, and
  // DTR and RTS, which the kernel raises when a device is opened, are lowered at once and never
  // raised.
  bool readOnly = false;
  bool echo = false;  // the adapter hears its own transmission: drop the echo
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
  void applyWireFormat(const termios& asked);
  void logSettings(const LineParams& asked);
  void takeReceived(const uint8_t* bytes, int count);
  void logNotice(const std::string& text);

  enum class State {
    idle,      // not activated yet
    open,      // the device is ours
    retrying,  // it cannot be opened now, or it hung up: tried again every second
    givenUp,   // the path is no serial device at all: not tried again
    released,  // the way out has put the device back for good
  };
  // How far into a parity mark of the kernel's (0xFF 0x00 c) the input is.
  enum class ParityMark { none, afterFF, afterFF00 };

  std::string comName_;
  std::string path_;
  TtyOptions options_;
  int slot_;  // the device slot a fatal signal restores the device through
  int fd_ = -1;
  State state_ = State::idle;
  LineNotices notices_;
  bool eightBitWire_ = false;  // 7-bit characters travel as 8N1 (the device refused CS7)
  CharFormat sevenBitFormat_ = CharFormat::n2;  // how 7-bit characters travel
  Rs485Mode rs485_;
  EchoFilter echo_;
  bool parmrk_ = false;  // the kernel marks parity errors in the input (0xFF 0x00 c)
  ParityMark parityMark_ = ParityMark::none;
  std::string loggedSettings_;  // the settings last logged, logged again only when they change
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
