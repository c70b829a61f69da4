// The COM Port Control client without a socket: what it sends for the UART's wishes and when,
// what it makes of the server's answers, notifications and negotiation, on sound servers and on
// broken or hostile ones. Time is a number passed in.
#include "platform/host/lines/net/rfc2217.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/lines/log/notices.h"
#include "tests/platform/host/lines/net/bytes.h"

namespace platform::rfc2217 {
namespace {

using netbytes::bytes;
using netbytes::hex;
using netbytes::text;
using netbytes::operator+;
using telnet::ComCommand;
using telnet::ComControl;
using telnet::DO;
using telnet::DONT;
using telnet::IAC;
using telnet::SB;
using telnet::SE;
using telnet::WILL;
using telnet::WONT;

constexpr uint8_t comPortOption = telnet::optionComPort;
// Times in these tests are nanoseconds, so 1000 * ms is one second.
constexpr int64_t ms = 1'000'000;
constexpr const char* peer = "rfc2217://gw:2217";

using netbytes::greeting;
using netbytes::modemState;
using netbytes::noEcho;
using netbytes::opening;
using netbytes::reply;
using netbytes::takenCommands;

// The usual starting point: 9600 is 0x2580 on the wire, and the replies that agree with it carry
// data size 7, parity 1 and stop size 2.
const LineParams uart7n2{9600, 7, Parity::none, 2};

// A client on one connection, its notices collected, the time moved by hand.
struct Harness {
  // Members are built in the order of their declaration: told must exist before the notice
  // callback can fill it, and notices before the client that is given it. The callback holds this,
  // so a Harness has to stay where it was built. The client starts here, so each test begins with
  // the opening requests already in sent.
  explicit Harness(ClientOptions options = {})
      : notices("COM1", nullptr, [this](const std::string& line) { told.push_back(line); }),
        client(peer, notices, std::move(options)) {
    client.start(now, sent);
  }
  // The server's bytes; returns what the client answered, the data in `data`.
  Bytes hear(const Bytes& in) {
    Bytes answers;
    client.receive(in, now, data, answers);
    return answers;
  }
  // The swap leaves sent empty, so the next call returns only what was sent in between.
  Bytes takeSent() {
    Bytes out;
    out.swap(sent);
    return out;
  }
  // Time jumps in one step with a single tick at the end, so a deadline passed on the way is
  // noticed only then.
  void pass(int64_t ns) {
    now += ns;
    client.tick(now);
  }

  std::vector<std::string> told;
  LineNotices notices;
  Client client;
  int64_t now = 0;
  Bytes sent;
  Bytes data;
};

// A notice is compared as a whole line, with prefix, port name, peer and line end, so a change to
// any of these shows up in every test that expects a notice.
std::string notice(const std::string& text) {
  return "VORTEN: COM1: " + std::string(peer) + " " + text + "\r\n";
}

// ---- The format on the wire -----------------------------------------------------------------

TEST(Rfc2217, the_wire_takes_the_command_lines_format_for_seven_bits_or_the_uarts_as_is) {
  struct Case {
    const char* name;
    LineParams uart;
    std::optional<LineParams> format;
    LineParams wire;
  };
  // The speed of 0 is never used: the format gives data bits, parity and stop bits, and the speed
  // comes from the UART. A 7N2 UART at 19200 with f7o1 goes out as 19200 7O1.
  const LineParams f7e1{0, 7, Parity::even, 1};
  const LineParams f7o1{0, 7, Parity::odd, 1};
  const LineParams f7n2{0, 7, Parity::none, 2};
  // The format replaces the UART's own only where the UART uses 7 bits: the 8E1 row is given f7o1
  // and still stays 8E1.
  const Case cases[] = {
      {"7N2 UART, --format 7E1", uart7n2, f7e1, {9600, 7, Parity::even, 1}},
      {"7N2 UART, --format 7O1", {19200, 7, Parity::none, 2}, f7o1, {19200, 7, Parity::odd, 1}},
      {"7N2 UART, --format 7N2", uart7n2, f7n2, uart7n2},
      {"7N2 UART, the UART's format", uart7n2, std::nullopt, uart7n2},
      {"8N1 UART, the UART's format",
       {9600, 8, Parity::none, 1},
       std::nullopt,
       {9600, 8, Parity::none, 1}},
      {"8E1 UART keeps its format", {9600, 8, Parity::even, 1}, f7o1, {9600, 8, Parity::even, 1}},
      {"7E1 UART, the UART's format",
       {9600, 7, Parity::even, 1},
       std::nullopt,
       {9600, 7, Parity::even, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wireParams(c.uart, c.format), c.wire);
    // And it is what the server is told.
    Harness h(ClientOptions{.format = c.format});
    // Settings made before the greeting are held back, so they come out of hear() as part of the
    // answer to it.
    h.client.setParams(c.uart, h.now, h.sent);
    h.client.setModem(true, true, h.sent);
    EXPECT_EQ(hex(h.hear(greeting)), hex(noEcho + takenCommands(c.wire, true, true)));
  }
}

// ---- What is sent, and when -----------------------------------------------------------------

TEST(Rfc2217, commands_wait_for_the_option_and_then_follow_every_change) {
  Harness h;
  // Taking the opening here also empties sent, which the check for silence below depends on.
  EXPECT_EQ(hex(h.takeSent()), hex(opening));
  // Before the server takes the option nothing goes; then everything the UART asked for.
  h.client.setParams(uart7n2, h.now, h.sent);
  // The two modem calls leave one state to send: the commands expected after the greeting are
  // built from the last one alone, DTR on and RTS off.
  h.client.setModem(false, false, h.sent);
  h.client.setModem(true, false, h.sent);
  h.client.purge(h.sent);
  EXPECT_TRUE(h.takeSent().empty());
  EXPECT_EQ(h.client.comPort(), ComPort::asked);
  EXPECT_EQ(hex(h.hear(greeting)), hex(noEcho + takenCommands(uart7n2, true, false)));
  EXPECT_EQ(h.client.comPort(), ComPort::taken);
  // Then only what changes, at once.
  const LineParams fast{115200, 7, Parity::none, 2};
  // The second call with equal values must add nothing, and the same goes for the repeated
  // setModem below.
  h.client.setParams(fast, h.now, h.sent);
  h.client.setParams(fast, h.now, h.sent);
  // A change of one line sends both: DTR was on already, yet dtrOn goes out again ahead of rtsOn.
  h.client.setModem(true, true, h.sent);
  h.client.setModem(true, true, h.sent);
  h.client.purge(h.sent);
  EXPECT_EQ(hex(h.takeSent()),
            hex(telnet::lineSettings(fast) + telnet::setControl(ComControl::dtrOn) +
                telnet::setControl(ComControl::rtsOn) +
                telnet::purgeData(telnet::ComPurge::receiveBuffer)));
  // No time has passed, so the settings that the server left unanswered are not reported yet.
  EXPECT_TRUE(h.told.empty());
}

TEST(Rfc2217, a_server_without_the_option_is_told_once_and_gets_no_commands) {
  struct Case {
    const char* name;
    Bytes server;      // what the server says (nothing: it is silent)
    int64_t waitedNs;  // then the time passes
    ComPort fate;
    const char* notice;
  };
  const Case cases[] = {
      {"refused", bytes({IAC, WONT, 0, IAC, DONT, comPortOption, IAC, DONT, 0}), 0,
       ComPort::refused, "does not take the COM port option; carrying on as a raw line"},
      {"silent",
       {},
       1000 * ms,
       ComPort::unanswered,
       "did not answer the COM port option; carrying on as a raw line"},
      {"a raw server's data", text(":01030204D224\r\n"), 1000 * ms, ComPort::unanswered,
       "did not answer the COM port option; carrying on as a raw line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The opening is discarded so that the later check of sent covers only what follows the
    // server's verdict.
    h.takeSent();
    h.hear(c.server);
    // The two steps end exactly on the deadline: one second is reached as 999,999,999 ns and then
    // one more. For the refusal the wait is 0, so time steps back by one and returns to the start.
    // The single notice expected below also shows that neither tick repeats it.
    h.pass(c.waitedNs - 1);
    h.pass(1);
    EXPECT_EQ(h.client.comPort(), c.fate);
    // A failed ASSERT leaves the whole test, later rows included; going on would read told[0] from
    // an empty vector.
    ASSERT_EQ(h.told.size(), 1u);
    EXPECT_EQ(h.told[0], notice(c.notice));
    EXPECT_EQ(h.client.nextDeadlineNs(), -1);  // nothing more to wait for
    // Once the option is lost, the line is raw: wishes of the UART give no bytes, neither at once
    // nor after two more seconds, and the notice does not come again.
    h.client.setParams(uart7n2, h.now, h.sent);
    h.client.setModem(true, true, h.sent);
    h.client.purge(h.sent);
    h.pass(2000 * ms);
    EXPECT_TRUE(h.takeSent().empty());
    EXPECT_EQ(h.told.size(), 1u);
  }
}

// ---- The server's answers -------------------------------------------------------------------

TEST(Rfc2217, answers_to_the_settings_tell_what_the_server_refused) {
  // Three of the four answers that the settings need, all in agreement. The data size is left out
  // so that each row can supply its own, or none at all.
  const Bytes all9600 = reply(ComCommand::setBaudRate, bytes({0, 0, 0x25, 0x80})) +
                        reply(ComCommand::setParity, bytes({1})) +
                        reply(ComCommand::setStopSize, bytes({2}));
  struct Case {
    const char* name;
    Bytes answers;
    int64_t thenNs;  // time passed after them
    std::vector<std::string> told;
  };
  // Each answer is compared with the value asked: 0x4B00 is 19200 against 9600, and parity 3 is
  // even against 1 for none. In the last row the first data size, 5, is taken as the answer to the
  // 7 that was asked; the 8 that follows answers nothing and gives no notice.
  const Case cases[] = {
      {"all taken", all9600 + reply(ComCommand::setDataSize, bytes({7})), 2000 * ms, {}},
      {"8 bits kept",
       all9600 + reply(ComCommand::setDataSize, bytes({8})),
       2000 * ms,
       {notice("refused 7 data bits; it keeps 8 data bits")}},
      {"parity and speed kept",
       reply(ComCommand::setBaudRate, bytes({0, 0, 0x4B, 0x00})) +
           reply(ComCommand::setDataSize, bytes({7})) + reply(ComCommand::setParity, bytes({3})) +
           reply(ComCommand::setStopSize, bytes({2})),
       2000 * ms,
       {notice("refused 9600 baud; it keeps 19200 baud"),
        notice("refused no parity; it keeps even parity")}},
      {"one answer missing", all9600, 2000 * ms, {notice("did not answer the line settings")}},
      {"silent", {}, 2000 * ms, {notice("did not answer the line settings")}},
      {"an answer never asked for",
       reply(ComCommand::setDataSize, bytes({5})) + all9600 +
           reply(ComCommand::setDataSize, bytes({8})),
       2000 * ms,
       {notice("refused 7 data bits; it keeps 5 data bits")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Set before the greeting, so the commands go out with the answer to it and their answers are
    // awaited from then on.
    h.client.setParams(uart7n2, h.now, h.sent);
    h.hear(greeting);
    h.hear(c.answers);
    h.pass(c.thenNs);
    EXPECT_EQ(h.told, c.told);
    // Nothing may stay awaited in any row: an answer settles its setting, and the timeout gives up
    // those that are left.
    EXPECT_EQ(h.client.awaitedSettings(), 0);
  }
}

TEST(Rfc2217, the_same_refusal_or_silence_is_told_once_however_often_it_comes) {
  Harness h;
  h.client.setParams(uart7n2, h.now, h.sent);
  h.hear(greeting);
  for (int round = 0; round < 5; ++round) {
    h.hear(reply(ComCommand::setDataSize, bytes({8})));
    h.pass(2000 * ms);
    // The speed alternates because unchanged settings are not sent again: 4800 after round 0, 9600
    // after round 1, and so on. Each round thus asks anew and meets the same refusal and the same
    // silence, ten events in all for two notices.
    h.client.setParams({round % 2 == 0 ? 4800 : 9600, 7, Parity::none, 2}, h.now, h.sent);
  }
  EXPECT_EQ(h.told, (std::vector<std::string>{notice("refused 7 data bits; it keeps 8 data bits"),
                                              notice("did not answer the line settings")}));
}

// A server that answers DTR and RTS otherwise than asked, alternately and without end: each line
// is told once, for the value asked.
TEST(Rfc2217, dtr_and_rts_refusals_are_told_once_each) {
  Harness h;
  h.client.setModem(true, true, h.sent);
  h.hear(greeting);
  // 9 is DTR off, 12 is RTS off and 8 is DTR on. The 8 agrees with what was asked, so an agreeing
  // answer between two refusals must not make the refusal news again.
  const Bytes flood = reply(ComCommand::setControl, bytes({9})) +
                      reply(ComCommand::setControl, bytes({12})) +
                      reply(ComCommand::setControl, bytes({8}));
  for (int i = 0; i < 1000; ++i) {
    h.hear(flood);
    // The clock moves without a tick, so the client learns the time only from receive(). A full
    // second goes by in the loop, and time alone must not bring a notice back.
    h.now += ms;
  }
  EXPECT_EQ(h.told, (std::vector<std::string>{notice("refused DTR on; it keeps DTR off"),
                                              notice("refused RTS on; it keeps RTS off")}));
  // DTR off is a new wish, so the answer 8, an agreement until now, becomes a refusal and is told.
  h.client.setModem(false, true, h.sent);
  h.hear(reply(ComCommand::setControl, bytes({8})));
  ASSERT_EQ(h.told.size(), 3u);
  EXPECT_EQ(h.told[2], notice("refused DTR off; it keeps DTR on"));
}

TEST(Rfc2217, modem_state_notifications_reach_the_modem_inputs) {
  struct Step {
    uint8_t bits;
    // The fields stand in the order CTS, DSR, RI, DCD, like bits 4 to 7 of the notification: 0xB0
    // has 0x10, 0x20 and 0x80 set and gives true, true, false, true.
    ModemInputs want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const ModemInputs pty{};  // CTS, DSR, DCD on, RI off
  // The low bits report changes: 0xA1 is DSR and DCD on, with CTS off and just changed. A
  // notification of 0x00 leaves the pty's inputs as they are, but after 0x11 all four are read, so
  // DSR and DCD go off. With 0x20 first, CTS still reads as on; 0x31 and then 0x21 move it, and it
  // goes off.
  const Case cases[] = {
      {"all lines on, then CTS falls and rises",
       {{0xB0, {true, true, false, true}},
        {0xA1, {false, true, false, true}},
        {0xB1, {true, true, false, true}}}},
      {"a server with no lines to read, then a real change",
       {{0x00, pty}, {0x00, pty}, {0x11, {true, false, false, false}}}},
      // CTS off at the start is no change, as on a local port; it counts once it moves.
      {"CTS off from the start",
       {{0x20, {true, true, false, false}},
        {0x31, {true, true, false, false}},
        {0x21, {false, true, false, false}}}},
      {"ring and carrier",
       {{0xF0, {true, true, true, true}},
        {0xB4, {true, true, false, true}},
        {0x38, {true, true, false, false}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.hear(greeting);
    EXPECT_EQ(h.client.modemInputs(), pty);
    // All steps go to one client, because what a notification means for CTS depends on those
    // before it.
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.bits);
      h.hear(modemState(step.bits));
      EXPECT_EQ(h.client.modemInputs(), step.want);
    }
    // A new connection starts from the pty's lines again.
    h.client.start(h.now, h.sent);
    EXPECT_EQ(h.client.modemInputs(), pty);
  }
}

TEST(Rfc2217, broken_telnet_from_the_server_has_defined_results) {
  struct Case {
    const char* name;
    std::vector<Bytes> reads;  // each heard on its own
    std::string data;
  };
  // 127 payload bytes fit, so the remaining 73 of the 200 come out as data and the closing IAC SE
  // ends nothing.
  const Bytes huge = bytes({IAC, SB, comPortOption}) + Bytes(200, 'x') + bytes({IAC, SE});
  // The expected "\xFF" and "c" are separate literals because c is a hexadecimal digit and would
  // otherwise become part of the escape.
  const Case cases[] = {
      {"IAC at the end of a read",
       {text("ab") + bytes({IAC}), bytes({IAC, 'c'})},
       "ab\xFF"
       "c"},
      {"a command split after IAC", {text("ab") + bytes({IAC}), bytes({telnet::NOP, 'c'})}, "abc"},
      {"a huge sub-negotiation", {text("a"), huge, text("b")}, "a" + std::string(73, 'x') + "b"},
      {"an unterminated notification, ended by a command",
       {text("a") + bytes({IAC, SB, comPortOption, 107, 0x10}), bytes({IAC, telnet::NOP}),
        text("b")},
       "ab"},
      {"a stray SE and sub-negotiation end", {bytes({IAC, SE, 'a', IAC, SE, 'b'})}, "ab"},
      {"a notification of the wrong length",
       {reply(ComCommand::notifyModemState, bytes({1, 2}))},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.hear(greeting);
    for (const Bytes& read : c.reads) h.hear(read);
    EXPECT_EQ(std::string(h.data.begin(), h.data.end()), c.data);
    EXPECT_EQ(h.client.modemInputs(), ModemInputs{});  // the cut-off notification did nothing
    EXPECT_TRUE(h.told.empty());
  }
}

// ---- Negotiation storms ---------------------------------------------------------------------

// How many negotiations about `option` are in `out`.
int negotiations(const Bytes& out, uint8_t option) {
  // The four verbs are 251 to 254, and SB is 250, just below WILL. The comparison therefore leaves
  // out IAC SB 44, which starts every COM port command and would spoil the count for that option.
  int count = 0;
  // Written as i + 2 < size because size - 2 would wrap around for an output of fewer than two
  // bytes.
  for (std::size_t i = 0; i + 2 < out.size(); ++i) {
    if (out[i] == IAC && out[i + 1] >= WILL && out[i + 2] == option) ++count;
  }
  return count;
}

TEST(Rfc2217, a_server_that_keeps_flipping_an_option_is_answered_a_bounded_number_of_times) {
  struct Case {
    const char* name;
    Bytes flip;  // one round of the storm
    uint8_t option;
  };
  const Case cases[] = {
      {"WILL and WONT BINARY", bytes({IAC, WILL, 0, IAC, WONT, 0}), 0},
      {"DO and DONT COM-PORT-OPTION", bytes({IAC, DO, comPortOption, IAC, DONT, comPortOption}),
       comPortOption},
      {"DO and DONT SUPPRESS-GO-AHEAD", bytes({IAC, DONT, 3, IAC, DO, 3}), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The answer to the greeting is not counted; the sum below holds the answers to the storm
    // alone.
    h.hear(greeting);
    int answered = 0;
    for (int i = 0; i < 10000; ++i) answered += negotiations(h.hear(c.flip), c.option);
    EXPECT_EQ(answered, Client::maxAnswers);
    // The COM port row has one notice more, and it comes before the one about renegotiation, which
    // must be the last in each row.
    ASSERT_EQ(h.told.size(), 1u + (c.option == comPortOption ? 1u : 0u)) << h.told.back();
    EXPECT_EQ(h.told.back(), notice("keeps renegotiating option " + std::to_string(c.option) +
                                    "; no longer answered"));
    // Other options and data still go.
    EXPECT_EQ(hex(h.hear(bytes({IAC, DO, 1}) + text("z"))), hex(bytes({IAC, WONT, 1})));
    // The limit belongs to one option: option 1 has just been refused as usual, and plain data
    // still gets through after the storm.
    EXPECT_EQ(h.data.back(), 'z');
  }
}

}  // namespace
}  // namespace platform::rfc2217
