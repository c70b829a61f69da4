// The Telnet / COM-PORT-OPTION codec: the exact bytes of every command this end sends, the
// negotiation's answers, and the receive parser on sound and broken input, split anywhere.
#include "platform/host/lines/net/telnet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/platform/host/lines/net/bytes.h"

namespace platform::telnet {
namespace {

using netbytes::bytes;
using netbytes::hex;
using netbytes::text;
using netbytes::operator+;

// ---- Commands out ---------------------------------------------------------------------------

struct SpeedCase {
  int32_t baud;
  Bytes command;
};
// Each command is IAC SB 44, command 1, the rate as four bytes with the highest first, then IAC
// SE. For example, 115200 is 0x0001C200 and gives 00 01 C2 00. None of these rates contains a 0xFF
// byte, so escaping is left to a test of its own.
const SpeedCase speedCases[] = {
    {1200, bytes({255, 250, 44, 1, 0x00, 0x00, 0x04, 0xB0, 255, 240})},
    {2400, bytes({255, 250, 44, 1, 0x00, 0x00, 0x09, 0x60, 255, 240})},
    {4800, bytes({255, 250, 44, 1, 0x00, 0x00, 0x12, 0xC0, 255, 240})},
    {9600, bytes({255, 250, 44, 1, 0x00, 0x00, 0x25, 0x80, 255, 240})},
    {19200, bytes({255, 250, 44, 1, 0x00, 0x00, 0x4B, 0x00, 255, 240})},
    {38400, bytes({255, 250, 44, 1, 0x00, 0x00, 0x96, 0x00, 255, 240})},
    {115200, bytes({255, 250, 44, 1, 0x00, 0x01, 0xC2, 0x00, 255, 240})},
};

struct FormatCase {
  const char* name;
  // The fields from here to stopBits are the UART's view. The numbers on the wire differ: parity
  // is 1 for none, 2 odd, 3 even, 4 mark and 5 space, and stop size 3 means 1.5 bits.
  uint8_t dataBits;
  Parity parity;
  uint8_t stopBits;
  Bytes commands;  // SET-DATASIZE, SET-PARITY, SET-STOPSIZE
};
// A row holds three whole sub-negotiations, with commands 2, 3 and 4 and one value byte each. Two
// stop bits become stop size 3 only with 5 data bits: the 6-bit row with the same setting sends 2.
const FormatCase formatCases[] = {
    {"7N2", 7, Parity::none, 2, bytes({255, 250, 44,  2,   7,   255, 240, 255, 250, 44, 3,
                                       1,   255, 240, 255, 250, 44,  4,   2,   255, 240})},
    {"7E1", 7, Parity::even, 1, bytes({255, 250, 44,  2,   7,   255, 240, 255, 250, 44, 3,
                                       3,   255, 240, 255, 250, 44,  4,   1,   255, 240})},
    {"7O1", 7, Parity::odd, 1, bytes({255, 250, 44,  2,   7,   255, 240, 255, 250, 44, 3,
                                      2,   255, 240, 255, 250, 44,  4,   1,   255, 240})},
    {"8N1", 8, Parity::none, 1, bytes({255, 250, 44,  2,   8,   255, 240, 255, 250, 44, 3,
                                       1,   255, 240, 255, 250, 44,  4,   1,   255, 240})},
    // The 8250 sends 1.5 stop bits for "2" with 5-bit characters; mark and space parity.
    {"5M1.5", 5, Parity::mark, 2, bytes({255, 250, 44,  2,   5,   255, 240, 255, 250, 44, 3,
                                         4,   255, 240, 255, 250, 44,  4,   3,   255, 240})},
    {"6S2", 6, Parity::space, 2, bytes({255, 250, 44,  2,   6,   255, 240, 255, 250, 44, 3,
                                        5,   255, 240, 255, 250, 44,  4,   2,   255, 240})},
};

TEST(Telnet, line_settings_are_baud_rate_then_data_size_parity_and_stop_size) {
  // Seven speeds with six formats make 42 combinations, each compared as one string, so the order
  // of the four commands counts as much as their bytes.
  for (const SpeedCase& speed : speedCases) {
    for (const FormatCase& format : formatCases) {
      SCOPED_TRACE(std::to_string(speed.baud) + " " + format.name);
      const LineParams params{speed.baud, format.dataBits, format.parity, format.stopBits};
      EXPECT_EQ(hex(lineSettings(params)), hex(speed.command + format.commands));
    }
  }
}

TEST(Telnet, a_divisor_of_zero_sends_no_baud_rate) {
  // A rate of 0 would ask the server for its own rate instead of setting one.
  const LineParams params{0, 8, Parity::none, 1};
  // Index 3 is the 8N1 row, so the order of that table matters here. The three format commands are
  // still sent when the rate is left out.
  EXPECT_EQ(hex(lineSettings(params)), hex(formatCases[3].commands));
}

TEST(Telnet, control_mask_and_purge_commands) {
  struct Case {
    Bytes got;
    Bytes want;
  };
  // Without the doubling, the mask would end in 255 255 240, which a receiver reads as an escaped
  // 0xFF and a plain 240, and the sub-negotiation would never end. The rate 0x00FFFF00 has two
  // such bytes side by side and sends four.
  const Case cases[] = {
      {setControl(ComControl::dtrOn), bytes({255, 250, 44, 5, 8, 255, 240})},
      {setControl(ComControl::dtrOff), bytes({255, 250, 44, 5, 9, 255, 240})},
      {setControl(ComControl::rtsOn), bytes({255, 250, 44, 5, 11, 255, 240})},
      {setControl(ComControl::rtsOff), bytes({255, 250, 44, 5, 12, 255, 240})},
      {setControl(ComControl::noFlowControl), bytes({255, 250, 44, 5, 1, 255, 240})},
      // A payload byte of 0xFF is doubled inside the sub-negotiation.
      {setModemStateMask(0xFF), bytes({255, 250, 44, 11, 255, 255, 255, 240})},
      {purgeData(ComPurge::receiveBuffer), bytes({255, 250, 44, 12, 1, 255, 240})},
      {setBaudRate(0x00FFFF00), bytes({255, 250, 44, 1, 0, 255, 255, 255, 255, 0, 255, 240})},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(c.got), hex(c.want));
}

TEST(Telnet, data_out_doubles_iac_only) {
  Bytes out;
  // 0xFE and 0xF0 have a Telnet meaning only after an IAC, so they go out once, as do NUL, CR and
  // LF. Seven bytes in make eight out.
  for (uint8_t b : bytes({':', 0xFF, 0x00, 0xFE, 0xF0, '\r', '\n'})) appendData(out, b);
  EXPECT_EQ(hex(out), hex(bytes({':', 0xFF, 0xFF, 0x00, 0xFE, 0xF0, '\r', '\n'})));
}

// ---- Replies in -----------------------------------------------------------------------------

TEST(Telnet, server_replies_are_parsed_or_refused) {
  struct Case {
    Bytes payload;
    std::optional<ComReply> want;
  };
  // The payload starts after the option byte. A server answers with the client's command number
  // plus 100, so 101 is the reply to 1, and the rate bytes 00 00 4B 00 are 19200. The length must
  // fit the command exactly: four bytes for a rate, none for suspend, one for the settings. A
  // signature may have any text, which is not kept, so its value is 0, as it is for suspend.
  const Case cases[] = {
      {bytes({101, 0, 0, 0x4B, 0}), ComReply{ComCommand::setBaudRate, 19200}},
      {bytes({101, 0, 1, 0xC2, 0}), ComReply{ComCommand::setBaudRate, 115200}},
      {bytes({102, 7}), ComReply{ComCommand::setDataSize, 7}},
      {bytes({103, 3}), ComReply{ComCommand::setParity, 3}},
      {bytes({104, 2}), ComReply{ComCommand::setStopSize, 2}},
      {bytes({105, 9}), ComReply{ComCommand::setControl, 9}},
      {bytes({107, 0xB1}), ComReply{ComCommand::notifyModemState, 0xB1}},
      {bytes({111, 0xFF}), ComReply{ComCommand::setModemStateMask, 0xFF}},
      {bytes({112, 1}), ComReply{ComCommand::purgeData, 1}},
      {bytes({108}), ComReply{ComCommand::flowControlSuspend, 0}},
      {bytes({100}) + text("a server 1.0"), ComReply{ComCommand::signature, 0}},
      // Broken or not a reply: nothing.
      {bytes({101, 0, 0x4B, 0}), std::nullopt},  // a rate of three bytes
      {bytes({102}), std::nullopt},              // no value
      {bytes({102, 7, 7}), std::nullopt},        // one too many
      {bytes({108, 1}), std::nullopt},           // suspend carries nothing
      {bytes({2, 7}), std::nullopt},             // a client's command
      {bytes({113, 0}), std::nullopt},           // past the last command
      {bytes({}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.payload));
    EXPECT_EQ(parseComReply(c.payload), c.want);
  }
}

TEST(Telnet, modem_state_bits_are_the_msr_bits) {
  struct Case {
    uint8_t bits;
    ModemState want;
  };
  // The high four bits are the lines' levels and the low four their changes. One row for each bit
  // would expose two bits swapped in the decoder; 0xB1 then combines 0x80, 0x20, 0x10 and 0x01.
  // For RI the low bit means the end of a ring, not any change.
  const Case cases[] = {
      {0x00, {}},
      {0x10, {.cts = true}},
      {0x20, {.dsr = true}},
      {0x40, {.ri = true}},
      {0x80, {.dcd = true}},
      {0x01, {.ctsChanged = true}},
      {0x02, {.dsrChanged = true}},
      {0x04, {.riEnded = true}},
      {0x08, {.dcdChanged = true}},
      {0xB1, {.cts = true, .dsr = true, .dcd = true, .ctsChanged = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    EXPECT_EQ(decodeModemState(c.bits), c.want);
  }
}

// ---- Negotiation ----------------------------------------------------------------------------

// The server's messages in turn, each with the answer due.
struct Exchange {
  Bytes fromServer;  // IAC verb option
  // Empty when the message must be met with silence.
  Bytes answer;
};

// The negotiation keeps its state from one exchange to the next, so the order of the list is part
// of the case.
void play(Negotiation& n, const std::vector<Exchange>& exchanges) {
  for (const Exchange& e : exchanges) {
    SCOPED_TRACE(hex(e.fromServer));
    Bytes out;
    // Only the verb and the option are passed on, so each message must be three bytes long. The
    // output is new for each one, which ties an answer to the message that caused it.
    n.receive(e.fromServer[1], e.fromServer[2], out);
    EXPECT_EQ(hex(out), hex(e.answer));
  }
}

Bytes neg(int verb, int option) {
  return bytes({IAC, verb, option});
}

TEST(Telnet, negotiation_opens_with_our_requests) {
  Negotiation n;
  n.reset();
  Bytes out;
  // The COM port option is requested for our side only, with WILL; binary and suppress-go-ahead
  // are requested in both directions.
  n.start(out);
  EXPECT_EQ(hex(out),
            hex(neg(WILL, optionBinary) + neg(WILL, optionSuppressGoAhead) +
                neg(WILL, optionComPort) + neg(DO, optionBinary) + neg(DO, optionSuppressGoAhead)));
  Bytes again;
  n.start(again);  // nothing is asked twice
  EXPECT_TRUE(again.empty());
}

TEST(Telnet, negotiation_answers_and_never_answers_an_answer) {
  struct Case {
    const char* name;
    // Decides how the same message is read: after start() a DO answers our WILL and gets silence,
    // while without it the DO is a request and gets a WILL.
    bool startFirst;
    std::vector<Exchange> exchanges;
    // A request still without an answer shows as wantYes.
    OptionState comPort;  // our side of COM-PORT-OPTION at the end
    OptionState binaryIn;
  };
  // Silence on a message that brings no change is what prevents endless loops. When the server
  // turns binary off, its WONT gets a DONT, but the second WONT gets nothing. The mirror returns
  // our WILL for the COM port, which we refuse for its side with DONT; that DONT comes back as the
  // refusal of our own request, and the exchange ends there with the option off.
  const Case cases[] = {
      {"a server that grants all",
       true,
       {{neg(DO, optionBinary), {}},
        {neg(DO, optionSuppressGoAhead), {}},
        {neg(DO, optionComPort), {}},
        {neg(WILL, optionBinary), {}},
        {neg(WILL, optionSuppressGoAhead), {}}},
       OptionState::yes,
       OptionState::yes},
      // The greeting of a real server, which also offers to echo and repeats a DO.
      {"a server that greets and repeats itself",
       true,
       {{neg(WILL, optionSuppressGoAhead), {}},
        {neg(DO, optionSuppressGoAhead), {}},
        {neg(WILL, optionEcho), neg(DONT, optionEcho)},
        {neg(DONT, optionEcho), {}},
        {neg(DO, optionBinary), {}},
        {neg(WILL, optionBinary), {}},
        {neg(DO, optionComPort), {}},
        {neg(DO, optionSuppressGoAhead), {}},
        {neg(WILL, optionEcho), neg(DONT, optionEcho)}},
       OptionState::yes,
       OptionState::yes},
      {"a server that asks first",
       false,
       {{neg(DO, optionComPort), neg(WILL, optionComPort)},
        {neg(WILL, optionBinary), neg(DO, optionBinary)},
        {neg(DO, 24), neg(WONT, 24)},
        {neg(WILL, optionComPort), neg(DONT, optionComPort)},
        {neg(WONT, 24), {}},
        {neg(DONT, 24), {}}},
       OptionState::yes,
       OptionState::yes},
      {"a server that refuses the COM port option, then changes its mind",
       true,
       {{neg(DONT, optionComPort), {}},
        {neg(DONT, optionComPort), {}},
        {neg(DO, optionComPort), neg(WILL, optionComPort)}},
       OptionState::yes,
       OptionState::wantYes},
      {"a server that refuses everything",
       true,
       {{neg(DONT, optionBinary), {}},
        {neg(DONT, optionSuppressGoAhead), {}},
        {neg(DONT, optionComPort), {}},
        {neg(WONT, optionBinary), {}},
        {neg(WONT, optionSuppressGoAhead), {}}},
       OptionState::no,
       OptionState::no},
      {"a server that turns binary off again",
       true,
       {{neg(WILL, optionBinary), {}},
        {neg(DO, optionBinary), {}},
        {neg(WONT, optionBinary), neg(DONT, optionBinary)},
        {neg(DONT, optionBinary), neg(WONT, optionBinary)},
        {neg(WONT, optionBinary), {}}},
       OptionState::wantYes,
       OptionState::no},
      // A peer that sends back whatever it gets, as requests of its own.
      {"a mirror",
       true,
       {{neg(WILL, optionBinary), {}},
        {neg(WILL, optionSuppressGoAhead), {}},
        {neg(WILL, optionComPort), neg(DONT, optionComPort)},
        {neg(DO, optionBinary), {}},
        {neg(DO, optionSuppressGoAhead), {}},
        {neg(DONT, optionComPort), {}}},
       OptionState::no,
       OptionState::yes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Negotiation n;
    n.reset();
    Bytes opening;
    // The opening itself is checked in the test above; here it only puts the requests under way.
    if (c.startFirst) n.start(opening);
    play(n, c.exchanges);
    EXPECT_EQ(n.ours(optionComPort), c.comPort);
    EXPECT_EQ(n.theirs(optionBinary), c.binaryIn);
  }
}

// ---- Receive parser -------------------------------------------------------------------------

// Records everything but data as text, in order.
class Trace : public Receiver {
 public:
  // Each event ends with a space, so a run of them reads as one string, such as "C240 C98 ".
  void negotiation(uint8_t verb, uint8_t option) override { add("N%d,%d ", verb, option); }
  // The payload becomes text at once, so no view of the parser's bytes is kept. The hex text ends
  // with a space of its own, which is why none is added.
  void subnegotiation(uint8_t option, std::span<const uint8_t> payload) override {
    add("S%d:", option);
    text += hex(Bytes(payload.begin(), payload.end()));
  }
  void command(uint8_t command) override { add("C%d ", command); }
  void dropped(Dropped why) override {
    text += why == Dropped::tooLong ? "X(too long) " : "X(interrupted) ";
  }
  // Formats with one number ignore b, which printf allows. The longest event, "N255,255 ", fits
  // easily in the buffer.
  void add(const char* format, int a, int b = 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, format, a, b);
    text += buf;
  }
  // Inside the class this name hides the helper function text().
  std::string text;
};

struct Parsed {
  std::string data;
  std::string events;
  // True if the input ended inside a command, for example on a lone IAC.
  bool midSequence;
};

// One parser takes all the reads in turn, so a sequence may begin in one and end in another.
// Binary is the default here, which leaves a NUL after CR in the data.
Parsed parse(const std::vector<Bytes>& reads, bool binary = true) {
  Parser parser;
  parser.setBinary(binary);
  Trace trace;
  Bytes data;
  for (const Bytes& r : reads) {
    const std::size_t before = data.size();
    parser.feed(r, data, trace);
    // A read never yields more data than it has bytes. A parser that gave the contents of a
    // dropped sub-negotiation back as data would break this.
    EXPECT_LE(data.size() - before, r.size());
  }
  return {std::string(data.begin(), data.end()), trace.text, parser.midSequence()};
}

Bytes repeat(char c, std::size_t n) {
  return Bytes(n, static_cast<uint8_t>(c));
}

struct ParseCase {
  const char* name;
  std::vector<Bytes> reads;
  std::string data;
  std::string events;
  bool midSequence;
};

// Two tests share the table, one with the reads as written and one with them cut into single
// bytes. It is built on the first call and lives until the program ends, so the reference stays
// valid.
const std::vector<ParseCase>& parseCases() {
  // A command inside a sub-negotiation discards it but still counts itself: the row that is cut
  // short reports the interruption and then N251,0. In the split modem state, 255 255 is one
  // payload byte of ff, and the third 255 waits for the SE in the next read. An IAC takes the next
  // byte whatever it is, so the plain b after one becomes command 98 and is missing from the data.
  // A sub-negotiation without even an option byte gives no event.
  static const std::vector<ParseCase> cases = {
      {"plain data", {text(":01030204D224\r\n")}, ":01030204D224\r\n", "", false},
      {"IAC IAC is 0xFF",
       {bytes({'A', 255, 255, 'B'})},
       "A\xFF"
       "B",
       "",
       false},
      {"IAC IAC split over two reads",
       {bytes({'A', 255}), bytes({255, 'B'})},
       "A\xFF"
       "B",
       "",
       false},
      {"IAC at the end of a read, a NOP in the next",
       {bytes({'A', 255}), bytes({NOP, 'B'})},
       "AB",
       "C241 ",
       false},
      {"IAC at the end of the last read is kept", {bytes({'A', 255})}, "A", "", true},
      {"negotiation split after its verb",
       {bytes({255, WILL}), bytes({optionBinary, 'x'})},
       "x",
       "N251,0 ",
       false},
      {"modem state with an escaped 0xFF, split three ways",
       {bytes({'a', 255, SB, 44, 107}), bytes({255, 255, 255}), bytes({SE, 'z'})},
       "az",
       "S44:6b ff ",
       false},
      {"a sub-negotiation cut short by another command",
       {bytes({'a', 255, SB, 44, 107, 0x10}), bytes({255, WILL, optionBinary, 'q'})},
       "aq",
       "X(interrupted) N251,0 ",
       false},
      {"an unterminated sub-negotiation keeps what came before",
       {text("hello"), bytes({255, SB, 44, 107, 0x10})},
       "hello",
       "",
       true},
      // 1 option byte and 127 payload bytes fit; the 128th payload byte is data again, and the
      // lone IAC SE that ended the long one is a stray command.
      {"a huge sub-negotiation is dropped at its limit",
       {bytes({255, SB, 44}), repeat('a', 200), bytes({255, SE, 'Z'})},
       std::string(73, 'a') + "Z",
       "X(too long) C240 ",
       false},
      {"an empty sub-negotiation", {bytes({255, SB, 255, SE, 'k'})}, "k", "", false},
      {"a stray SE and an IAC before a plain byte",
       {bytes({255, SE, 'a', 255, 'b', 'c'})},
       "ac",
       "C240 C98 ",
       false},
      {"a flood of go-aheads",
       {bytes({255, GA, 255, GA, 255, GA, 'd'})},
       "d",
       "C249 C249 C249 ",
       false},
  };
  return cases;
}

TEST(Telnet, parser_splits_data_from_commands) {
  for (const ParseCase& c : parseCases()) {
    SCOPED_TRACE(c.name);
    const Parsed got = parse(c.reads);
    EXPECT_EQ(got.data, c.data);
    EXPECT_EQ(got.events, c.events);
    EXPECT_EQ(got.midSequence, c.midSequence);
  }
}

TEST(Telnet, parser_gives_the_same_result_one_byte_per_read) {
  for (const ParseCase& c : parseCases()) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> single;
    for (const Bytes& r : c.reads) {
      // Every sequence is now split at every place, so the parser can rely on nothing but its own
      // state between reads.
      for (uint8_t b : r) single.push_back(Bytes{b});
    }
    const Parsed got = parse(single);
    EXPECT_EQ(got.data, c.data);
    EXPECT_EQ(got.events, c.events);
  }
}

TEST(Telnet, parser_reset_forgets_a_sequence_under_way) {
  Parser parser;
  Trace trace;
  Bytes data;
  parser.feed(bytes({'a', 255, SB, 44, 107}), data, trace);
  // Without the reset, b would join the payload and IAC SE would complete the sub-negotiation.
  // After it, b is data and the SE is a stray command. The part given up is not reported as
  // dropped.
  parser.reset();
  parser.feed(bytes({'b', 255, SE}), data, trace);
  EXPECT_EQ(std::string(data.begin(), data.end()), "ab");
  EXPECT_EQ(trace.text, "C240 ");
}

TEST(Telnet, cr_nul_is_cr_unless_binary) {
  // Outside binary mode only a NUL directly after CR is removed: the first one goes, while the one
  // after LF stays, which leaves six of the seven bytes.
  const Bytes stream = bytes({'a', '\r', 0, 'b', '\r', '\n', 0});
  // The lengths are given because the expected strings contain NUL, at which a string built from
  // the literal alone would stop.
  EXPECT_EQ(parse({stream}, false).data, std::string("a\rb\r\n\0", 6));
  EXPECT_EQ(parse({stream}, true).data, std::string("a\r\0b\r\n\0", 7));
}

}  // namespace
}  // namespace platform::telnet
