// The command line of vorten, as a table: what each option sets, what each bad word says, and the
// device each COM port gets from an option, the variable or the default.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/options.h"
#include "platform/host/board/hostoptions.h"

namespace {

using platform::CharFormat;
using platform::HostOptions;

// Builds what main would be given: the program name, the words, and a null pointer that is not
// counted in the size.
CommandLine parse(std::vector<std::string> words) {
  words.insert(words.begin(), "vorten");
  std::vector<char*> argv;
  // These pointers lead into the strings of `words`, so the name must be inserted first; a later
  // insert could move the strings and leave the pointers dangling.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return parseCommandLine(static_cast<int>(words.size()), argv.data());
}

// A command line that must be accepted, with the action and the host options it should give. The
// expected options start from the defaults, so a case also says that whatever it does not name
// stays untouched.
struct GoodCase {
  const char* name;
  std::vector<std::string> words;
  CommandAction action;
  HostOptions host;
};

// Ports left out of the list hold an empty string, which stands for a port without an option. So
// `{"", "/y"}` means that just COM2 was named.
HostOptions withDevices(std::array<std::string, 4> devices) {
  HostOptions o;
  o.comDevice = std::move(devices);
  return o;
}
HostOptions withFormat(CharFormat format) {
  HostOptions o;
  o.format = format;
  return o;
}
HostOptions withLog(std::string path) {
  HostOptions o;
  o.logPath = std::move(path);
  return o;
}
// Sets both switches at once, so a case for one of them also says that the other stays off.
HostOptions withBus(bool rs485, bool echo) {
  HostOptions o;
  o.rs485 = rs485;
  o.echo = echo;
  return o;
}

// The network addresses are kept as typed, capitals included, and a path that starts with a slash
// stays a path even with `://` inside it. When several actions are asked for, help comes before
// version and version before list, whatever their order on the line. `--vers` is accepted because
// it can be completed in one way; `--com`, among the bad cases, fits four options.
const GoodCase goodCases[] = {
    {"nothing", {}, CommandAction::run, {}},
    {"com1", {"--com1", "/dev/ttyUSB0"}, CommandAction::run, withDevices({"/dev/ttyUSB0"})},
    {"network_lines",
     {"--com1", "tcp://[::1]:4001", "--com2", "RFC2217://server:1", "--com3", "/dev/a://b"},
     CommandAction::run,
     withDevices({"tcp://[::1]:4001", "RFC2217://server:1", "/dev/a://b"})},
    {"every_com_with_equals",
     {"--com1=/a", "--com2=/b", "--com3", "/c", "--com4", "/d"},
     CommandAction::run,
     withDevices({"/a", "/b", "/c", "/d"})},
    {"the_last_of_two_wins",
     {"--com2", "/x", "--com2", "/y"},
     CommandAction::run,
     withDevices({"", "/y"})},
    {"format_7n2", {"--format", "7N2"}, CommandAction::run, withFormat(CharFormat::n2)},
    {"format_7e1", {"--format", "7E1"}, CommandAction::run, withFormat(CharFormat::e1)},
    {"format_7o1_lower_case", {"--format=7o1"}, CommandAction::run, withFormat(CharFormat::o1)},
    {"log", {"--log", "bus.log"}, CommandAction::run, withLog("bus.log")},
    {"rs485", {"--rs485"}, CommandAction::run, withBus(true, false)},
    {"echo", {"--echo"}, CommandAction::run, withBus(false, true)},
    {"rs485_and_echo", {"--echo", "--rs485"}, CommandAction::run, withBus(true, true)},
    {"list", {"--list"}, CommandAction::list, {}},
    {"list_with_a_device",
     {"--list", "--com3", "/dev/pts/9"},
     CommandAction::list,
     withDevices({"", "", "/dev/pts/9"})},
    {"help", {"--help"}, CommandAction::help, {}},
    {"h", {"-h"}, CommandAction::help, {}},
    {"version", {"--version"}, CommandAction::version, {}},
    {"V", {"-V"}, CommandAction::version, {}},
    {"help_wins_over_version_and_list", {"--list", "-V", "-h"}, CommandAction::help, {}},
    {"version_wins_over_list", {"--list", "--version"}, CommandAction::version, {}},
    {"unique_abbreviation", {"--vers"}, CommandAction::version, {}},
};

// Compares field by field so that a failure names the field that differs. A field added to the
// host options is not checked by the table until it is added here.
void expectSameHost(const HostOptions& got, const HostOptions& want) {
  EXPECT_EQ(got.comDevice, want.comDevice);
  EXPECT_EQ(got.format, want.format);
  EXPECT_EQ(got.logPath, want.logPath);
  EXPECT_EQ(got.rs485, want.rs485);
  EXPECT_EQ(got.echo, want.echo);
}

TEST(CommandLine, each_option_sets_what_it_names) {
  for (const GoodCase& c : goodCases) {
    SCOPED_TRACE(c.name);
    const CommandLine line = parse(c.words);
    EXPECT_EQ(line.action, c.action);
    // The error must be empty as well as the action right, since a caller may look at either.
    EXPECT_EQ(line.error, "");
    expectSameHost(line.host, c.host);
  }
}

// A command line that must be refused, with the whole message, without the program's name in
// front.
struct BadCase {
  std::vector<std::string> words;
  const char* error;
};

// A word is read letter by letter after a single dash, so `-hx` gets past the h and is refused for
// the x. An unknown long option is reported without its value, so `--bogus=1` reads like
// `--bogus`. An ESC character in a value is shown as `<1B>`, so that an error cannot drive the
// terminal it is printed on. The bare `--` ends the options, which makes the `--list` after it an
// unexpected argument.
const BadCase badCases[] = {
    {{"--bogus"}, "unknown or ambiguous option '--bogus'"},
    {{"--bogus=1"}, "unknown or ambiguous option '--bogus'"},
    {{"--com"}, "unknown or ambiguous option '--com'"},
    {{"-x"}, "unknown option '-x'"},
    {{"-hx"}, "unknown option '-x'"},
    {{"--echo", "-xh"}, "unknown option '-x'"},
    {{"--com1"}, "option '--com1' needs a value"},
    {{"--format"}, "option '--format' needs a value"},
    {{"--log"}, "option '--log' needs a value"},
    {{"--com4="}, "bad value '' for '--com4': a device path"},
    {{"--log="}, "bad value '' for '--log': a file name"},
    {{"--format", "8N1"}, "bad value '8N1' for '--format': 7N2, 7E1 or 7O1"},
    {{"--format", "7E"}, "bad value '7E' for '--format': 7N2, 7E1 or 7O1"},
    {{"--format", "7E1x"}, "bad value '7E1x' for '--format': 7N2, 7E1 or 7O1"},
    {{"--format="}, "bad value '' for '--format': 7N2, 7E1 or 7O1"},
    {{"--help=1"}, "option '--help' takes no value"},
    {{"--list=yes"}, "option '--list' takes no value"},
    {{"--rs485=on"}, "option '--rs485' takes no value"},
    {{"--echo=1"}, "option '--echo' takes no value"},
    {{"COM1"}, "unexpected argument 'COM1'"},
    {{"--echo", "extra", "--list"}, "unexpected argument 'extra'"},
    {{"--", "--list"}, "unexpected argument '--list'"},
    // A line's address is checked as the option is read, not when a command first uses it.
    {{"--com1", "tcp://host:0"},
     "bad value 'tcp://host:0' for '--com1': the port must be a number from 1 to 65535"},
    {{"--com2", "tcp://host:65536"},
     "bad value 'tcp://host:65536' for '--com2': the port must be a number from 1 to 65535"},
    {{"--com1", "tcp://"}, "bad value 'tcp://' for '--com1': no host"},
    {{"--com1", "tcp://[::1]"}, "bad value 'tcp://[::1]' for '--com1': no port"},
    {{"--com3", "rfc2217://::1:4000"},
     "bad value 'rfc2217://::1:4000' for '--com3': an IPv6 address must be written in brackets"},
    {{"--com1", "udp://host:4000"},
     "bad value 'udp://host:4000' for '--com1': no such kind of line: udp:// (tcp:// or "
     "rfc2217://)"},
    {{"--format", "\x1b[2J"}, "bad value '<1B>[2J' for '--format': 7N2, 7E1 or 7O1"},
    // A bad word anywhere wins over --help.
    {{"--help", "--bogus"}, "unknown or ambiguous option '--bogus'"},
};

TEST(CommandLine, each_bad_word_is_refused_with_one_line) {
  for (const BadCase& c : badCases) {
    SCOPED_TRACE(c.words.front());
    const CommandLine line = parse(c.words);
    // The action is checked besides the message, because it is what keeps the program from running
    // on; what the host options hold after a refusal is not checked.
    EXPECT_EQ(line.action, CommandAction::bad);
    EXPECT_EQ(line.error, c.error);
  }
}

// Both parses happen in one process, so a position or an error kept by the first would show in the
// second. The first stops at an option without its value, in the middle of a line.
TEST(CommandLine, a_parse_after_a_refused_one_starts_afresh) {
  EXPECT_EQ(parse({"--com1"}).action, CommandAction::bad);
  const CommandLine line = parse({"--com1", "/dev/ttyUSB1"});
  EXPECT_EQ(line.action, CommandAction::run);
  EXPECT_EQ(line.host.comDevice[0], "/dev/ttyUSB1");
}

TEST(CommandLine, usage_names_every_option) {
  // The formats are looked for too, although they are values and not options, and COM1 and COM4
  // stand for the four ports.
  for (const char* option : {"--com1", "--com4", "--format", "7N2", "7E1", "7O1", "--log", "--list",
                             "--rs485", "--echo", "-h, --help", "-V, --version"}) {
    EXPECT_NE(std::string(usageText).find(option), std::string::npos) << option;
  }
  // Searching backwards from position 0 can match just at the start, so this checks that the text
  // begins with the usage line.
  EXPECT_EQ(std::string(usageText).rfind("Usage: vorten [OPTION]...\n", 0), 0u);
}

TEST(CommandLine, version_gives_the_menus_revision_and_the_build) {
  // The expected build is a macro that must expand to a string literal, as it is joined to its
  // neighbours when compiled.
  EXPECT_EQ(versionText(), "VORTEN revision 2.02 9/16/95\nbuild " VORTEN_EXPECTED_BUILD "\n");
}

// The device of each port: the option wins over VORTEN_COMn, which wins over /dev/ttySn.
class ComDeviceTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so a variable left set would change the devices
  // seen by tests that run later.
  void TearDown() override {
    for (const char* name : {"VORTEN_COM1", "VORTEN_COM2", "VORTEN_COM3", "VORTEN_COM4"})
      unsetenv(name);
  }
};

TEST_F(ComDeviceTest, option_wins_over_variable_which_wins_over_default) {
  // COM1 gets both a variable and an option, to show which wins; COM2 has the variable alone. COM4
  // has an option alone, and COM3 is left with nothing that counts.
  setenv("VORTEN_COM1", "/dev/from-env1", 1);
  setenv("VORTEN_COM2", "/dev/from-env2", 1);
  setenv("VORTEN_COM3", "", 1);  // set but empty: as if not set
  const platform::HostOptions options =
      parse({"--com1", "/dev/from-option1", "--com4", "/dev/opt4"}).host;
  struct Want {
    const char* path;
    platform::DeviceSource source;
    const char* sourceName;
  };
  // The source is checked with the path because it says where a device was named, and its name is
  // what the user would have to change: the option, the variable or the word default.
  const Want wants[] = {
      {"/dev/from-option1", platform::DeviceSource::option, "--com1"},
      {"/dev/from-env2", platform::DeviceSource::environment, "VORTEN_COM2"},
      {"/dev/ttyS2", platform::DeviceSource::builtIn, "default"},
      {"/dev/opt4", platform::DeviceSource::option, "--com4"},
  };
  // Ports are counted from 0 here and from 1 in the names: index 2 is COM3, whose default is
  // /dev/ttyS2.
  for (int com = 0; com < 4; ++com) {
    SCOPED_TRACE(com);
    const platform::ComDevice device = platform::comDevice(options, com);
    EXPECT_EQ(device.path, wants[com].path);
    EXPECT_EQ(device.source, wants[com].source);
    EXPECT_EQ(platform::sourceName(com, device.source), wants[com].sourceName);
  }
}

}  // namespace
