// VORTEN's end of a pty in wire mode (wire.h): the line of a COM port whose device is named
// wire:PATH. A test facility: the pty's other end is a program in wire mode too (the simulator's
// --wire), and the two disagree about speed and format as two devices on a real line do.
//
// What the UART sends goes out as symbols at the speed and format it is programmed for
// (setParams); what comes in is replayed against a wire::Receiver of the same settings, and each
// character it tells is handed to the UART with its parity or framing error (line.h), so that the
// errors reach LSR and the port's line-error counts. A character the receiver cannot finish until
// the line has gone idle is finished after quietLineNs without a byte.
//
// The pty is opened at the UART's first programming (and again at a later one after a failure,
// which is reported once on the console), put into raw mode, non-blocking, and its termios are
// put back when the line is released, on every way out. No exclusive open, no RS-485, no modem
// lines: CTS, DSR and DCD stand on, as on any pty.
//
// The menus program the UART for 7N2 and choose the line's own 7-bit format by --format; a
// WireLine given that format (`sevenBits`) sends and hears every 7-bit setting in it, as a tty
// line does. The subcommands give none: the UART's own format goes on the line.
#pragma once

#include <termios.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/lines/wire/wire.h"
#include "platform/pc/line.h"

namespace platform {

class LineLog;

// How long the pty must stay silent before a character waiting for more of the line is finished.
inline constexpr int64_t quietLineNs = 20 * 1000 * 1000;

// The wire settings nearest to what the UART is programmed for: its speed if a symbol can carry
// it (the nearest one otherwise), and its format if it is one of the seven (7N1 and mark parity
// travel as 7N2, which puts the same bits on the line; anything else as 8N1).
wire::Settings wireSettingsOf(const LineParams& params);

// Opens the pty of a wire line (read and write, non-blocking, not as a controlling terminal):
// its descriptor, or -1 with why not in `why` (the system's reason, or "not a terminal").
int openWirePty(const std::string& path, std::string& why);

class WireLine final : public Line {
 public:
  WireLine(std::string comName, std::string path, LineLog* log = nullptr,
           std::optional<wire::Format> sevenBits = std::nullopt);
  ~WireLine() override;

  void activate() override;
  void setParams(const LineParams& params) override;
  bool send(uint8_t byte) override;
  bool txBusy() const override { return out_.size() >= outLimit; }
  void setModem(bool, bool) override {}
  ModemInputs modemInputs() const override { return {}; }
  int receive() override;
  int fd() const override { return fd_; }
  short events() const override;
  void service(short revents) override;
  int64_t serviceIntervalNs() const override;
  void flush() override;
  void release() override;

 private:
  static constexpr std::size_t outLimit = 1024;  // symbol bytes waiting for the pty
  static constexpr std::size_t readChunk = 128;  // symbol bytes taken from the pty at a time

  void open();
  void close();
  void readInput(int64_t now);
  void deliver(const std::vector<wire::Received>& heard);

  std::string comName_;
  std::string path_;
  LineLog* log_;
  std::optional<wire::Format> sevenBits_;  // the 7-bit format of the line, whatever the UART's
  int slot_;
  int fd_ = -1;
  bool reported_ = false;
  bool retired_ = false;
  termios saved_{};
  bool haveSaved_ = false;
  wire::Settings settings_{};
  wire::Receiver receiver_{settings_};
  std::vector<uint8_t> out_;
  int64_t lastSentNs_ = 0;  // when the last character was handed over
  int64_t outSinceNs_ = 0;  // when the pty last took output (or the first waited)
  std::vector<int> in_;     // received characters with their error flags
  std::size_t inPos_ = 0;
  std::optional<int64_t> idleDueNs_;  // a character waits for the line to go idle
};

}  // namespace platform
