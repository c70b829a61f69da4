// What the program says it can do: every subcommand in vorten --help and in the manual page's
// synopsis, and the bash completion's options against the parsers' own option tables, in a plain
// bash (no bash-completion package loaded).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/command/cmdline.h"
#include "app/command/profileuse.h"
#include "app/monitor/monitorcmd.h"
#include "app/monitor/monitoroptions.h"
#include "app/options.h"

namespace {

using Words = std::set<std::string>;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The words of the help's "Subcommands:" block, the first of each line.
Words helpSubcommands() {
  const std::string help = usageText;
  const std::size_t start = help.find("Subcommands:\n");
  EXPECT_NE(start, std::string::npos);
  std::istringstream block(help.substr(start, help.find("\n\n", start) - start));
  Words words;
  std::string line;
  std::getline(block, line);  // the heading
  while (std::getline(block, line)) words.insert(line.substr(2, line.find(' ', 2) - 2));
  return words;
}

// Every subcommand main dispatches: the verbs of the subcommands' parser, the monitor and the
// profiles' list.
Words dispatchedSubcommands() {
  Words words;
  for (int v = 0;; ++v) {
    const char* name = command::verbName(static_cast<command::Verb>(v));
    if (!command::verbFromName(name) || static_cast<int>(*command::verbFromName(name)) != v) break;
    words.insert(name);
    if (name == std::string("detect")) break;  // the last verb
  }
  EXPECT_TRUE(isMonitor("monitor"));
  EXPECT_TRUE(isProfiles("profiles"));
  words.insert({"monitor", "profiles"});
  return words;
}

TEST(Help, lists_every_subcommand_and_the_manual_page_synopsis_has_each) {
  const Words listed = helpSubcommands();
  for (const std::string& word : dispatchedSubcommands())
    EXPECT_TRUE(listed.contains(word)) << word;
  const std::string page = slurp(VORTEN_SOURCE_DIR "/docs/man/vorten.1");
  const std::size_t from = page.find(".Sh SYNOPSIS");
  const std::string synopsis = page.substr(from, page.find(".Sh DESCRIPTION") - from);
  ASSERT_FALSE(synopsis.empty());
  for (const std::string& word : listed) {
    SCOPED_TRACE(word);
    EXPECT_TRUE(std::regex_search(synopsis, std::regex("\n\\.Cm ([a-z]+ \\| )*" + word + "\\b")));
  }
}

// What the completion offers for the words (the last one the word being completed), in a bash
// with an empty environment that reads no start-up file.
std::vector<std::string> complete(const std::vector<std::string>& words,
                                  const std::string& setup = "") {
  std::string array;
  for (const std::string& w : words) array += " '" + w + "'";
  char path[] = "/tmp/vorten-complete-XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  std::ofstream(path) << setup << "source " VORTEN_SOURCE_DIR "/completion/vorten.bash\n"
                      << "COMP_WORDS=(" << array << ")\nCOMP_CWORD=" << words.size() - 1
                      << "\n_vorten\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
  ::close(fd);
  const std::string command =
      std::string("env -i HOME=/nonexistent PATH=/usr/bin:/bin bash --norc --noprofile ") + path;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::vector<std::string> offered;
  char line[256];
  while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string word(line);
    if (!word.empty() && word.back() == '\n') word.pop_back();
    if (!word.empty()) offered.push_back(word);
  }
  if (pipe != nullptr) ::pclose(pipe);
  ::unlink(path);
  return offered;
}

Words asSet(const std::vector<std::string>& words) {
  return Words(words.begin(), words.end());
}

TEST(Completion, offers_every_option_the_parsers_take_and_no_other) {
  for (const std::string& verb : dispatchedSubcommands()) {
    SCOPED_TRACE(verb);
    Words expected;
    if (const std::optional<command::Verb> v = command::verbFromName(verb))
      expected = asSet(command::optionWords(*v));
    else if (verb == "monitor")
      expected = asSet(monitor::optionWords());
    else
      expected = {"--help", "-h"};  // vorten profiles
    EXPECT_EQ(asSet(complete({"vorten", verb, "-"})), expected);
  }
  EXPECT_EQ(asSet(complete({"vorten", "-"})), asSet(commandLineOptionWords()));
}

// The option words of the lines of a usage text that begin with an option: "  -d, --device DEV".
Words optionsOfUsage(const std::string& usage) {
  Words words;
  std::istringstream lines(usage);
  const std::regex option("^ +(-[A-Za-z0-9])?(, )? *(--[a-z0-9-]+)");
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (!std::regex_search(line, m, option)) continue;
    if (m[1].matched) words.insert(m[1]);
    words.insert(m[3]);
  }
  return words;
}

// The gateway is its own verb with its own parser: its completion holds to its usage text, once
// this build has it.
TEST(Completion, offers_the_gateway_the_options_its_usage_gives) {
  std::FILE* pipe = ::popen(VORTEN_PATH " gateway --help 2>/dev/null", "r");
  ASSERT_NE(pipe, nullptr);
  std::string usage;
  char chunk[512];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) usage.append(chunk, n);
  if (::pclose(pipe) != 0) GTEST_SKIP() << "this build has no gateway subcommand";
  EXPECT_EQ(asSet(complete({"vorten", "gateway", "-"})), optionsOfUsage(usage));
}

TEST(Completion, offers_the_subcommands_the_help_lists) {
  EXPECT_EQ(asSet(complete({"vorten", ""})), helpSubcommands());
  EXPECT_EQ(complete({"vorten", "read", ""}).size(), 8u);  // the tables
  EXPECT_EQ(complete({"vorten", "read", "hr", "-u", "3", ""}), std::vector<std::string>{});
}

TEST(Completion, completes_values_after_a_split_equals_sign_and_profile_names) {
  // A plain bash splits "--format=" into "--format" "=" "".
  EXPECT_EQ(complete({"vorten", "read", "--format", "=", "7"}),
            (std::vector<std::string>{"7N2", "7E1", "7O1"}));
  EXPECT_EQ(complete({"vorten", "poll", "--order=C"}), std::vector<std::string>{"CDAB"});
  const std::string setup =
      "d=$(mktemp -d); mkdir $d/vorten; trap 'rm -r $d' EXIT\n"
      "printf '# x\\n[bench]\\nunit = 1\\n [ lab.2 ] # y\\n' > $d/vorten/profiles\n"
      "XDG_CONFIG_HOME=$d\n";
  EXPECT_EQ(complete({"vorten", "read", "--profile", ""}, setup),
            (std::vector<std::string>{"bench", "lab.2"}));
}

}  // namespace
