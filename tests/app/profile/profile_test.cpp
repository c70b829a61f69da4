/*
 * Checks the book of named profiles, first as text and then as a file. Reading splits it into
 * sections with their keys, values and line numbers, or reports the line at fault. Saving works on
 * the text itself, so comments, spacing and other sections survive, and the result must read back.
 * The file tests use a directory of their own and check that a write replaces the file whole or
 * leaves it untouched.
 */
#include "app/profile/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace profile {
namespace {

// Each oddity here is one the reader must accept: a comment after a value, no spaces around '=',
// an indented head with blanks inside its brackets, and a CRLF line end.
constexpr const char* goodBook =
    "# the bench\n"
    "[bench]\n"
    "device = /dev/ttyUSB0   # the grey adapter\n"
    "baud=19200\n"
    "\n"
    "  [ meter.2 ]\n"
    "format = 7E1\r\n"
    "rs485 = yes\n";

TEST(ProfileBook, reads_sections_keys_values_and_their_lines) {
  const ReadResult read = readBook(goodBook);
  ASSERT_FALSE(read.fault) << read.fault->what;
  ASSERT_EQ(read.book.sections.size(), 2u);
  const Section* bench = read.book.find("bench");
  ASSERT_NE(bench, nullptr);
  EXPECT_EQ(bench->line, 2);
  ASSERT_EQ(bench->entries.size(), 2u);
  EXPECT_EQ(bench->entries[0].value, "/dev/ttyUSB0");
  EXPECT_EQ(bench->entries[1].key, "baud");
  EXPECT_EQ(bench->entries[1].line, 4);
  const Section* meter = read.book.find("meter.2");
  ASSERT_NE(meter, nullptr);
  // The carriage return of the CRLF is not part of the value.
  EXPECT_EQ(meter->entries[0].value, "7E1");
  EXPECT_EQ(meter->entries[1].key, "rs485");
  EXPECT_EQ(read.book.find("Bench"), nullptr);
}

using namespace std::literals;

struct Malformed {
  std::string_view text;
  int line;
  const char* what;
};

// One case for each kind of line that can be wrong.
constexpr Malformed malformedCases[] = {
    {"baud = 9600\n"sv, 1, "'baud' stands before any [NAME]"},
    {"[a]\n[b\n", 2, "a section head without its ']'"},
    {"[]\n", 1, "a profile name is 1 to 64"},
    {"[a b]\n", 1, "a profile name is 1 to 64"},
    {"[a]\n\n[a]\n", 3, "[a] is named twice (first on line 1)"},
    {"[a]\nbaud 9600\n", 2, "neither [NAME] nor KEY = VALUE"},
    {"[a]\n= 9600\n", 2, "no key before '='"},
    {"[a]\nspeed = 9600\n", 2, "unknown key 'speed': device, baud, format, unit, timeout, rs485"},
    {"[a]\nunit = 1\nunit = 2\n", 3, "'unit' is set twice in [a] (first on line 2)"},
    {"[a]\ndevice =   # none\n", 2, "'device' has no value"},
    {"[a]\nrs485 = maybe\n", 2, "bad value 'maybe' for 'rs485': yes or no"},
    {"[a]\nunit = 1\0\n"sv, 0, "not a text file"},
};

TEST(ProfileBook, names_the_line_and_the_fault_of_each_kind_of_bad_line) {
  for (const Malformed& c : malformedCases) {
    SCOPED_TRACE(c.text);
    const ReadResult read = readBook(c.text);
    ASSERT_TRUE(read.fault);
    EXPECT_EQ(read.fault->line, c.line);
    EXPECT_TRUE(read.fault->what.starts_with(c.what)) << read.fault->what;
  }
}

TEST(ProfileBook, a_save_sets_keys_in_place_and_keeps_every_other_line) {
  const Setting settings[] = {{"baud", "38400"}, {"format", "8N1"}, {"unit", "5"}};
  // The baud line is rewritten where it stands, with spaces around its '='. Keys the section lacks
  // go after its last entry and before the blank line, so they don't drift into [meter.2], whose
  // own format stays 7E1 with its CRLF.
  const std::string edited = withSettings(goodBook, "bench", settings);
  EXPECT_EQ(edited,
            "# the bench\n"
            "[bench]\n"
            "device = /dev/ttyUSB0   # the grey adapter\n"
            "baud = 38400\n"
            "format = 8N1\n"
            "unit = 5\n"
            "\n"
            "  [ meter.2 ]\n"
            "format = 7E1\r\n"
            "rs485 = yes\n");
  // A key's own comment stays with it.
  const Setting device[] = {{"device", "/dev/ttyACM0"}};
  EXPECT_NE(
      withSettings(goodBook, "bench", device).find("device = /dev/ttyACM0  # the grey adapter\n"),
      std::string::npos);
}

// The blank line separates the new section from text before it, so an empty book gets none. A last
// line without its line end is completed first; otherwise the new text would join the comment.
TEST(ProfileBook, a_new_profile_goes_at_the_end_after_a_blank_line) {
  const Setting settings[] = {{"baud", "9600"}, {"unit", "3"}};
  EXPECT_EQ(withSettings("", "new", settings), "[new]\nbaud = 9600\nunit = 3\n");
  EXPECT_EQ(withSettings("# only a comment", "new", settings),
            "# only a comment\n\n[new]\nbaud = 9600\nunit = 3\n");
  const std::string edited = withSettings(goodBook, "new", settings);
  EXPECT_TRUE(edited.starts_with(goodBook));
  EXPECT_EQ(edited.substr(std::string_view(goodBook).size()), "\n[new]\nbaud = 9600\nunit = 3\n");
  const ReadResult again = readBook(edited);
  ASSERT_FALSE(again.fault);
  EXPECT_EQ(again.book.sections.size(), 3u);
}

// The configuration home counts only if it is an absolute path; a relative or null one gives way
// to .config under the home directory. With neither usable, the path is empty.
TEST(ProfileBook, the_file_is_found_under_the_configuration_home) {
  EXPECT_EQ(bookPath("/x/cfg", "/home/u"), "/x/cfg/vorten/profiles");
  EXPECT_EQ(bookPath("relative", "/home/u"), "/home/u/.config/vorten/profiles");
  EXPECT_EQ(bookPath(nullptr, "/home/u"), "/home/u/.config/vorten/profiles");
  EXPECT_EQ(bookPath("", ""), "");
}

class ProfileFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, since mkdtemp writes the chosen name over the X's.
    char pattern[] = "/tmp/vorten-profile-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Gives the directory its write permission back first: one test leaves it at 0555, where a user
  // other than root could not delete what is in it.
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    std::filesystem::remove_all(dir_);
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Counts what is in the directory, so that a temporary file left behind by a write shows up.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_),
                                                  std::filesystem::directory_iterator()));
  }
  std::string dir_;
};

TEST_F(ProfileFile, is_replaced_whole_keeping_its_mode_and_making_its_directory) {
  const std::string path = dir_ + "/vorten/profiles";
  EXPECT_FALSE(readFile(path).exists);
  ASSERT_EQ(writeFileAtomically(path, "[a]\n"), "");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that stat returns along with the permissions. A new file
  // gets 0600; after the chmod, the rewrite must keep 0640, although the file is replaced and not
  // edited.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::chmod(path.c_str(), 0640);
  ASSERT_EQ(writeFileAtomically(path, "[b]\n"), "");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const FileText read = readFile(path);
  EXPECT_TRUE(read.exists);
  EXPECT_EQ(read.text, "[b]\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ + "/vorten"),
                          std::filesystem::directory_iterator()),
            1);  // no temporary file left
}

TEST_F(ProfileFile, a_symbolic_link_in_its_place_is_not_written_through) {
  const std::string target = dir_ + "/elsewhere";
  std::ofstream(target) << "keep\n";
  const std::string path = dir_ + "/profiles";
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  // Replacing the link would cut it off from its target, and writing through it would change a
  // file elsewhere; the write is refused and the target keeps its text.
  EXPECT_NE(writeFileAtomically(path, "[a]\n").find("a symbolic link"), std::string::npos);
  EXPECT_EQ(slurp(target), "keep\n");
  EXPECT_EQ(readFile(path).text, "keep\n");  // read through it, as any editor would
}

// Written as a user who may not write the directory (root is put to nobody in a child, since
// root writes anywhere): refused, and the file as it was.
TEST_F(ProfileFile, a_read_only_directory_is_refused_and_nothing_changes) {
  const std::string path = dir_ + "/profiles";
  std::ofstream(path) << "# mine\n[a]\nunit = 1\n";
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  // A child is needed because a process that has given up root cannot take it back, and the later
  // tests share this one.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, since after setuid the process has no right to change it. Status 3
    // marks a failure to drop root, apart from 1 for a wrong message. The child leaves by _exit so
    // that it doesn't run the parent's exit handlers or flush its copied buffers.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const std::string fault = writeFileAtomically(path, "[b]\n");
    ::_exit(fault.find("cannot write a new file in " + dir_ + ": Permission denied") == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(path), "# mine\n[a]\nunit = 1\n");
  // Still the one file, so the refused write left no temporary beside it.
  EXPECT_EQ(entries(), 1u);
}

}  // namespace
}  // namespace profile
