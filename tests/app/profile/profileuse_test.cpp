/*
 * Runs command lines through parseInvocation and applyProfile against a profiles file written for
 * the test, and checks which settings come out. The fixture's write puts the file under a fresh
 * XDG_CONFIG_HOME, parse yields the options or a fault, and applied unwraps the options of one
 * verb. The monitor's settings parser is held to the same text. The last tests go the other way
 * and save detected settings into the file. Environment and directory are shared state, so the
 * fixture resets them around each test.
 */
#include "app/command/profileuse.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/monitor/monitoroptions.h"
#include "tests/app/command/commandtest.h"

namespace command {
namespace {

using fixtures::wordsOf;

// [slow] has to stay the last section: the save test expects the keys added to it at the end of
// the file.
constexpr const char* book =
    "# bench devices\n"
    "[bench]\n"
    "device = /dev/ttyUSB7\n"
    "baud = 19200\n"
    "format = 7e1   # as the label says\n"
    "unit = 17\n"
    "timeout = 500\n"
    "order = CDAB\n"
    "rs485 = yes\n"
    "\n"
    "[slow]\n"
    "baud = 1200\n";

// A configuration home of its own, with a profiles file when given one.
class Profiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name over the X's, so this must be an array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/vorten-profiles-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    ::setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    ::unsetenv("VORTEN_PROFILE");
    ::unsetenv("VORTEN_COM1");
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("VORTEN_PROFILE");
    std::filesystem::remove_all(home_);
  }
  std::string path() const { return home_ + "/vorten/profiles"; }
  void write(const std::string& text) {
    std::filesystem::create_directories(home_ + "/vorten");
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // parse reads it.
    std::ofstream(path()) << text;
  }
  std::string contents() const {
    std::ifstream in(path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The command line parsed and the profile applied; `error` gets the profile's fault.
  Parsed parse(const std::string& line, std::string& error) {
    const std::vector<std::string> words = wordsOf(line);
    Parsed parsed = parseInvocation(words);
    EXPECT_EQ(parsed.error, "") << line;
    error = applyProfile(words, parsed);
    return parsed;
  }
  // The options of a command line that must stand with its profile, as its verb has them.
  template <typename Options = ReadOptions>
  Options applied(const std::string& line) {
    std::string error;
    Parsed parsed = parse(line, error);
    EXPECT_EQ(error, "") << line;
    // applyProfile changes parsed in place, so its error is looked at again after the profile.
    EXPECT_EQ(parsed.error, "") << line;
    EXPECT_TRUE(std::holds_alternative<Options>(parsed.invocation)) << line;
    const Options* options = std::get_if<Options>(&parsed.invocation);
    // With another verb's options get_if gives null; defaults let the test go on to report instead
    // of reading through it.
    return options != nullptr ? *options : Options{};
  }
  std::string home_;
};

TEST_F(Profiles, a_profile_sets_the_line_and_the_options_it_names) {
  write(book);
  const ReadOptions inv = applied("read hr 1 --profile bench");
  EXPECT_EQ(inv.line.device, "/dev/ttyUSB7");
  EXPECT_EQ(inv.line.baud, 19200);
  EXPECT_EQ(inv.line.format, LineFormat::f7e1);
  EXPECT_EQ(inv.unit, 17);
  EXPECT_EQ(inv.timeoutMs, 500);
  EXPECT_EQ(inv.order, WordOrder::cdab);
  EXPECT_TRUE(inv.line.rs485);
  EXPECT_FALSE(inv.line.echo);
}

TEST_F(Profiles, the_command_line_wins_over_the_profile_and_the_profile_over_the_defaults) {
  write(book);
  // The speed asked for here equals the default, so 9600 coming out instead of the profile's 19200
  // shows that a given option counts even when its value changes nothing.
  const ReadOptions inv = applied("read -b 9600 hr 1 --profile=bench -u 3 --order ABCD");
  EXPECT_EQ(inv.line.baud, 9600);
  EXPECT_EQ(inv.unit, 3);
  EXPECT_EQ(inv.order, WordOrder::abcd);
  EXPECT_EQ(inv.line.format, LineFormat::f7e1);
  EXPECT_EQ(inv.line.device, "/dev/ttyUSB7");
  const ReadOptions defaults = applied("read hr 1");
  EXPECT_EQ(defaults.line.baud, 9600);
  EXPECT_EQ(defaults.line.format, LineFormat::f7n2);
}

TEST_F(Profiles, the_environment_names_one_and_the_option_wins_over_it) {
  write(book);
  ::setenv("VORTEN_PROFILE", "slow", 1);
  EXPECT_EQ(applied("read hr 1").line.baud, 1200);
  EXPECT_EQ(applied("read hr 1 --profile bench").line.baud, 19200);
}

TEST_F(Profiles, keys_a_subcommand_has_no_option_for_are_passed_over) {
  write(book);
  // The word order is for registers: a profile's does not stop a read of coils.
  EXPECT_EQ(applied("read co 1 --profile bench").unit, 17);
  // detect tries every speed and format itself; the unit makes it probe that unit alone.
  const auto detect = applied<DetectOptions>("detect --profile bench");
  EXPECT_TRUE(detect.unitGiven);
  EXPECT_EQ(detect.unit, 17);
}

TEST_F(Profiles, the_monitor_takes_the_line_of_one_too) {
  write(book);
  const monitor::ParsedSettings parsed =
      monitor::parseSettings({"monitor", "--profile", "bench", "-b", "38400"});
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.settings.line.device, "/dev/ttyUSB7");
  EXPECT_EQ(parsed.settings.line.format, LineFormat::f7e1);
  EXPECT_EQ(parsed.settings.line.baud, 38400);
  EXPECT_EQ(parsed.settings.replyTimeoutMs, 500);
  EXPECT_EQ(monitor::parseSettings({"monitor", "--profile", "lab"}).error,
            path() + ": no profile [lab] (profiles: bench, slow)");
}

struct Refused {
  const char* file;  // nullptr: no file
  const char* line;
  const char* error;  // after the file's path
};

TEST_F(Profiles, a_missing_or_malformed_file_is_one_line_naming_the_file_and_the_line) {
  const Refused cases[] = {
      {nullptr, "read hr 1 --profile bench", ": no such file, so no profile bench"},
      {book, "read hr 1 --profile lab", ": no profile [lab] (profiles: bench, slow)"},
      {"[a]\nbaud = 19200\n[b]\nformat = 9Z9\n", "read hr 1 --profile a",
       ":4: bad value '9Z9' for '--format': 7E1, 7O1, 7N2, 8N1, 8E1, 8O1 or 8N2"},
      {"[a]\nunit = 300\n", "scan --profile a",
       ":2: bad value '300' for '--unit': 0 (broadcast, writes only) to 247"},
      {"[a]\ntimeout = soon\n", "read hr 1 --profile a", ":2: bad value 'soon' for '--timeout'"},
      {"[a]\nbaud = 9600\nbogus\n", "read hr 1 --profile a", ":3: neither [NAME] nor KEY = VALUE"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.line);
    // Without this a row with no file, wherever it stood in the table, could find the file of an
    // earlier one.
    std::filesystem::remove_all(home_ + "/vorten");
    if (c.file != nullptr) write(c.file);
    std::string error;
    parse(c.line, error);
    EXPECT_TRUE(error.starts_with(path() + c.error)) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

// The variable names a profile and no file exists, yet asking for help raises no fault.
TEST_F(Profiles, help_needs_no_profile) {
  ::setenv("VORTEN_PROFILE", "absent", 1);
  std::string error;
  EXPECT_TRUE(commonOf(parse("read --help", error).invocation).help);
  EXPECT_EQ(error, "");
}

TEST_F(Profiles, detect_saves_what_it_found_keeping_comments_and_other_sections) {
  write(book);
  auto inv = applied<DetectOptions>("detect -d /dev/ttyUSB2 --save slow");
  ASSERT_EQ(checkSaveTarget(inv), "");
  ASSERT_EQ(saveDetected(inv, 38400, LineFormat::f8n1, 5), "");
  // The old speed is replaced where it stands and the three keys [slow] lacked follow it.
  // Searching for "baud = 1200" passes over [bench], whose 19200 does not match, and 11 is the
  // length of that text.
  EXPECT_EQ(contents(),
            std::string(book).replace(std::string(book).find("baud = 1200"), 11, "baud = 38400") +
                "device = /dev/ttyUSB2\nformat = 8N1\nunit = 5\n");
  inv = applied<DetectOptions>("detect -d /dev/ttyUSB2 --save new.one");
  ASSERT_EQ(saveDetected(inv, 9600, LineFormat::f7e1, 1), "");
  // A name not in the file gets a section of its own at the end, after a blank line, with all four
  // keys.
  EXPECT_TRUE(
      contents().ends_with("unit = 5\n\n[new.one]\ndevice = /dev/ttyUSB2\nbaud = 9600\n"
                           "format = 7E1\nunit = 1\n"));
  EXPECT_EQ(applied("read hr 1 --profile new.one").line.format, LineFormat::f7e1);
}

TEST_F(Profiles, a_save_into_a_malformed_file_or_under_a_bad_name_is_refused_before_detecting) {
  write("[a]\nunit = 1\nunit = 2\n");
  auto inv = applied<DetectOptions>("detect --save a");
  EXPECT_EQ(checkSaveTarget(inv), path() + ":3: 'unit' is set twice in [a] (first on line 2)");
  // A save that goes ahead after the failed check is refused too, and the file keeps its text.
  EXPECT_NE(saveDetected(inv, 9600, LineFormat::f7e1, 1), "");
  EXPECT_EQ(contents(), "[a]\nunit = 1\nunit = 2\n");
  inv = applied<DetectOptions>("detect --save a/b");
  // The file is still malformed at this point, so this answer shows that the name is judged before
  // the file.
  EXPECT_TRUE(checkSaveTarget(inv).starts_with("bad value 'a/b' for '--save'"));
}

}  // namespace
}  // namespace command
