// The console and DOS services for real: console_driver runs under a pseudo-terminal (keys typed
// on the master side, the screen read back from it) or with pipes; the file, delay and clock
// services run in this process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/board/board.h"
#include "platform/host/process/exitpath.h"
#include "platform/platform.h"
#include "platform/testing/fakeclock.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

const char* const driverPath = CONSOLE_DRIVER;
const std::string terminatedText = "Program terminated by user...\n";
const std::string terminatedOnScreen = "Program terminated by user...\r\n";

// The child starts as from a login shell: break signals at their defaults, nothing blocked, no
// core files. A sanitizer must leave the fatal signals to the program's own handler.
void prepareChild() {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGTTOU, SIGTTIN, SIGPIPE}) {
    ::signal(signal, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  const char* const standBack =
      "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0:handle_sigill=0";
  setenv("ASAN_OPTIONS", standBack, 1);
  setenv("TSAN_OPTIONS", standBack, 1);
}

[[noreturn]] void execDriver(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(driverPath)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(driverPath, argv.data());
  _exit(127);
}

// The wait status, or -1 when the process did not end in time (it is killed then).
int waitForExit(pid_t pid, milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(2000);
  }
  return status;
}

bool exitedWith(int status, int code) {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

void expectSameSettings(const termios& after, const termios& before) {
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(0, std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc));
  EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

// console_driver on a pseudo-terminal of its own. This side keeps the slave open too, to read the
// terminal's settings and to read the screen to the end after the driver has gone.
class PtySession {
 public:
  PtySession() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty";
    // Settings a fresh pty would not have, so a restore to anything but the saved copy shows.
    termios settings{};
    tcgetattr(slave_, &settings);
    settings.c_iflag |= IXANY;
    settings.c_lflag &= ~ECHOCTL;
    tcsetattr(slave_, TCSANOW, &settings);
    tcgetattr(slave_, &before_);
  }
  ~PtySession() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(master_);
    close(slave_);
  }
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // background: the driver runs in a process group of its own that is not the terminal's
  // foreground group. The session leader in between reports a stopped driver as status 99.
  void start(const std::vector<std::string>& args, bool background = false) {
    pid_ = fork();
    if (pid_ != 0) return;
    prepareChild();
    for (const int signal : ignored_) ::signal(signal, SIG_IGN);
    close(master_);
    login_tty(slave_);
    if (!background) execDriver(args);
    const pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);
      execDriver(args);
    }
    setpgid(job, job);
    int status = 0;
    waitpid(job, &status, WUNTRACED);
    if (WIFSTOPPED(status)) {
      kill(job, SIGKILL);
      _exit(99);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status));
  }

  // The driver starts with `signal` ignored, as a parent may leave it.
  void ignore(int signal) { ignored_.push_back(signal); }

  void type(const std::string& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Reads the screen until it holds `text`.
  bool readUntil(const std::string& text, milliseconds timeout = 3000ms) {
    const auto deadline = steady_clock::now() + timeout;
    while (screen_.find(text) == std::string::npos) {
      if (steady_clock::now() > deadline) return false;
      readFor(20ms);
    }
    return true;
  }

  // Waits for the driver to end and reads what it left on the screen; the wait status.
  int finish(milliseconds timeout = 3000ms) {
    const int status = waitForExit(pid_, timeout);
    ended_ = true;
    while (readFor(20ms)) {
    }
    return status;
  }

  termios settings() const {
    termios now{};
    tcgetattr(slave_, &now);
    return now;
  }
  const termios& before() const { return before_; }
  int slave() const { return slave_; }
  const std::string& screen() const { return screen_; }
  pid_t pid() const { return pid_; }

 private:
  bool readFor(milliseconds wait) {
    pollfd fd{master_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[4096];
    const ssize_t count = read(master_, buf, sizeof buf);
    if (count <= 0) return false;
    screen_.append(buf, static_cast<std::size_t>(count));
    return true;
  }

  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  termios before_{};
  std::string screen_;
  std::vector<int> ignored_;
};

struct Finished {
  std::string output;
  int status;
};

// console_driver with `input` on a pipe as fd 0 and a pipe as stdout.
Finished runPiped(const std::vector<std::string>& args, const std::string& input) {
  int in[2];
  int out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {"pipe failed", -1};
  const pid_t pid = fork();
  if (pid == 0) {
    prepareChild();
    dup2(in[0], 0);
    dup2(out[1], 1);
    for (const int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    execDriver(args);
  }
  close(in[0]);
  close(out[1]);
  signal(SIGPIPE, SIG_IGN);  // the driver may end before it has read all, even before the write
  if (write(in[1], input.data(), input.size()) < 0 && errno != EPIPE) {
    ADD_FAILURE() << "write to the driver: " << std::strerror(errno);
  }
  close(in[1]);
  Finished finished{"", -1};
  char buf[4096];
  pollfd fd{out[0], POLLIN, 0};
  while (poll(&fd, 1, 5000) > 0) {
    const ssize_t count = read(out[0], buf, sizeof buf);
    if (count <= 0) break;
    finished.output.append(buf, static_cast<std::size_t>(count));
  }
  close(out[0]);
  finished.status = waitForExit(pid, 5000ms);
  return finished;
}

// ---- Keys on a terminal ----

struct KeyCase {
  const char* what;
  std::vector<std::string> chunks;  // written 10 ms apart
  const char* codes;                // what the driver read, before the closing 'q'
};

const KeyCase keyCases[] = {
    {"Up", {"\x1b[A"}, "[0][72]"},
    {"Down", {"\x1b[B"}, "[0][80]"},
    {"Right", {"\x1b[C"}, "[0][77]"},
    {"Left", {"\x1b[D"}, "[0][75]"},
    {"Up in application mode", {"\x1bOA"}, "[0][72]"},
    {"Home ESC [ H", {"\x1b[H"}, "[0][71]"},
    {"Home ESC [ 1 ~", {"\x1b[1~"}, "[0][71]"},
    {"Home ESC [ 7 ~", {"\x1b[7~"}, "[0][71]"},
    {"Home ESC O H", {"\x1bOH"}, "[0][71]"},
    {"End ESC [ F", {"\x1b[F"}, "[0][79]"},
    {"End ESC [ 4 ~", {"\x1b[4~"}, "[0][79]"},
    {"End ESC [ 8 ~", {"\x1b[8~"}, "[0][79]"},
    {"End ESC O F", {"\x1bOF"}, "[0][79]"},
    {"PgUp", {"\x1b[5~"}, "[0][73]"},
    {"PgDn", {"\x1b[6~"}, "[0][81]"},
    {"Ins", {"\x1b[2~"}, "[0][82]"},
    {"Del", {"\x1b[3~"}, "[0][83]"},
    {"F1 ESC O P", {"\x1bOP"}, "[0][59]"},
    {"F4 ESC O S", {"\x1bOS"}, "[0][62]"},
    {"F1 ESC [ 11 ~", {"\x1b[11~"}, "[0][59]"},
    {"F5 ESC [ 15 ~", {"\x1b[15~"}, "[0][63]"},
    {"F6 ESC [ 17 ~", {"\x1b[17~"}, "[0][64]"},
    {"F10 ESC [ 21 ~", {"\x1b[21~"}, "[0][68]"},
    {"F1 of the Linux console", {"\x1b[[A"}, "[0][59]"},
    {"F5 of the Linux console", {"\x1b[[E"}, "[0][63]"},
    {"Ctrl-Up", {"\x1b[1;5A"}, "[0][72]"},
    {"Shift-F1", {"\x1b[1;2P"}, "[0][59]"},
    {"Ctrl-Del", {"\x1b[3;5~"}, "[0][83]"},
    {"a sequence split across writes", {"\x1b[", "1", "5~"}, "[0][63]"},
    {"a sequence split right after Esc", {"\x1b", "[B"}, "[0][80]"},
    {"two keys in one write", {"\x1b[A\x1b[B"}, "[0][72][0][80]"},
    {"a letter right after a sequence", {"\x1b[Ax"}, "[0][72][120]"},
    {"Enter", {"\r"}, "[13]"},
    {"Backspace as DEL", {"\x7f"}, "[8]"},
    {"Backspace as BS", {"\b"}, "[8]"},
    {"a lone Esc", {"\x1b"}, "[27]"},
    {"Esc and a letter together (Alt)", {"\x1bx"}, "[27][120]"},
    {"an unknown ~ sequence is no key", {"\x1b[99~"}, ""},
    {"an unknown final byte is no key", {"\x1b[Z"}, ""},
    {"an unknown application key is no key", {"\x1bOz"}, ""},
    {"letters and digits as they are", {"aZ5"}, "[97][90][53]"},
    {"Ctrl-@ (NUL) is 0 and 3, as on DOS", {std::string("\0", 1)}, "[0][3]"},
    {"a control key and a byte from 128 as they are", {"\x01\xe9"}, "[1][233]"},
};

TEST(ConsoleKeys, keys_read_as_the_dos_console_gave_them) {
  for (const KeyCase& c : keyCases) {
    SCOPED_TRACE(c.what);
    PtySession session;
    session.start({"none", "keys"});
    ASSERT_TRUE(session.readUntil("ready\r\n"));
    for (const std::string& chunk : c.chunks) {
      session.type(chunk);
      usleep(10000);
    }
    const std::string head = "kbhit=0\r\nready\r\n" + std::string(c.codes);
    // Each key arrives by itself, a lone Esc included: nothing waits for the next key.
    EXPECT_TRUE(session.readUntil(head)) << session.screen();
    session.type("q");
    EXPECT_TRUE(exitedWith(session.finish(), 0));
    EXPECT_EQ(session.screen(), head + "[113]\r\ndestroyed\r\n");
  }
}

struct EchoCase {
  const char* what;
  const char* typed;
  const char* screen;  // echo and code
};

const EchoCase echoCases[] = {
    {"a letter is shown", "a", "a[97]"},
    {"Enter shows a carriage return", "\r", "\r[13]"},
    {"Backspace steps back", "\x7f", "\b[8]"},
    {"Tab as it is", "\t", "\t[9]"},
    {"Esc in caret form", "\x1b", "^[[27]"},
    {"another control key in caret form", "\x01", "^A[1]"},
    {"a byte from 128 as it came", "\xe9", "\xe9[233]"},
    {"a cursor key shows nothing", "\x1b[A", "[0][72]"},
};

TEST(ConsoleKeys, getche_shows_each_key_as_a_terminal_can) {
  for (const EchoCase& c : echoCases) {
    SCOPED_TRACE(c.what);
    PtySession session;
    session.start({"none", "echo"});
    ASSERT_TRUE(session.readUntil("ready\r\n"));
    session.type(c.typed);
    const std::string head = "kbhit=0\r\nready\r\n" + std::string(c.screen);
    EXPECT_TRUE(session.readUntil(head)) << session.screen();
    session.type("q");
    EXPECT_TRUE(exitedWith(session.finish(), 0));
    EXPECT_EQ(session.screen(), head + "q[113]\r\ndestroyed\r\n");
  }
}

TEST(ConsoleKeys, kbhit_sees_a_key_without_taking_it) {
  PtySession session;
  session.start({"none", "waitkey"});
  ASSERT_TRUE(session.readUntil("ready\r\n"));
  session.type("z");
  EXPECT_TRUE(session.readUntil("hit[122]\r\n")) << session.screen();
  EXPECT_TRUE(exitedWith(session.finish(), 0));
}

// ---- Lines on a terminal ----

struct LineCase {
  const char* what;
  const char* size;
  std::string typed;
  std::string lines;  // what the driver got, as <line> on the screen
};

const LineCase lineCases[] = {
    {"the terminal's line editing", "64",
     "12\x7f"
     "3\r",
     "<13>\r\n"},
    {"a long line is cut at the buffer and its rest dropped", "16",
     std::string(600, 'x') + "\rnext\r", "<" + std::string(15, 'x') + ">\r\n<next>\r\n"},
    {"an empty line", "16", "\r", "<>\r\n"},
};

TEST(ConsoleLines, gets_reads_an_edited_line_bounded_by_the_buffer) {
  for (const LineCase& c : lineCases) {
    SCOPED_TRACE(c.what);
    PtySession session;
    session.start({"none", "lines", c.size});
    ASSERT_TRUE(session.readUntil("ready\r\n"));
    session.type(c.typed);
    EXPECT_TRUE(session.readUntil(c.lines)) << session.screen();
    session.type("q\r");
    EXPECT_TRUE(session.readUntil("<q>\r\n")) << session.screen();
    EXPECT_TRUE(exitedWith(session.finish(), 0));
  }
}

// ---- Terminal modes and the ways out ----

TEST(ConsoleModes, key_mode_and_line_mode_then_the_saved_settings_on_exit) {
  PtySession session;
  session.start({"none", "modes"});
  ASSERT_TRUE(session.readUntil("k>\r\n"));
  const termios keys = session.settings();
  EXPECT_EQ(keys.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_NE(keys.c_lflag & ISIG, 0u);
  EXPECT_EQ(keys.c_iflag & ICRNL, 0u);
  EXPECT_NE(keys.c_oflag & OPOST, 0u);
  EXPECT_EQ(keys.c_cc[VMIN], 1);
  session.type("x");
  ASSERT_TRUE(session.readUntil("[120]\r\n"));
  // gets switches to line mode before it reads.
  const auto deadline = steady_clock::now() + 2s;
  while ((session.settings().c_lflag & ICANON) == 0 && steady_clock::now() < deadline) {
    usleep(2000);
  }
  const termios line = session.settings();
  EXPECT_EQ(line.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
  EXPECT_NE(line.c_iflag & ICRNL, 0u);
  session.type("hi\r");
  EXPECT_TRUE(session.readUntil("hi\r\n<hi>\r\n")) << session.screen();  // echoed, then read
  EXPECT_TRUE(exitedWith(session.finish(), 0));
  expectSameSettings(session.settings(), session.before());
  EXPECT_NE(session.screen().find("destroyed"), std::string::npos);  // exit runs the exit actions
}

struct BreakCase {
  const char* what;
  const char* typed;  // or
  int signal;
};

const BreakCase breakCases[] = {
    {"Ctrl-C", "\x03", 0},
    {"SIGTERM", "", SIGTERM},
    {"SIGHUP", "", SIGHUP},
};

TEST(ConsoleBreak, a_break_at_getch_runs_the_handler_and_ends_with_status_0) {
  for (const BreakCase& c : breakCases) {
    SCOPED_TRACE(c.what);
    PtySession session;
    session.start({"ends", "keys"});
    ASSERT_TRUE(session.readUntil("ready\r\n"));
    session.type("a");
    ASSERT_TRUE(session.readUntil("[97]"));
    if (c.signal != 0) {
      kill(session.pid(), c.signal);
    } else {
      session.type(c.typed);
    }
    EXPECT_TRUE(exitedWith(session.finish(), 0));
    EXPECT_EQ(occurrences(session.screen(), terminatedOnScreen), 1u) << session.screen();
    // The break's way out runs no exit actions.
    EXPECT_EQ(session.screen().find("destroyed"), std::string::npos);
    expectSameSettings(session.settings(), session.before());
  }
}

TEST(ConsoleBreak, a_handler_that_carries_on_lets_the_read_go_on) {
  PtySession session;
  session.start({"once", "keys"});
  ASSERT_TRUE(session.readUntil("ready\r\n"));
  session.type("\x03");
  ASSERT_TRUE(session.readUntil("carry on\r\n"));
  session.type("x");
  ASSERT_TRUE(session.readUntil("[120]"));
  session.type("\x03");
  EXPECT_TRUE(exitedWith(session.finish(), 0));
  EXPECT_EQ(session.screen(),
            "kbhit=0\r\nready\r\ncarry on\r\n[120]Program terminated by user...\r\n");
  expectSameSettings(session.settings(), session.before());
}

TEST(ConsoleBreak, a_break_during_delay_ends_it_at_once) {
  PtySession session;
  session.start({"ends", "delay"});
  ASSERT_TRUE(session.readUntil("ready\r\n"));
  const auto start = steady_clock::now();
  session.type("\x03");
  EXPECT_TRUE(exitedWith(session.finish(), 0));
  EXPECT_LT(steady_clock::now() - start, 2500ms);  // the delay asked for 5 s
  // The terminal is in its own mode here and echoes the Ctrl-C itself.
  EXPECT_EQ(occurrences(session.screen(), terminatedOnScreen), 1u) << session.screen();
  EXPECT_EQ(session.screen().find("slept"), std::string::npos);
}

TEST(ConsoleModes, a_background_process_group_is_not_stopped_by_the_mode_changes) {
  PtySession session;
  session.start({"none", "kbhit"}, true);
  const int status = session.finish();
  EXPECT_TRUE(exitedWith(status, 0)) << "status " << status << " (99: stopped by SIGTTOU)";
  EXPECT_TRUE(session.readUntil("kbhit=0\r\n")) << session.screen();
  expectSameSettings(session.settings(), session.before());
}

struct FatalCase {
  const char* how;
  int signal;
};

TEST(ConsoleModes, a_crash_restores_the_terminal_and_still_kills) {
  for (const FatalCase& c : {FatalCase{"abort", SIGABRT}, FatalCase{"segv", SIGSEGV}}) {
    SCOPED_TRACE(c.how);
    PtySession session;
    session.start({"none", "crash", c.how});
    ASSERT_TRUE(session.readUntil("k>\r\n"));
    const int status = session.finish();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
    expectSameSettings(session.settings(), session.before());
  }
}

// Every signal whose default action ends the process, but for the break signals.
const std::vector<int> fatalSignals = {
    SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,  SIGBUS,       SIGFPE,    SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGPIPE, SIGALRM, SIGXCPU,  SIGXFSZ,      SIGVTALRM, SIGPROF, SIGIO,
    SIGSTKFLT, SIGPWR,  SIGSYS,  SIGRTMIN, SIGRTMIN + 5, SIGRTMAX};

TEST(ConsoleModes, a_fatal_signal_from_outside_restores_the_terminal_and_still_kills) {
  for (const int signal : fatalSignals) {
    SCOPED_TRACE(strsignal(signal));
    PtySession session;
    session.start({"none", "keys"});
    ASSERT_TRUE(session.readUntil("ready\r\n"));
    kill(session.pid(), signal);
    const int status = session.finish();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
    expectSameSettings(session.settings(), session.before());
  }
}

TEST(ConsoleModes, a_signal_the_parent_ignored_stays_ignored) {
  PtySession session;
  for (const int signal : {SIGUSR1, SIGALRM, SIGPIPE}) session.ignore(signal);
  session.start({"none", "keys"});
  ASSERT_TRUE(session.readUntil("ready\r\n"));
  for (const int signal : {SIGUSR1, SIGALRM, SIGPIPE}) kill(session.pid(), signal);
  session.type("q");
  EXPECT_TRUE(exitedWith(session.finish(), 0));
  EXPECT_EQ(session.screen(), "kbhit=0\r\nready\r\n[113]\r\ndestroyed\r\n");
}

// Waits until the terminal is in key mode (canonical input off).
bool inKeyMode(const PtySession& session, milliseconds timeout = 2000ms) {
  const auto deadline = steady_clock::now() + timeout;
  while ((session.settings().c_lflag & ICANON) != 0) {
    if (steady_clock::now() > deadline) return false;
    usleep(2000);
  }
  return true;
}

TEST(ConsoleJobControl, continued_after_a_stop_the_key_mode_is_back_and_the_wait_goes_on) {
  PtySession session;
  session.start({"none", "keys"});
  ASSERT_TRUE(session.readUntil("ready\r\n"));
  kill(session.pid(), SIGSTOP);
  int status = 0;
  ASSERT_EQ(waitpid(session.pid(), &status, WUNTRACED), session.pid());
  ASSERT_TRUE(WIFSTOPPED(status));
  // A shell puts its own settings on the terminal while the job is stopped.
  ASSERT_EQ(tcsetattr(session.slave(), TCSANOW, &session.before()), 0);
  kill(session.pid(), SIGCONT);
  ASSERT_TRUE(inKeyMode(session));
  session.type("x");  // one key, no Enter, not echoed by the terminal
  EXPECT_TRUE(session.readUntil("[120]")) << session.screen();
  session.type("q");
  EXPECT_TRUE(exitedWith(session.finish(), 0));
  EXPECT_EQ(session.screen(), "kbhit=0\r\nready\r\n[120][113]\r\ndestroyed\r\n");
  expectSameSettings(session.settings(), session.before());
}

// The driver leads its own session here, so no shell controls its process group: the kernel does
// not stop it for Ctrl-Z, and the program must carry on in the mode it was in.
TEST(ConsoleJobControl, ctrl_z_that_cannot_stop_the_program_leaves_it_in_its_mode) {
  PtySession session;
  session.start({"none", "keys"});
  ASSERT_TRUE(session.readUntil("ready\r\n"));
  session.type("\x1a");
  usleep(100000);
  ASSERT_TRUE(inKeyMode(session));
  session.type("x");
  EXPECT_TRUE(session.readUntil("[120]")) << session.screen();
  session.type("q");
  EXPECT_TRUE(exitedWith(session.finish(), 0));
  EXPECT_EQ(session.screen(), "kbhit=0\r\nready\r\n[120][113]\r\ndestroyed\r\n");
}

// ---- Device slots, in a child of this process on a pty of the test's own ----

enum class SlotUse { armed, disarmed, rearmed, ownHandler, ignored };

struct SlotCase {
  const char* what;
  SlotUse use;
  int signal;     // raised in the child; 0: the normal way out (runWayOut)
  bool restored;  // the pty's settings are back as the child found them
};

const SlotCase slotCases[] = {
    {"armed: a fatal signal puts it back", SlotUse::armed, SIGUSR1, true},
    {"armed: another fatal signal", SlotUse::armed, SIGXFSZ, true},
    {"armed: a real-time signal", SlotUse::armed, SIGRTMIN + 1, true},
    {"armed: the normal way out puts it back too", SlotUse::armed, 0, true},
    {"disarmed: the signal leaves the device alone", SlotUse::disarmed, SIGUSR1, false},
    {"armed again: the latest settings count", SlotUse::rearmed, SIGUSR2, true},
    {"a signal with a handler of its own stays that handler's", SlotUse::ownHandler, SIGUSR2,
     false},
    {"a signal ignored before stays ignored", SlotUse::ignored, SIGUSR1, false},
};

void noteSignal(int) {}

// The child: takes a slot for the pty, arms it with the settings as found (for `rearmed`, with
// raw settings first, then as found), puts the pty into raw mode and ends as the case says.
[[noreturn]] void slotChild(const SlotCase& c, const char* path) {
  if (c.use == SlotUse::ownHandler) signal(c.signal, noteSignal);
  if (c.use == SlotUse::ignored) signal(c.signal, SIG_IGN);
  const int slot = platform::reserveDeviceSlot();
  const int fd = open(path, O_RDWR | O_NOCTTY);
  termios found{};
  tcgetattr(fd, &found);
  termios raw = found;
  cfmakeraw(&raw);
  platform::armDeviceSlot(slot, fd, c.use == SlotUse::rearmed ? raw : found);
  if (c.use == SlotUse::rearmed) platform::armDeviceSlot(slot, fd, found);
  tcsetattr(fd, TCSANOW, &raw);
  if (c.use == SlotUse::disarmed && !platform::disarmDeviceSlot(slot)) _exit(9);
  if (c.signal == 0) {
    platform::runWayOut();
    _exit(0);
  }
  raise(c.signal);
  _exit(fcntl(fd, F_GETFD) == -1 ? 8 : 7);  // still here: 7, the device left open
}

TEST(ExitPathSlots, a_fatal_signal_puts_armed_devices_back_and_nothing_else) {
  for (const SlotCase& c : slotCases) {
    SCOPED_TRACE(c.what);
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    tcgetattr(slave, &before);
    const std::string path = ttyname(slave);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) slotChild(c, path.c_str());
    const int status = waitForExit(pid, 3000ms);
    if (c.signal == 0) {
      EXPECT_TRUE(exitedWith(status, 0)) << status;
    } else if (c.use == SlotUse::ownHandler || c.use == SlotUse::ignored) {
      EXPECT_TRUE(exitedWith(status, 7)) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    }
    const termios after = [&] {
      termios now{};
      tcgetattr(slave, &now);
      return now;
    }();
    EXPECT_EQ((after.c_lflag & ICANON) != 0, c.restored);
    if (c.restored) expectSameSettings(after, before);
    close(master);
    close(slave);
  }
}

TEST(ExitPathSlots, slots_are_given_out_until_none_is_left_and_a_released_one_again) {
  std::vector<int> slots;
  for (int slot = platform::reserveDeviceSlot(); slot != platform::noDeviceSlot;
       slot = platform::reserveDeviceSlot()) {
    slots.push_back(slot);
  }
  EXPECT_EQ(slots.size(), static_cast<std::size_t>(platform::deviceSlotCount));
  EXPECT_TRUE(platform::disarmDeviceSlot(platform::noDeviceSlot));
  platform::releaseDeviceSlot(slots[3]);
  EXPECT_EQ(platform::reserveDeviceSlot(), slots[3]);
  EXPECT_TRUE(platform::disarmDeviceSlot(slots[3]));  // never armed: the caller owns its fd
  for (const int slot : slots) platform::releaseDeviceSlot(slot);
}

TEST(ConsoleScreen, clrscr_clears_a_terminal_and_writes_nothing_elsewhere) {
  PtySession session;
  session.start({"none", "clrscr"});
  EXPECT_TRUE(exitedWith(session.finish(), 0));
  EXPECT_EQ(session.screen(), "\x1b[H\x1b[2J|\r\ndestroyed\r\n");
  const Finished piped = runPiped({"none", "clrscr"}, "");
  EXPECT_EQ(piped.output, "|\ndestroyed\n");
}

// ---- Input that is not a terminal ----

TEST(ConsolePiped, keys_come_byte_by_byte_untranslated_and_no_key_is_ever_waiting) {
  const Finished keys = runPiped({"none", "keys"}, "\x1b[A\x7f\rq");
  EXPECT_TRUE(exitedWith(keys.status, 0));
  EXPECT_EQ(keys.output, "kbhit=0\nready\n[27][91][65][127][13][113]\ndestroyed\n");
  const Finished echoed = runPiped({"none", "echo"}, "a\x1b[A\rq");
  EXPECT_EQ(echoed.output, "kbhit=0\nready\na[97]^[[27][[91]A[65]\r[13]q[113]\ndestroyed\n");
}

TEST(ConsolePiped, lines_end_at_lf_or_cr_lf_and_are_cut_at_the_buffer) {
  const Finished lines =
      runPiped({"ends", "lines", "16"}, "first\r\nsecond\n" + std::string(40, 'x') + "\nlast");
  EXPECT_TRUE(exitedWith(lines.status, 0));
  // Each line as stored is shown (a script's line is not echoed by a terminal), then the driver's
  // own <line>.
  const std::string cut(15, 'x');
  EXPECT_EQ(lines.output, "ready\nfirst\n<first>\nsecond\n<second>\n" + cut + "\n<" + cut +
                              ">\nlast\n<last>\n" + terminatedText);
}

struct EndCase {
  const char* handler;
  const char* output;
};

TEST(ConsolePiped, end_of_input_is_a_break) {
  const EndCase cases[] = {
      {"ends", "kbhit=0\nready\nProgram terminated by user...\n"},
      {"none", "kbhit=0\nready\n"},  // no handler: the program ends all the same
      {"once", "kbhit=0\nready\ncarry on\n[-1]\ndestroyed\n"},  // carried on: getch gives EOF
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.handler);
    const Finished run = runPiped({c.handler, "keys"}, "");
    EXPECT_TRUE(exitedWith(run.status, 0));
    EXPECT_EQ(run.output, c.output);
  }
}

TEST(ConsolePiped, every_console_and_file_operation_notices_a_marked_break) {
  for (const char* operation : {"fopen", "fgets", "fprintf", "fclose", "fcloseall", "delay",
                                "printf", "clrscr", "kbhit", "getch", "gets"}) {
    SCOPED_TRACE(operation);
    const Finished run = runPiped({"ends", "raise", operation}, "typed ahead\n");
    EXPECT_TRUE(exitedWith(run.status, 0));
    EXPECT_EQ(run.output, terminatedText);
  }
}

// ---- Files, delay and the clock, in this process ----

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/console_test_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    for (const std::string& file : files_) std::remove(file.c_str());
    rmdir(dir_.c_str());
  }
  std::string file(const std::string& name) {
    files_.push_back(dir_ + "/" + name);
    return files_.back();
  }
  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(TempDir, fcloseall_closes_every_stream_fopen_opened_and_no_other) {
  const std::string names[] = {file("a"), file("b"), file("c")};
  std::FILE* streams[3];
  int fds[3];
  for (int i = 0; i < 3; ++i) {
    streams[i] = platform::fopen(names[i].c_str(), "wb");
    ASSERT_NE(streams[i], nullptr);
    fds[i] = fileno(streams[i]);
    EXPECT_EQ(platform::fprintf(streams[i], "%d %d\n", i, 3), 4);
  }
  EXPECT_EQ(platform::fclose(streams[1]), 0);
  EXPECT_EQ(platform::fcloseall(), 2);  // the stream closed before is not closed again
  EXPECT_EQ(platform::fcloseall(), 0);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(fcntl(fds[i], F_GETFD), -1);
    EXPECT_EQ(contents(names[i]), std::to_string(i) + " 3\n");  // flushed, LF only
  }
  EXPECT_EQ(platform::fopen(file("missing/x").c_str(), "rb"), nullptr);
}

using DosFiles = TempDir;

TEST_F(DosFiles, fclose_reports_a_write_that_could_not_be_made) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit twoBytes = saved;
  twoBytes.rlim_cur = 2;  // the write fails (EFBIG); the platform holds SIGXFSZ back meanwhile
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &twoBytes), 0);
  std::FILE* limited = platform::fopen(file("limited").c_str(), "wb");
  ASSERT_NE(limited, nullptr);
  EXPECT_EQ(platform::fprintf(limited, "%d %d\n", 0, 3), 4);  // buffered: the failure comes later
  EXPECT_EQ(platform::fclose(limited), EOF);
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(platform::fcloseall(), 0);
  EXPECT_EQ(platform::fopen("/dev/full", "wb"), nullptr) << "only a regular file is written";
}

// A save whose directory takes no new file writes the file in place: the new line over the old
// one in one call, then the rest cut away. Run in a child whose directory is read-only while the
// file stays writable (for root, in a mount namespace of its own: the directory bound read-only,
// the file bound over it from a link outside).
bool makeReadOnly(const std::string& dir, const std::string& path) {
  if (geteuid() != 0) return chmod(dir.c_str(), 0555) == 0;
  const std::string outside = dir + ".outside";
  return link(path.c_str(), outside.c_str()) == 0 && unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0 &&
         mount(outside.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// Saves `line` to `path` in a child with a read-only directory and the file-size limit `limit`;
// the child's status: 0 saved, 1 the save failed, 77 no read-only directory to be had.
int saveInPlace(const std::string& dir, const std::string& path, const char* line, rlim_t limit) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!makeReadOnly(dir, path)) _exit(77);
    const rlimit fileSize{limit, limit};
    setrlimit(RLIMIT_FSIZE, &fileSize);
    std::FILE* file = platform::fopen(path.c_str(), "wb");
    if (file == nullptr) _exit(2);
    platform::fprintf(file, "%s", line);
    _exit(platform::fclose(file) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  chmod(dir.c_str(), 0700);
  unlink((dir + ".outside").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(DosFiles, a_save_in_place_never_leaves_less_than_the_old_line) {
  const std::string path = file("VORTEN.CFG");
  struct Case {
    const char* name;
    rlim_t limit;
    int status;
    const char* after;
  };
  const Case cases[] = {
      {"saved: the old tail cut away", RLIM_INFINITY, 0, "1 4\n"},
      {"a size limit inside the line: the old line put back", 2, 1, "12 34 and a tail\n"},
      {"no room at all", 0, 1, "12 34 and a tail\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path) << "12 34 and a tail\n";
    const int status = saveInPlace(dir_, path, "1 4\n", c.limit);
    if (status == 77) GTEST_SKIP() << "no read-only directory to be had";
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(contents(path), c.after);
  }
}

// Where the file system makes files without a name, the new file of a save has none until it is
// put in place: a save stopped halfway leaves nothing behind.
TEST_F(DosFiles, the_new_file_of_a_save_has_no_name_until_it_is_in_place) {
  const std::string path = file("VORTEN.CFG");
  std::ofstream(path) << "2 4\n";
  std::FILE* save = platform::fopen(path.c_str(), "wb");
  ASSERT_NE(save, nullptr);
  platform::fprintf(save, "1 3\n");
  std::fflush(save);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"VORTEN.CFG"});
  EXPECT_EQ(contents(path), "2 4\n");
  EXPECT_EQ(platform::fclose(save), 0);
  EXPECT_EQ(contents(path), "1 3\n");
}

// A write at the file-size limit fails (EFBIG) and the program goes on; SIGXFSZ from another
// process still ends it.
TEST(FileSizeLimit, a_write_at_the_limit_fails_and_a_signal_from_outside_still_ends_the_program) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    platform::tolerateFileSizeLimit();
    const rlimit none{0, 0};
    setrlimit(RLIMIT_FSIZE, &none);
    char name[] = "/tmp/console_test_limit_XXXXXX";
    const int fd = mkstemp(name);
    unlink(name);
    const bool failed = write(fd, "x", 1) < 0 && errno == EFBIG;
    const char said = failed ? 'y' : 'n';
    (void)!write(ready[1], &said, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char said = 0;
  ASSERT_EQ(read(ready[0], &said, 1), 1);
  close(ready[0]);
  EXPECT_EQ(said, 'y') << "the write failed with EFBIG, and the program lived";
  kill(pid, SIGXFSZ);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
}

// A save's temporary file, still named when a fatal signal ends the program, is removed on the
// way out; one already in place is left alone.
TEST(FatalSignalFile, the_file_armed_is_removed_and_one_kept_is_not) {
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept" : "armed");
    char name[] = "/tmp/console_test_fatal_XXXXXX";
    close(mkstemp(name));
    const pid_t pid = fork();
    if (pid == 0) {
      platform::reserveDeviceSlot();  // the fatal signals are caught from the first slot on
      platform::removeOnFatalSignal(name);
      if (kept) platform::keepOnFatalSignal();
      raise(SIGUSR1);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1) << "status " << status;
    EXPECT_EQ(access(name, F_OK) == 0, kept);
    unlink(name);
  }
}

void ignoreAlarm(int) {}

TEST(DosDelay, delay_lasts_the_time_asked_even_when_signals_interrupt_it) {
  static platform::Runner& board = platform::configureBoard({});  // once for the whole binary
  (void)board;
  struct sigaction alarm {};
  alarm.sa_handler = ignoreAlarm;  // no SA_RESTART: the sleep is interrupted
  struct sigaction previous {};
  sigaction(SIGALRM, &alarm, &previous);
  const itimerval every2ms{{0, 2000}, {0, 2000}};
  setitimer(ITIMER_REAL, &every2ms, nullptr);
  const auto start = steady_clock::now();
  platform::delay(60);
  const auto took = steady_clock::now() - start;
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_GE(took, 60ms);
}

TEST(DosClock, biostime_0_reads_the_tick_count_and_sets_nothing) {
  platform::FakeClock fake;
  platform::installClock(&fake);
  fake.setTicks(0x1234);
  EXPECT_EQ(platform::biostime(0), 0x1234);
  EXPECT_EQ(platform::biostime(1, 77), 0);
  EXPECT_EQ(platform::biostime(0), 0x1234);
  fake.advanceTicks(3);
  EXPECT_EQ(platform::biostime(0), 0x1237);
  platform::installClock(nullptr);
}

TEST(ConsoleText, toupper_changes_ascii_letters_only) {
  const int cases[][2] = {{'a', 'A'}, {'z', 'Z'}, {'A', 'A'},   {'`', '`'},
                          {'{', '{'}, {'5', '5'}, {0xE9, 0xE9}, {EOF, EOF}};
  for (const auto& c : cases) EXPECT_EQ(platform::toupper(c[0]), c[1]) << c[0];
}

}  // namespace
