// The gateway's network side, served by the main line between transactions: the listening
// sockets, the connections, their MBAP decoding, the request check, the answers in each
// connection's order, and the signals (signalfd: the process blocks them everywhere, so none
// interrupts a transaction; one that comes during a transaction is taken when it has finished).
// Requests for the line go to the LineQueue; the main line runs them and hands the answers back.
//
// Per connection: requests are answered in the order they came, whichever answers first (a
// refusal made here waits for the line's answer to an earlier request). A connection with 32
// requests unanswered, or 64 KiB of answers its client does not read, is not read from until it
// catches up (TCP holds the client back). A malformed frame, the end of the connection and an
// idle time-out close it; its waiting requests are dropped. The sockets and the signals are
// watched in one epoll set, which the main line waits on through the platform (the line is
// served meanwhile and the device side rests); several connections with data at once are read
// in the order their data came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/gateway/gatewaystats.h"
#include "app/gateway/linequeue.h"
#include "app/gateway/options.h"
#include "app/gateway/request.h"

namespace gateway {

struct ConnectionCounts {
  int64_t opened = 0;
  int64_t refused = 0;
  int64_t closed = 0;
  int64_t open = 0;
  int64_t busy = 0;  // requests answered "server busy"
};

// What the signals ask of the gateway: a mask.
enum class Ask : unsigned { none = 0, statistics = 1, reopenLog = 2, stop = 4 };

inline bool asked(unsigned asks, Ask what) {
  return (asks & static_cast<unsigned>(what)) != 0;
}

// A line of the gateway's own log: on standard error and in the traffic log.
void note(const std::string& text);
// "exception 0B (GATEWAY TARGET NO RESPONSE)".
std::string exceptionNote(uint8_t code);

class Server {
 public:
  Server(const GatewayOptions& options, LineQueue& queue, GatewayStats& stats);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds every --listen address; false with `error` when one cannot be had.
  bool listen(std::string& error);

  // Waits for the network (look: only a look) and takes what came: connections, requests
  // (queued, or answered here), the room to send answers, connections gone or idle, and the
  // signals. A wait ends at the first of these, or when an idle time-out or a pause of accept
  // is due. The signals' asks since the last call (a mask of Ask); on a stop the queue is
  // emptied and nothing more is read.
  enum class Wait : uint8_t { look, untilSomething };
  unsigned serve(Wait wait);

  // The line's answer to the request in `slot` of `connection` (no bytes: none is sent, a
  // broadcast); nothing when the connection has gone. The bytes are copied only when an earlier
  // answer of the connection is still to come.
  void answer(uint64_t connection, uint64_t slot, const uint8_t* bytes, std::size_t length);

  // The end: what was answered goes out (within a moment), then every connection is closed.
  void finish();

  const ConnectionCounts& counts() const { return counts_; }

 private:
  struct Connection;
  unsigned takeSignals();
  void accept(int listener);
  void readFrom(Connection& c, bool peerDone);
  void take(Connection& c, const MbapFrame& frame);
  void fill(Connection& c, uint64_t slot, const uint8_t* bytes, std::size_t length);
  void flush(Connection& c);
  void closeConnection(Connection& c, const std::string& why);
  void closeIdle(int64_t nowMs);
  int untilOwnDeadlineMs(int64_t nowMs) const;
  bool watch(int fd, uint32_t events, uint64_t tag, bool added);
  void watchConnection(Connection& c);
  void watchListeners(bool on);
  void takeEvent(uint64_t tag, uint32_t events);

  const GatewayOptions& options_;
  LineQueue& queue_;
  GatewayStats& stats_;
  std::vector<int> listeners_;
  int signals_ = -1;
  std::vector<std::unique_ptr<Connection>> connections_;
  int watched_ = -1;                 // the epoll set: signals, listeners, connections
  bool listening_ = true;            // the listeners are in the set for reading
  int64_t acceptPausedUntilMs_ = 0;  // out of descriptors: accept again after a pause
  uint64_t nextId_ = 1;
  bool stopping_ = false;
  ConnectionCounts counts_;
  CheckedRequest checked_;  // reused: a fresh one would clear its values on every request
};

}  // namespace gateway
