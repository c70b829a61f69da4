// The monitor's command line: every option in its forms, the shared ones checked as the
// subcommands check them, and the errors.
#include "app/monitor/monitoroptions.h"

#include <gtest/gtest.h>

#include <tuple>

namespace monitor {
namespace {

using shell::LineFormat;
using shell::OutputForm;

// Puts the word "monitor" in front, because parseSettings takes the subcommand's own name as its
// first word. The list comes by value, so the insertion changes only this copy.
ParsedSettings parse(std::vector<std::string> words) {
  words.insert(words.begin(), "monitor");
  return parseSettings(words);
}

// Everything a command line sets, to compare in one.
auto fieldsOf(const Settings& s) {
  // Tuples compare member by member, so a literal such as "" or 9600 can stand beside the string
  // or number it must equal. The line's capturePath is not among the fields; the test of an
  // attached capture name checks it by itself.
  return std::tuple(s.line.device, s.line.baud, s.line.format, s.line.logPath, s.replyTimeoutMs,
                    s.output, s.pcapPath, s.frameCount, s.help);
}

// A frame count of 0 is the "until stopped" default. It cannot be confused with a given count,
// since "-c 0" is refused among the errors below.
TEST(MonitorOptions, defaults_are_the_menus_line_in_text_until_stopped) {
  const ParsedSettings p = parse({});
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(fieldsOf(p.settings),
            std::tuple("", 9600, LineFormat::f7n2, "", 1000, OutputForm::text, "", 0, false));
}

TEST(MonitorOptions, every_option_in_its_forms) {
  // The same settings are spelled four ways: short options with separate values, long ones joined
  // by '=', short ones with the value attached, and long ones with separate values, where --com1
  // stands in for --device. The first row also gives the format in lower case, so 7e1 and 7E1 must
  // both end as f7e1.
  const std::vector<std::vector<std::string>> spellings = {
      {"-d", "/dev/ttyUSB0", "-b", "115200", "--format", "7e1", "-o", "json", "-c", "5", "--pcap",
       "tap.pcapng", "-t", "250", "--log", "line.log"},
      {"--device=/dev/ttyUSB0", "--baud=115200", "--format=7E1", "--output=json", "--count=5",
       "--pcap=tap.pcapng", "--timeout=250", "--log=line.log"},
      {"-d/dev/ttyUSB0", "-b115200", "--format", "7E1", "-ojson", "-c5", "--pcap", "tap.pcapng",
       "-t250", "--log", "line.log"},
      {"--com1", "/dev/ttyUSB0", "--baud", "115200", "--format", "7E1", "--output", "json",
       "--count", "5", "--pcap", "tap.pcapng", "--timeout", "250", "--log", "line.log"},
  };
  for (const auto& words : spellings) {
    SCOPED_TRACE(words[0]);
    const ParsedSettings p = parse(words);
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(fieldsOf(p.settings), std::tuple("/dev/ttyUSB0", 115200, LineFormat::f7e1, "line.log",
                                               250, OutputForm::json, "tap.pcapng", 5, false));
  }
}

TEST(MonitorOptions, a_capture_named_like_an_option_is_given_attached) {
  const ParsedSettings p = parse({"--pcap=-d"});
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.settings.pcapPath, "-d");
  EXPECT_EQ(p.settings.line.capturePath, "");  // the monitor's own capture, not the line's
}

// 300 is a baud rate that the error cases refuse, yet here it gives no error, because help is also
// asked for, even though --help comes after the bad value.
TEST(MonitorOptions, help_stands_whatever_else_is_given) {
  EXPECT_TRUE(parse({"-h"}).settings.help);
  const ParsedSettings p = parse({"--baud", "300", "--help"});
  EXPECT_EQ(p.error, "");
  EXPECT_TRUE(p.settings.help);
}

TEST(MonitorOptions, errors_say_what_is_wrong) {
  struct Case {
    std::vector<std::string> words;
    const char* error;
  };
  // A message about a known option names its long form even when the short one was typed: "-b 300"
  // is reported as '--baud'. An unknown option is quoted as typed. After "--" the word "-d" is a
  // plain argument, so its message differs from that of a "-d" without a value.
  const Case cases[] = {
      {{"-b", "300"},
       "bad value '300' for '--baud': 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200"},
      {{"--format", "7X1"}, "bad value '7X1' for '--format': 7E1, 7O1, 7N2, 8N1, 8E1, 8O1 or 8N2"},
      {{"-o", "xml"}, "bad value 'xml' for '--output': text, csv or json"},
      {{"-c", "0"}, "bad value '0' for '--count': 1 or more"},
      {{"-t", "0"}, "bad value '0' for '--timeout': 1 to 600000 ms"},
      {{"--device="}, "bad value '' for '--device': a device path"},
      {{"--pcap="}, "bad value '' for '--pcap': a file name"},
      {{"--pcap"}, "option '--pcap' needs a value"},
      {{"-d"}, "option '--device' needs a value"},
      {{"--help=yes"}, "option '--help' takes no value"},
      {{"-u", "1"}, "unknown option '-u' for monitor"},
      {{"--interval", "5"}, "unknown option '--interval' for monitor"},
      {{"hr"}, "unexpected argument 'hr'"},
      {{"--", "-d"}, "unexpected argument '-d'"},
      {{"-"}, "unexpected argument '-'"},
      {{"--rs485"}, "unknown option '--rs485' for monitor"},  // a line only listened to
      {{"--pcap", "-d", "x"},
       "option '--pcap' needs a value, not the option '-d' (a value that begins with '-' is "
       "written --pcap=-d)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    EXPECT_EQ(parse(c.words).error, c.error);
  }
}

}  // namespace
}  // namespace monitor
