// The slave's event loop.
//
// One poll() over the line and a stop pipe; it sleeps until a character arrives, the next reply
// character is due, the line can take more output, or a stop signal comes. Each request is
// answered as soon as its LF arrives: the whole reply goes out in one write() unless a fault asks
// for gaps. Replies wait in a queue, in order, each with the time its next character is due.
//
// In wire mode the bytes on the pty are symbols (platform/host/lines/wire/wire.h): what comes in
// is heard by a UART receiver of the slave's speed and format, and a character heard with an error
// spoils its frame, as a real slave drops such a frame; what goes out is sent at the slave's speed
// and format, back to back unless a fault asks for gaps.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asciiframe.h"
#include "datamodel.h"
#include "logsink.h"
#include "options.h"
#include "slaveline.h"

namespace vslave {

class Server {
 public:
  // The log may be closed (no log). The loop ends when stopFd becomes readable.
  Server(const Options& options, const Line& line, LogSink& log, int stopFd);

  // Serves until stopped (result 0) or until the line fails (result 1).
  int run();

 private:
  using Clock = std::chrono::steady_clock;

  struct Transmission {
    std::string text;               // the bytes for the line
    std::size_t charBytes = 1;      // how many of them make one character
    Clock::time_point due;          // when the next character may go
    std::chrono::milliseconds gap;  // between characters; 0 sends all at once
    bool endless = false;
    std::size_t sent = 0;
    bool logged = false;
    std::string logText;
    std::string logNote;
  };

  bool takeInput();
  void takeChar(char c, const char* fault = nullptr);
  void takeHeard();
  std::string lineBytes(const std::string& text, bool gapped) const;
  void onFrameStart();
  void onFrame(const std::string& body);
  void queueReply(std::uint8_t unit, const Bytes& pdu, const Faults& faults);
  bool pumpOutput();
  int pollTimeoutMs() const;
  void log(std::string_view direction, std::string_view text, std::string_view note) const;

  const Options& options_;
  const Line& line_;
  LogSink& log_;
  int stopFd_;
  // Indexed by unit address; a unit that is not served has none.
  std::array<std::unique_ptr<DataModel>, 256> models_;
  FrameCollector collector_;
  std::optional<platform::wire::Receiver> receiver_;  // wire mode only
  std::vector<platform::wire::Received> heard_;
  std::optional<Clock::time_point> idleDue_;   // when to take the line as idle
  std::optional<Clock::time_point> lastChar_;  // when the last character was taken
  std::deque<Transmission> queue_;
  bool writeBlocked_ = false;
  long requests_ = 0;  // requests to the served units so far
};

}  // namespace vslave
