// The two bounded halves of a network line's byte pump, without the socket.
//
// - OutStream: what goes to the server, in the order it was made: data characters (escaped for
//   Telnet where the line speaks it) and commands in one stream, so that a setting made before a
//   request reaches the server before it and a request never waits for a command's answer. Data
//   and commands have bounds of their own. The log is handed the data as it leaves, without the
//   doubled IACs; what the server has not taken for a while is dropped, data only, and never the
//   rest of a piece already half written (that would cut a command in two).
// - ReadBudget: a server's Telnet commands (negotiation, notifications, NOPs) make no data, so
//   the room for data cannot bound them. They are paid from a budget of their own instead, which
//   refills at a slow steady rate: a server that sends commands without end is read a bounded
//   amount a second, in few large reads, and TCP holds back the rest. Data has a budget too, at
//   about the speed of the line: a UART takes no more than that from a wire, and a server that
//   streams data at a port that is busy with a prompt costs what a real line would.
#pragma once

#include <sys/uio.h>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>

#include "platform/host/lines/net/telnet.h"

namespace platform {

class OutStream {
 public:
  static constexpr std::size_t dataCapacity = 2048;     // data for the server, escaped
  static constexpr std::size_t commandCapacity = 1024;  // negotiation and COM-PORT-OPTION
  static constexpr std::size_t maxParts = 8;            // pieces handed to one write

  // Data, when `telnetEscaped`, holds each IAC doubled.
  explicit OutStream(bool telnetEscaped) : escaped_(telnetEscaped) {}

  // false: no room, nothing was queued (a command is queued whole or not at all).
  bool addData(uint8_t byte);
  bool addCommands(const telnet::Bytes& bytes);
  // Commands ahead of everything queued (nothing of which has been written yet).
  bool addCommandsFirst(const telnet::Bytes& bytes);
  // Room for one more data character (two bytes, escaped).
  bool dataRoom() const { return dataSize_ + 2 <= dataCapacity; }
  bool empty() const { return pieces_.empty(); }
  bool hasData() const { return dataSize_ > 0; }

  // The first pieces, for one write; their count.
  std::size_t parts(iovec (&out)[maxParts]) const;
  // `count` bytes from the front have left; `log` takes the data among them, in runs.
  void written(std::size_t count, const std::function<void(std::span<const uint8_t>)>& log);
  // The data not yet begun is dropped (a wire nobody takes from loses its characters).
  void dropData();
  void clear();

 private:
  struct Piece {
    bool data;
    telnet::Bytes bytes;
  };
  void logData(std::span<const uint8_t> bytes,
               const std::function<void(std::span<const uint8_t>)>& log);

  bool escaped_;
  std::deque<Piece> pieces_;
  std::size_t frontDone_ = 0;  // bytes of the front piece already written
  std::size_t dataSize_ = 0;
  std::size_t commandSize_ = 0;
  bool halfIac_ = false;  // the log has seen the first IAC of a doubled one
};

// Bytes a line may read: a bucket of `capacity` that refills at `perSecond` (0: no bound). Once
// spent it waits for `minimumRead`, so that a paced line reads in few large pieces.
class ReadBudget {
 public:
  struct Rate {
    int64_t capacity;
    int64_t perSecond;
    int64_t minimumRead;
  };
  explicit ReadBudget(Rate rate) : rate_(rate), tokens_(rate.capacity) {}

  // Full at `now`, at `rate` from then on.
  void fill(int64_t now, Rate rate);
  void fill(int64_t now) { fill(now, rate_); }
  // The bytes that may be read at `now`: 0 below minimumRead after spending.
  int64_t available(int64_t now) const;
  void spend(std::size_t bytes, int64_t now);
  // Until available() is not 0; 0 when it is not 0 now.
  int64_t waitNs(int64_t now) const;
  const Rate& rate() const { return rate_; }

 private:
  bool bounded() const { return rate_.perSecond > 0; }
  int64_t gained(int64_t now) const;
  int64_t level(int64_t now) const;
  Rate rate_;
  int64_t tokens_;
  int64_t atNs_ = 0;
  bool spent_ = false;  // ran dry: waits for minimumRead
};

// Telnet commands: the opening exchange at once, with room to spare; then a kilobyte a second.
inline constexpr ReadBudget::Rate commandRate{2048, 1024, 256};
// Data: twice the characters a second the UART's speed carries (a server whose line is faster
// than the port is set for still gets a whole reply through at once), in bursts of up to
// `burst`; no bound while the speed is not known.
ReadBudget::Rate dataRate(int32_t baud, int64_t burst);

}  // namespace platform
