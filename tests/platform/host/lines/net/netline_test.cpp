// A network line against a scripted server on loopback: the test owns a listening socket, takes
// the line's connection, reads what the line sends and answers as a device server would (or as a
// broken one would). The line is driven through its Wire and HostPort interfaces, with poll(), as
// the runner drives it.
#include "platform/host/lines/net/netline.h"
#include "platform/host/lines/log/trafficlog.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/platform/host/lines/net/bytes.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using telnet::Bytes;
using telnet::IAC;
using telnet::SB;
using telnet::SE;
using Clock = std::chrono::steady_clock;

constexpr uint8_t comPort = telnet::optionComPort;

using netbytes::bytes;
using netbytes::hex;
using netbytes::text;
using netbytes::operator+;

using netbytes::greeting;
using netbytes::modemState;
using netbytes::noEcho;
using netbytes::opening;

const LineParams line9600{9600, 7, Parity::none, 2};

int64_t ns(std::chrono::milliseconds ms) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(ms).count();
}

// One listening socket on 127.0.0.1 and the connection it took last.
class ScriptedServer {
 public:
  // On 127.0.0.1, or on ::1 (listening() tells whether the host has IPv6 loopback).
  explicit ScriptedServer(int backlog = 4, bool ipv6 = false) : ipv6_(ipv6) {
    listener_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t length;
    if (ipv6) {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      length = sizeof v6;
    } else {
      auto& v4 = reinterpret_cast<sockaddr_in&>(a);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof v4;
    }
    listening_ = bind(listener_, reinterpret_cast<sockaddr*>(&a), length) == 0 &&
                 listen(listener_, backlog) == 0 &&
                 getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) == 0;
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                       : reinterpret_cast<sockaddr_in&>(a).sin_port);
  }
  bool listening() const { return listening_; }
  ~ScriptedServer() {
    dropClient();
    if (listener_ >= 0) close(listener_);
  }

  uint16_t port() const { return port_; }
  std::string url(const char* scheme) const {
    return std::string(scheme) + (ipv6_ ? "://[::1]:" : "://127.0.0.1:") + std::to_string(port_);
  }
  int listener() const { return listener_; }

  bool tryAccept() {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return false;
    // Small writes in a row must not wait for the line's delayed acknowledgement.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    dropClient();
    client_ = fd;
    ++accepted;
    return true;
  }
  void write(const Bytes& b) {
    ASSERT_EQ(::write(client_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }
  // Takes what has arrived into `got`.
  void take() {
    uint8_t buf[65536];
    for (ssize_t n; client_ >= 0 && (n = read(client_, buf, sizeof buf)) > 0;) {
      got.insert(got.end(), buf, buf + n);
    }
  }
  Bytes drain() {
    take();
    Bytes out;
    out.swap(got);
    return out;
  }
  void dropClient() {
    if (client_ >= 0) close(client_);
    client_ = -1;
  }
  void closeListener() {
    close(listener_);
    listener_ = -1;
  }
  int client() const { return client_; }

  Bytes got;
  int accepted = 0;

 private:
  bool ipv6_;
  bool listening_ = false;
  int listener_ = -1;
  int client_ = -1;
  uint16_t port_ = 0;
};

// The line with its notices collected, driven as the runner drives it.
class Driven {
 public:
  explicit Driven(const std::string& address, NetLineOptions options = fastOptions())
      : line(nullptr) {
    options.notify = [this](const std::string& text) { notices.push_back(text); };
    line = std::make_unique<NetLine>("COM1", parseLineAddress(address), std::move(options));
  }
  static NetLineOptions fastOptions() {
    NetLineOptions o;
    o.answerNs = ns(200ms);
    o.connectNs = ns(300ms);
    o.retryNs = ns(300ms);
    o.stalledOutputNs = ns(1000ms);
    return o;
  }

  // One wait of the runner (at most `most`), the service after it, and the flush.
  void step(std::chrono::milliseconds most = 5ms) {
    int64_t wait = ns(most);
    const int64_t interval = line->serviceIntervalNs();
    if (interval >= 0) wait = std::min(wait, interval);
    pollfd p{line->fd(), line->events(), 0};
    const int n = poll(&p, p.fd >= 0 ? 1 : 0, static_cast<int>((wait + 999'999) / 1'000'000));
    line->service(n > 0 ? p.revents : 0);
    line->flush();
  }
  // Steps until `done` holds or the time is up; true if it held.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 2000ms) {
    const auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > end) return false;
      step();
    }
    return true;
  }
  void run(std::chrono::milliseconds time) {
    until([] { return false; }, time);
  }
  std::string received() {
    std::string out;
    for (int c; (c = line->receive()) >= 0;) out += static_cast<char>(c);
    return out;
  }
  void sendText(const std::string& s) {
    for (char c : s) line->send(static_cast<uint8_t>(c));
    line->flush();
  }

  std::unique_ptr<NetLine> line;
  std::vector<std::string> notices;
};

// A connection made, the server greeted as ser2net does and the line's opening exchange read.
struct Session {
  explicit Session(const char* scheme = "rfc2217", NetLineOptions options = Driven::fastOptions(),
                   bool ipv6 = false)
      : server(4, ipv6), d(server.url(scheme), std::move(options)) {}

  void connect(bool greet = true) {
    d.line->activate();
    ASSERT_TRUE(d.until([&] { return server.tryAccept(); }));
    ASSERT_TRUE(d.until([&] { return d.line->connected(); }));
    if (greet) server.write(greeting);
  }
  // Takes what the line sent so far.
  Bytes settle() { return expectBytes(1); }
  // Steps until the line has received `count` characters (or the time is up); returns them.
  std::string receive(std::size_t count) {
    std::string got;
    d.until([&] {
      got += d.received();
      return got.size() >= count;
    });
    return got;
  }
  // Steps until the server holds `count` bytes; returns them.
  Bytes expectBytes(std::size_t count, std::chrono::milliseconds limit = 2000ms) {
    d.until(
        [&] {
          server.take();
          return server.got.size() >= count;
        },
        limit);
    d.run(20ms);  // and nothing more
    return server.drain();
  }

  ScriptedServer server;
  Driven d;
};

// ---- RFC 2217 on a sound server -------------------------------------------------------------

// Nothing is held for the server's answers: the request goes behind the opening at once (a
// server that never answers must not cost the first request), and a setting made between two
// requests reaches the server between them.
TEST(NetLine, data_and_commands_go_at_once_in_one_stream_in_their_order) {
  Session s;
  s.d.line->setParams(line9600);
  s.d.line->setModem(true, true);
  s.connect(false);
  s.d.sendText(":010300000001FB\r\n");
  const Bytes first = opening + text(":010300000001FB\r\n");
  EXPECT_EQ(hex(s.expectBytes(first.size())), hex(first));
  s.server.write(greeting);
  const Bytes taken = noEcho + netbytes::takenCommands(line9600, true, true);
  EXPECT_EQ(hex(s.expectBytes(taken.size())), hex(taken));
  s.server.write(text(":01030204D224\r\n"));
  EXPECT_EQ(s.receive(15), ":01030204D224\r\n");
  // Queued together: data, a new speed, data.
  const LineParams fast{19200, 7, Parity::none, 2};
  for (char c : std::string("ab")) s.d.line->send(static_cast<uint8_t>(c));
  s.d.line->setParams(fast);
  s.d.line->send('c');
  s.d.line->flush();
  const Bytes ordered = text("ab") + telnet::lineSettings(fast) + text("c");
  EXPECT_EQ(hex(s.expectBytes(ordered.size())), hex(ordered));
}

TEST(NetLine, iac_is_escaped_both_ways_in_telnet_and_not_in_raw) {
  for (const char* scheme : {"rfc2217", "tcp"}) {
    SCOPED_TRACE(scheme);
    const bool telnet = std::string(scheme) == "rfc2217";
    Session s(scheme);
    s.connect(telnet);
    if (telnet) s.settle();
    s.d.line->send(0xFF);
    s.d.line->send('A');
    s.d.line->flush();
    EXPECT_EQ(hex(s.expectBytes(telnet ? 3 : 2)), telnet ? "ff ff 41 " : "ff 41 ");
    s.server.write(bytes({0xFF, 0xFF, 'B'}));
    EXPECT_EQ(s.receive(telnet ? 2u : 3u), telnet ? "\xFF"
                                                    "B"
                                                  : "\xFF\xFF"
                                                    "B");
  }
}

// ---- Servers that do not speak COM-PORT-OPTION ----------------------------------------------

// The log takes the data as the UART sent and received it: Telnet's doubled IAC and its commands
// are not in it.
TEST(NetLine, the_traffic_log_holds_the_data_without_telnet) {
  std::FILE* const file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    TrafficLog log(file, hostLogClock());
    NetLineOptions options = Driven::fastOptions();
    options.log = &log.line("COM1");
    Session s("rfc2217", options);
    s.connect();
    s.settle();
    s.d.sendText(":\xFF\r\n");
    EXPECT_EQ(hex(s.expectBytes(5)), "3a ff ff 0d 0a ");
    s.server.write(bytes({':', 0xFF, 0xFF, '\r', '\n'}));
    EXPECT_EQ(s.receive(4), ":\xFF\r\n");
  }
  std::rewind(file);
  std::vector<std::string> events;
  char buf[512];
  while (std::fgets(buf, sizeof buf, file) != nullptr) {
    // After the time stamps: the port, the event and the characters (then any notes).
    std::istringstream fields(buf);
    std::string word;
    while (fields >> word && word != "COM1") {
    }
    std::string event, characters;
    if (fields >> event >> characters) events.push_back(event + " " + characters);
  }
  std::fclose(file);
  EXPECT_EQ(events, (std::vector<std::string>{"sent :<FF><0D><0A>", "received :<FF><0D><0A>"}));
}

TEST(NetLine, a_server_that_never_answers_is_told_once_and_costs_nothing_while_idle) {
  Session s;
  s.connect(false);
  s.d.sendText("sent");
  EXPECT_EQ(hex(s.expectBytes(opening.size() + 4)), hex(opening + text("sent")));
  s.d.run(250ms);  // past the answer time: told
  ASSERT_EQ(s.d.notices.size(), 1u);
  EXPECT_EQ(s.d.notices[0],
            "VORTEN: COM1: " + s.server.url("rfc2217") +
                " did not answer the COM port option; carrying on as a raw line\r\n");
  // Idle: only input is waited for, nothing is ready, and no timed service is wanted.
  EXPECT_EQ(s.d.line->events(), POLLIN);
  EXPECT_EQ(s.d.line->serviceIntervalNs(), -1);
  pollfd p{s.d.line->fd(), s.d.line->events(), 0};
  EXPECT_EQ(poll(&p, 1, 100), 0);
  s.d.run(300ms);
  EXPECT_EQ(s.d.notices.size(), 1u);
}

// ---- Floods and a port nobody uses ----------------------------------------------------------

// NOPs make no data, so the room for data never stops them: they are paid from the command
// budget, and the data behind a long run of them waits while it is read at a bounded rate.
TEST(NetLine, telnet_commands_without_end_are_read_at_a_bounded_rate) {
  Session s;
  s.connect();
  s.settle();
  Bytes nops;
  for (int i = 0; i < 8192; ++i) nops = nops + bytes({IAC, telnet::NOP});
  s.server.write(nops + text("x"));
  bool heldBack = false;
  s.d.until(
      [&] {
        heldBack =
            heldBack || (!(s.d.line->events() & POLLIN) && s.d.line->serviceIntervalNs() > 0);
        return false;
      },
      300ms);
  EXPECT_TRUE(heldBack);
  EXPECT_EQ(s.d.received(), "");  // 16 KiB of commands take many seconds at the budget's rate
  EXPECT_TRUE(s.d.line->connected());
}

// A UART takes no more than its speed from a wire: a server that streams data is read at twice
// that, a whole reply at once, and none of it is lost.
TEST(NetLine, a_data_stream_is_read_at_about_the_line_speed) {
  Session s("tcp");
  s.d.line->setParams(line9600);  // 960 characters a second: read at 1920
  s.connect(false);
  Bytes stream;
  for (int i = 0; i < 8192; ++i) stream.push_back(static_cast<uint8_t>('a' + i % 26));
  s.server.write(stream);
  const auto start = Clock::now();
  std::string got;
  s.d.until(
      [&] {
        got += s.d.received();
        return false;
      },
      500ms);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(got.size(), 4096u);  // the first burst at once
  EXPECT_LE(got.size(), 4096u + static_cast<std::size_t>(1920 * seconds) + 256);
  s.d.until(
      [&] {
        got += s.d.received();
        return got.size() == stream.size();
      },
      10000ms);
  EXPECT_EQ(got, std::string(stream.begin(), stream.end()));
}

// The driver drops DTR and RTS when a command is done: from then on the line reads nothing, and
// what a server sends meanwhile is dropped as stale, the kernel's share too, before the next.
TEST(NetLine, a_port_no_command_uses_reads_nothing_and_its_input_is_stale_at_the_next) {
  for (const char* scheme : {"tcp", "rfc2217"}) {
    SCOPED_TRACE(scheme);
    const bool telnet = std::string(scheme) == "rfc2217";
    Session s(scheme);
    s.d.line->setModem(true, true);
    s.connect(telnet);
    if (telnet) s.settle();
    s.server.write(text("reply"));
    EXPECT_EQ(s.receive(5), "reply");
    s.d.line->setModem(false, false);
    s.d.line->flush();
    EXPECT_EQ(s.d.line->events(), 0);
    s.server.write(text("noise") + Bytes(20000, '.'));
    pollfd p{s.d.line->fd(), s.d.line->events(), 0};
    EXPECT_EQ(poll(&p, 1, 50), 0);  // a real wait, not a spin
    s.d.run(50ms);
    EXPECT_EQ(s.d.received(), "");
    // The next command: stale input dropped before its request, then its reply.
    s.d.line->setModem(true, true);
    s.d.line->purge();
    s.server.drain();
    s.server.write(text("next"));
    EXPECT_EQ(s.receive(4), "next");
  }
}

TEST(NetLine, a_flood_waits_in_the_kernel_while_the_uart_takes_nothing_and_none_is_lost) {
  for (const char* scheme : {"rfc2217", "tcp"}) {
    SCOPED_TRACE(scheme);
    Session s(scheme);
    s.connect(std::string(scheme) == "rfc2217");
    Bytes flood;
    for (int i = 0; i < 200000; ++i) flood.push_back(static_cast<uint8_t>(i % 251));
    std::size_t written = 0;
    // Write what the kernel takes while the line reads into its buffer but nobody takes from it.
    s.d.until(
        [&] {
          const ssize_t n = ::write(s.server.client(), flood.data() + written,
                                    std::min<std::size_t>(flood.size() - written, 65536));
          if (n > 0) written += static_cast<std::size_t>(n);
          return !(s.d.line->events() & POLLIN) && n <= 0;
        },
        3000ms);
    ASSERT_FALSE(s.d.line->events() & POLLIN);  // full: input is no longer wanted
    pollfd p{s.d.line->fd(), s.d.line->events(), 0};
    EXPECT_EQ(poll(&p, 1, 50), 0);  // so the wait is a real one, not a spin
    // Now the UART takes everything, in order.
    std::size_t taken = 0;
    bool inOrder = true;
    s.d.until(
        [&] {
          if (written < flood.size()) {
            const ssize_t n = ::write(s.server.client(), flood.data() + written,
                                      std::min<std::size_t>(flood.size() - written, 65536));
            if (n > 0) written += static_cast<std::size_t>(n);
          }
          for (int c; (c = s.d.line->receive()) >= 0; ++taken) {
            inOrder = inOrder && c == static_cast<int>(taken % 251);
          }
          return taken == flood.size();
        },
        10000ms);
    EXPECT_EQ(taken, flood.size());
    EXPECT_TRUE(inOrder);
  }
}

TEST(NetLine, a_close_in_a_sub_negotiation_keeps_the_data_before_it_and_reconnects_clean) {
  Session s;
  s.connect();
  s.server.write(text("abc") + bytes({IAC, SB, comPort, 107}));
  s.d.run(30ms);
  s.server.drain();  // a close with unread data would be a reset
  s.server.dropClient();
  ASSERT_TRUE(s.d.until([&] { return !s.d.line->connected(); }));
  EXPECT_EQ(s.d.line->fd(), -1);
  EXPECT_EQ(s.d.line->events(), 0);
  EXPECT_GT(s.d.line->serviceIntervalNs(), 0);  // quiet until the retry
  EXPECT_EQ(s.d.received(), "abc");
  EXPECT_TRUE(s.d.line->send('x'));  // lost, as on a dead wire
  ASSERT_EQ(s.d.notices.size(), 1u);
  EXPECT_EQ(s.d.notices[0], "VORTEN: COM1: connection to " + s.server.url("rfc2217") +
                                " lost: closed by the server\r\n");
  // The retry: a new connection, told once, parsed from a clean start.
  ASSERT_TRUE(s.d.until([&] { return s.server.tryAccept(); }));
  ASSERT_TRUE(s.d.until([&] { return s.d.line->connected(); }));
  s.server.write(greeting + modemState(0xA0) + bytes({IAC, SE}) + text("d"));
  s.d.run(30ms);
  EXPECT_EQ(s.d.received(), "d");
  EXPECT_EQ(s.d.line->modemInputs(), (ModemInputs{true, true, false, true}));
  ASSERT_EQ(s.d.notices.size(), 2u);
  EXPECT_EQ(s.d.notices[1], "VORTEN: COM1: connected to " + s.server.url("rfc2217") + "\r\n");
}

// ---- Servers that are not there -------------------------------------------------------------

TEST(NetLine, an_ipv6_server_is_reached_and_carries_data_both_ways) {
  if (!ScriptedServer(1, true).listening()) GTEST_SKIP() << "this host has no IPv6 loopback";
  Session s("tcp", Driven::fastOptions(), true);
  ASSERT_TRUE(s.server.listening());
  s.connect(false);
  s.d.sendText(":010300000001FB\r\n");
  EXPECT_EQ(hex(s.expectBytes(17)), hex(text(":010300000001FB\r\n")));
  s.server.write(text(":01030204D224\r\n"));
  EXPECT_EQ(s.receive(15), ":01030204D224\r\n");
  EXPECT_TRUE(s.d.notices.empty());
}

TEST(NetLine, a_refused_connection_is_told_once_and_retried_once_a_second) {
  ScriptedServer gone;
  const std::string url = gone.url("tcp");
  gone.closeListener();
  NetLineOptions options;  // the real retry interval
  Driven d(url, options);
  d.line->activate();
  d.run(2500ms);
  ASSERT_EQ(d.notices.size(), 1u);
  EXPECT_EQ(d.notices[0], "VORTEN: COM1: cannot connect to " + url + ": Connection refused\r\n");
  EXPECT_EQ(d.line->events(), 0);
  EXPECT_GT(d.line->serviceIntervalNs(), 0);
}

// A request handed to a line that is down never left: the log says so, so that the time-out
// after it tells what really happened.
TEST(NetLine, a_request_to_a_line_that_is_down_is_logged_as_unsent) {
  ScriptedServer gone;
  const std::string url = gone.url("tcp");
  gone.closeListener();
  std::FILE* const file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    TrafficLog log(file, hostLogClock());
    NetLineOptions options;
    options.log = &log.line("COM1");
    Driven d(url, options);
    d.line->activate();
    d.run(300ms);  // refused: the line is down
    d.sendText(":010300000001FB\r\n");
    log.timeOut();
  }
  std::rewind(file);
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, file) != nullptr) text += buf;
  std::fclose(file);
  EXPECT_NE(text.find(" unsent    :010300000001FB<0D><0A>"), std::string::npos) << text;
  EXPECT_NE(text.find("nothing was sent: the line is down"), std::string::npos) << text;
}

// After the quick retries (50, 100, 200, 400 ms), once a second.
TEST(NetLine, a_server_that_drops_every_connection_is_soon_tried_again_then_once_a_second) {
  ScriptedServer s;
  NetLineOptions options;  // the real retry interval
  Driven d(s.url("tcp"), options);
  d.line->activate();
  const auto start = Clock::now();
  d.until(
      [&] {
        if (s.tryAccept()) s.dropClient();
        return false;
      },
      3500ms);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(s.accepted, 6);
  EXPECT_LE(s.accepted, 5 + static_cast<int>(seconds));
  ASSERT_EQ(d.notices.size(), 2u);  // lost, connected; then nothing while it keeps dropping
  EXPECT_EQ(d.notices[0],
            "VORTEN: COM1: connection to " + s.url("tcp") + " lost: closed by the server\r\n");
  EXPECT_EQ(d.notices[1], "VORTEN: COM1: connected to " + s.url("tcp") + "\r\n");
}

// A server whose port is busy says so and closes: its words are the reason told.
TEST(NetLine, a_server_that_turns_the_line_away_is_told_with_its_words) {
  for (const char* scheme : {"tcp", "rfc2217"}) {
    SCOPED_TRACE(scheme);
    ScriptedServer s;
    NetLineOptions options;
    Driven d(s.url(scheme), options);
    d.line->activate();
    const auto start = Clock::now();
    d.until(
        [&] {
          if (!s.tryAccept()) return false;
          s.write(text("Port already in use\r\n"));
          s.drain();
          s.dropClient();
          return s.accepted == 3;
        },
        3000ms);
    // The first retries come soon: three connections in well under the retry interval's two.
    EXPECT_EQ(s.accepted, 3);
    EXPECT_LT(Clock::now() - start, 1900ms);
    ASSERT_GE(d.notices.size(), 1u);
    EXPECT_EQ(d.notices[0], "VORTEN: COM1: connection to " + s.url(scheme) +
                                " turned away: Port already in use\r\n");
  }
}

TEST(NetLine, names_are_looked_up_without_blocking_and_a_bad_one_is_told_once) {
  ScriptedServer s;
  {
    Driven d("rfc2217://localhost:" + std::to_string(s.port()));
    d.line->activate();
    EXPECT_FALSE(d.line->connected());  // the lookup runs on its own
    EXPECT_GE(d.line->fd(), 0);
    EXPECT_EQ(d.line->events(), POLLIN);
    ASSERT_TRUE(d.until([&] { return s.tryAccept(); }));
    ASSERT_TRUE(d.until([&] { return d.line->connected(); }));
    EXPECT_TRUE(d.notices.empty());
  }
  Driven d("rfc2217://no-such-host.invalid:7000");
  d.line->activate();
  d.run(1000ms);
  ASSERT_EQ(d.notices.size(), 1u);
  EXPECT_EQ(d.notices[0], "VORTEN: COM1: cannot resolve no-such-host.invalid: " +
                              std::string(gai_strerror(EAI_NONAME)) + "\r\n");
}

TEST(NetLine, a_connect_that_never_completes_is_given_up_without_spinning) {
  ScriptedServer s(0);
  // Fill the accept queue: further connection requests are dropped, never answered.
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(s.port());
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  usleep(50000);
  Driven d(s.url("rfc2217"));
  d.line->activate();
  EXPECT_EQ(d.line->events(), POLLOUT);
  pollfd p{d.line->fd(), d.line->events(), 0};
  EXPECT_EQ(poll(&p, 1, 100), 0);  // the connect is still under way, and nothing is ready
  d.run(400ms);
  ASSERT_EQ(d.notices.size(), 1u);
  EXPECT_EQ(d.notices[0],
            "VORTEN: COM1: cannot connect to " + s.url("rfc2217") + ": Connection timed out\r\n");
  for (int fd : fillers) close(fd);
}

TEST(NetLine, a_malformed_address_is_told_once_and_the_line_is_empty) {
  Driven d("tcp://127.0.0.1");
  d.line->activate();
  d.line->activate();
  ASSERT_EQ(d.notices.size(), 1u);
  EXPECT_EQ(d.notices[0], "VORTEN: COM1: bad address tcp://127.0.0.1: no port\r\n");
  EXPECT_EQ(d.line->fd(), -1);
  EXPECT_EQ(d.line->events(), 0);
  EXPECT_EQ(d.line->serviceIntervalNs(), -1);
  EXPECT_TRUE(d.line->send('x'));
  EXPECT_FALSE(d.line->txBusy());
  EXPECT_EQ(d.line->receive(), -1);
}

// ---- Output and the purge -------------------------------------------------------------------

TEST(NetLine, output_the_server_does_not_take_fills_then_is_dropped_without_spinning) {
  Session s("tcp");
  s.connect(false);
  // The server reads nothing: send until the line is full.
  std::size_t sent = 0;
  while (s.d.line->send('z') && sent < (64u << 20)) {
    ++sent;
    if (sent % 1024 == 0) s.d.line->flush();
  }
  ASSERT_TRUE(s.d.line->txBusy());
  EXPECT_TRUE(s.d.line->events() & POLLOUT);
  pollfd p{s.d.line->fd(), s.d.line->events(), 0};
  EXPECT_EQ(poll(&p, 1, 50), 0);  // not writable: a real wait
  s.d.run(1200ms);                // the stalled-output time
  EXPECT_FALSE(s.d.line->txBusy());
  EXPECT_FALSE(s.d.line->events() & POLLOUT);
}

TEST(NetLine, purge_drops_waiting_input_and_asks_the_server_to_drop_its_own) {
  Session s;
  s.connect();
  s.settle();
  s.server.write(text("stale"));
  s.d.run(30ms);
  s.d.line->purge();
  EXPECT_EQ(s.d.line->receive(), -1);
  s.d.line->flush();
  EXPECT_EQ(hex(s.expectBytes(7)), hex(telnet::purgeData(telnet::ComPurge::receiveBuffer)));
}

}  // namespace
}  // namespace platform
