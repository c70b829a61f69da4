// The vorten program run as a user runs it: its output streams and exit status for --help,
// --version, bad command lines, --list and --log, and the menus unchanged by the options.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/options.h"
#include "tests/support/pty.h"

namespace {

struct Outcome {
  // Stays -1 when the pipes could not be made; otherwise the exit code, or 128 plus the signal
  // number, so an abort (6) reads as 134.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs vorten with `args` in directory `dir`, `input` on its standard input, `env` added to the
// environment (an empty value removes the variable).
Outcome runVorten(const std::vector<std::string>& args, const std::string& dir,
                  const std::vector<std::pair<std::string, std::string>>& env = {},
                  const std::string& input = "") {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    // An ignored signal stays ignored across execv, and this process ignores SIGPIPE from the
    // first run with input on.
    signal(SIGPIPE, SIG_DFL);  // the program's own, not the test's
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // The child's own copy of in[1] has to go, or the program would never see its input end.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (chdir(dir.c_str()) != 0) _exit(126);
    // Set after the fork, so the test process and later runs keep their environment.
    for (const auto& [name, value] : env) {
      if (value.empty())
        unsetenv(name.c_str());
      else
        setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<char*> argv{const_cast<char*>(VORTEN_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VORTEN_PATH, argv.data());
    // Reached only when execv failed; _exit leaves the test's exit actions and copied output
    // buffers alone.
    _exit(127);
  }
  close(in[0]);
  // While this process held a write end, reading out or err would never reach the end and the loop
  // below would sit until its timeout.
  close(out[1]);
  close(err[1]);
  if (!input.empty()) {
    signal(SIGPIPE, SIG_IGN);  // a program that ends at once may not take its input
    // Input goes out in one write before any output is read, so it has to fit in the pipe; the
    // tests send a single byte.
    [[maybe_unused]] const ssize_t n = write(in[1], input.data(), input.size());
  }
  close(in[1]);
  Outcome run;
  // Both streams are watched together: draining one to its end first could block a program that
  // has filled the other.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  // The ten seconds limit each silence, not the whole run.
  while (open > 0 && poll(fds, 2, 10000) > 0) {
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets revents, without having been asked for, and the read then returns 0
      // once the pipe is empty.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips a negative descriptor and clears its revents, so a finished stream is not
        // read again.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

class VortenRun : public ::testing::Test {
 protected:
  // The program runs in this directory, so what it writes to its working directory goes away with
  // the test.
  void SetUp() override {
    char dirTemplate[] = "/tmp/vorten-cli-test-XXXXXX";
    dir_ = mkdtemp(dirTemplate);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(VortenRun, help_and_version_print_on_stdout_with_status_0) {
  const Outcome help = runVorten({"--help"}, dir_);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, usageText);
  EXPECT_EQ(help.err, "");
  const Outcome version = runVorten({"-V"}, dir_);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, versionText());
  EXPECT_EQ(version.err, "");
}

TEST_F(VortenRun, a_bad_command_line_gives_one_line_and_where_to_look_on_stderr_with_status_2) {
  const struct {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"--bogus"}, "vorten: unknown or ambiguous option '--bogus'\n"},
      {{"--format", "7X1"}, "vorten: bad value '7X1' for '--format': 7N2, 7E1 or 7O1\n"},
      {{"--com1"}, "vorten: option '--com1' needs a value\n"},
      {{"menu"}, "vorten: unexpected argument 'menu'\n"},
      {{"--com1", "tcp://host:0"},
       "vorten: bad value 'tcp://host:0' for '--com1': the port must be a number from 1 to "
       "65535\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Outcome run = runVorten(c.args, dir_);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string(c.line) + "Try 'vorten --help'.\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/VORTEN.CFG"));
}

TEST_F(VortenRun, list_shows_each_port_where_it_was_named_and_whether_it_can_be_opened) {
  testpty::Pty pty;
  ASSERT_TRUE(pty.ok());
  const std::string file = dir_ + "/plain";
  std::ofstream(file) << "x";
  // Each port shows one source: the option beats the variable for COM1, the variable alone names
  // COM2, an option alone COM3, and COM4 falls back to its default because an empty value removes
  // its variable.
  const Outcome run = runVorten({"--list", "--com1", pty.slave(), "--com3", file}, dir_,
                                {{"VORTEN_COM1", "/dev/null"},
                                 {"VORTEN_COM2", dir_ + "/missing"},
                                 {"VORTEN_COM3", ""},
                                 {"VORTEN_COM4", ""}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  std::istringstream lines(run.out);
  std::string line;
  const std::string expected[] = {
      "COM1  " + pty.slave() + "  (--com1): can be opened",
      "COM2  " + dir_ + "/missing  (VORTEN_COM2): No such file or directory",
      "COM3  " + file + "  (--com3): not a serial device",
  };
  for (const std::string& want : expected) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, want);
  }
  ASSERT_TRUE(std::getline(lines, line));
  // Whether ttyS3 opens depends on the machine, so only the text up to the colon is compared;
  // rfind with position 0 matches at the start or not at all.
  EXPECT_EQ(line.rfind("COM4  /dev/ttyS3  (default): ", 0), 0u) << line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_TRUE(line == "No serial devices in /dev/serial/by-id." ||
              line == "Serial devices in /dev/serial/by-id:")
      << line;
}

// A pty in wire mode is tried as the wire line opens it, not as a serial device path.
TEST_F(VortenRun, list_says_whether_a_wire_pty_can_be_opened) {
  testpty::Pty pty;
  ASSERT_TRUE(pty.ok());
  const Outcome run = runVorten({"--list", "--com1", "wire:" + pty.slave()}, dir_);
  EXPECT_EQ(run.status, 0);
  // Only the first line is compared, since the other ports depend on machine and environment.
  EXPECT_EQ(run.out.substr(0, run.out.find('\n')),
            "COM1  wire:" + pty.slave() + "  (--com1): can be opened");
}

TEST_F(VortenRun, options_leave_the_menus_byte_for_byte_as_without_them) {
  const Outcome plain = runVorten({}, dir_, {}, "6");
  const Outcome withOptions = runVorten(
      {"--format", "7E1", "--log", dir_ + "/bus.log", "--echo", "--rs485", "--com2", "/dev/null"},
      dir_, {}, "6");
  EXPECT_EQ(plain.status, 0);
  // Without this the comparison of the two outputs would also pass for two empty screens.
  EXPECT_NE(plain.out.find("Revision 2.02 9/16/95"), std::string::npos) << plain.out;
  EXPECT_EQ(withOptions.status, 0);
  EXPECT_EQ(withOptions.out, plain.out);
  EXPECT_EQ(withOptions.err, plain.err);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/bus.log"));
}

// Each run's log begins with the program and how its ports are wired.
TEST_F(VortenRun, the_log_of_a_run_begins_with_the_program_and_its_ports) {
  const std::string path = dir_ + "/bus.log";
  const Outcome run = runVorten({"--log", path, "--com3", "/dev/null", "--format", "7E1"}, dir_,
                                {{"VORTEN_COM1", "/dev/from-env"}, {"VORTEN_COM2", ""}}, "6");
  EXPECT_EQ(run.status, 0);
  std::ifstream in(path);
  std::string first;
  ASSERT_TRUE(std::getline(in, first));
  // The marker is 18 characters long (2 spaces, a dash, 5 spaces, start, 5 spaces), so the header
  // begins right after it and whatever precedes it in the line is not compared.
  const std::string header = first.substr(first.find("  -     start     ") + 18);
  EXPECT_EQ(header, "VORTEN revision 2.02 9/16/95 build " VORTEN_EXPECTED_BUILD
                    "; COM1 /dev/from-env (VORTEN_COM1); COM2 /dev/ttyS1 (default); COM3 "
                    "/dev/null (--com3); COM4 /dev/ttyS3 (default); format 7E1");
}

TEST_F(VortenRun, a_log_that_cannot_be_opened_ends_the_program_with_status_1) {
  const std::string path = dir_ + "/no/such/dir/bus.log";
  const Outcome run = runVorten({"--log", path}, dir_, {}, "6");
  // Status 1 sets this apart from the 2 of a bad command line, and the empty output shows that no
  // menu came up first, though its input was waiting.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "vorten: cannot open the log " + path + ": No such file or directory\n");
}

}  // namespace
