// The gateway's network side, on a thread of its own: the listening sockets, the connections,
// their MBAP decoding, the request check, and the answers in each connection's order. Requests
// for the line go to the LineQueue; the main line runs them. The thread also takes the signals
// (signalfd): the process blocks them everywhere, so none interrupts a transaction.
//
// Per connection: requests are answered in the order they came, whichever answers first (a
// refusal made here waits for the line's answer to an earlier request). A connection with 32
// requests unanswered, or 64 KiB of answers its client does not read, is not read from until it
// catches up (TCP holds the client back). A malformed frame, the end of the connection and an
// idle time-out close it; its waiting requests are dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/gateway/gatewaystats.h"
#include "app/gateway/linequeue.h"
#include "app/gateway/options.h"

namespace gateway {

struct ConnectionCounts {
  std::atomic<int64_t> opened{0};
  std::atomic<int64_t> refused{0};
  std::atomic<int64_t> closed{0};
  std::atomic<int64_t> open{0};
  std::atomic<int64_t> busy{0};  // requests answered "server busy"
};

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
  void start();  // the thread
  void join();

  const ConnectionCounts& counts() const { return counts_; }

 private:
  struct Connection;
  void run();
  void accept(int listener);
  void readFrom(Connection& c);
  void take(Connection& c, const MbapFrame& frame);
  void fill(Connection& c, uint64_t slot, std::vector<uint8_t> bytes);
  void flush(Connection& c);
  void closeConnection(Connection& c, const std::string& why);
  void deliverAnswers();
  void takeSignals();
  void closeIdle(int64_t nowMs);
  void finish();

  const GatewayOptions& options_;
  LineQueue& queue_;
  GatewayStats& stats_;
  std::vector<int> listeners_;
  int signals_ = -1;
  std::vector<std::unique_ptr<Connection>> connections_;
  int64_t acceptPausedUntilMs_ = 0;  // out of descriptors: accept again after a pause
  uint64_t nextId_ = 1;
  bool stopping_ = false;
  ConnectionCounts counts_;
  std::thread thread_;
};

}  // namespace gateway
