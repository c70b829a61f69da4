// Opening a host serial device for VORTEN alone, on real ptys, files, FIFOs and the null devices,
// against a second opener and against another program's holds.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/host/lines/tty/serialopen.h"
#include "tests/support/pty.h"

namespace {

using platform::openSerialDevice;
using platform::releaseSerialDevice;
using platform::SerialDevice;
using platform::SerialStatus;

// Tests how a serial device is claimed, refused and given back, using real kernel objects. A
// successful openSerialDevice leaves two holds on the terminal, exclusive mode and a flock, and
// releaseSerialDevice ends both with the descriptor; a refusal carries a status, a reason and a
// notice built from path and reason. This helper reads the exclusive flag from the terminal
// itself, so any descriptor on it will do, while lockedElsewhere probes the flock. The fixture
// gives each test its own pty and temporary directory.
bool exclusive(int fd) {
  int flag = 0;
  return ioctl(fd, TIOCGEXCL, &flag) == 0 && flag != 0;
}

// Whether another open file description could take the flock now.
bool lockedElsewhere(const std::string& path) {
  // A flock belongs to the open file description, so a fresh open() competes with the holder even
  // inside one process; a dup() of the holder's descriptor would not.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  // LOCK_NB makes a held lock fail at once instead of waiting. If the lock is free, the probe
  // takes it briefly and the close below drops it.
  const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return locked;
}

class SerialOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dirTemplate[] = "/tmp/vorten-serialopen-XXXXXX";
    dir_ = mkdtemp(dirTemplate);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  testpty::Pty pty_;
  std::string dir_;
};

TEST_F(SerialOpenTest, a_pty_is_opened_and_held_both_ways_until_released) {
  const SerialDevice device = openSerialDevice(pty_.slave());
  ASSERT_EQ(device.status, SerialStatus::opened) << device.reason;
  ASSERT_GE(device.fd, 0);
  EXPECT_EQ(device.reason, "");
  EXPECT_TRUE(exclusive(device.fd));
  EXPECT_TRUE(lockedElsewhere(pty_.slave()));
  EXPECT_NE(fcntl(device.fd, F_GETFL) & O_NONBLOCK, 0);
  // A program started by exec must not inherit the descriptor: its copy would keep the flock held
  // after the release here.
  EXPECT_NE(fcntl(device.fd, F_GETFD) & FD_CLOEXEC, 0);

  releaseSerialDevice(device.fd);
  // This check has to come before the next open, which may be given the same descriptor number.
  EXPECT_EQ(fcntl(device.fd, F_GETFD), -1);  // closed
  // Opening again proves that both holds are gone, as either one left behind would give inUse.
  const SerialDevice again = openSerialDevice(pty_.slave());
  ASSERT_EQ(again.status, SerialStatus::opened) << again.reason;
  releaseSerialDevice(again.fd);
}

TEST_F(SerialOpenTest, a_second_opener_is_told_in_use_and_leaves_the_first_as_it_was) {
  const SerialDevice first = openSerialDevice(pty_.slave());
  ASSERT_EQ(first.status, SerialStatus::opened);
  termios before{};
  ASSERT_EQ(tcgetattr(first.fd, &before), 0);

  // Both openers are in one process, yet they conflict because each open() makes its own file
  // description.
  const SerialDevice second = openSerialDevice(pty_.slave());
  EXPECT_EQ(second.status, SerialStatus::inUse);
  EXPECT_EQ(second.fd, -1);
  EXPECT_EQ(second.notice(), "cannot open " + pty_.slave() + ": in use by another program");

  // The first keeps both holds and its settings, and still carries bytes.
  EXPECT_TRUE(exclusive(first.fd));
  EXPECT_TRUE(lockedElsewhere(pty_.slave()));
  termios after{};
  ASSERT_EQ(tcgetattr(first.fd, &after), 0);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  ASSERT_EQ(write(first.fd, "x\n", 2), 2);
  // The terminal's output processing may turn the newline into CR LF, so only the first character
  // is compared.
  EXPECT_EQ(pty_.read(2, std::chrono::milliseconds(1000)).substr(0, 1), "x");
  releaseSerialDevice(first.fd);
}

TEST_F(SerialOpenTest, another_programs_flock_or_exclusive_mode_makes_it_in_use) {
  // A program that only takes the flock.
  const int locker = pty_.openSlave();
  ASSERT_GE(locker, 0);
  ASSERT_EQ(flock(locker, LOCK_EX), 0);
  EXPECT_EQ(openSerialDevice(pty_.slave()).status, SerialStatus::inUse);
  // The flock goes before exclusive mode is set, so that the second refusal can come from the flag
  // alone.
  flock(locker, LOCK_UN);
  // A program that only sets exclusive mode (root passes it at open; the flag still tells).
  ASSERT_EQ(ioctl(locker, TIOCEXCL), 0);
  const SerialDevice refused = openSerialDevice(pty_.slave());
  EXPECT_EQ(refused.status, SerialStatus::inUse);
  EXPECT_EQ(refused.reason, "in use by another program");
  EXPECT_TRUE(exclusive(locker));  // left as its holder has it
  // The flag sits on the terminal, not on the descriptor, so it is cleared explicitly before the
  // close; the last open must find neither hold.
  ioctl(locker, TIOCNXCL);
  close(locker);
  const SerialDevice free = openSerialDevice(pty_.slave());
  EXPECT_EQ(free.status, SerialStatus::opened);
  releaseSerialDevice(free.fd);
}

TEST_F(SerialOpenTest, what_is_not_a_terminal_is_not_a_serial_device) {
  const std::string file = dir_ + "/file";
  // The temporary stream closes at the end of this statement, so the four bytes are in the file
  // before the loop opens it.
  std::ofstream(file) << "data";
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The null and zero devices are character devices like a serial port, so the file type alone
  // cannot decide.
  for (const std::string& path : {file, fifo, std::string("/dev/null"), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    const SerialDevice device = openSerialDevice(path);
    EXPECT_EQ(device.status, SerialStatus::notSerial);
    EXPECT_EQ(device.fd, -1);
    EXPECT_EQ(device.notice(), "cannot open " + path + ": not a serial device");
  }
  EXPECT_EQ(std::filesystem::file_size(file), 4u);  // untouched
}

TEST_F(SerialOpenTest, the_programs_own_console_is_not_a_serial_device) {
  const int console = pty_.openSlave();
  ASSERT_GE(console, 0);
  const int savedIn = dup(STDIN_FILENO);
  // The pty is now standard input as well. The first test opens such a pty without trouble, so the
  // refusal here comes from its being the console.
  ASSERT_EQ(dup2(console, STDIN_FILENO), STDIN_FILENO);
  const SerialDevice device = openSerialDevice(pty_.slave());
  // Standard input is put back before any result is checked, so later tests find it as it was.
  dup2(savedIn, STDIN_FILENO);
  close(savedIn);
  close(console);
  EXPECT_EQ(device.status, SerialStatus::notSerial);
  EXPECT_EQ(device.reason, "not a serial device");
  // /dev/tty is whatever terminal controls the process, if one does.
  EXPECT_NE(openSerialDevice("/dev/tty").status, SerialStatus::opened);
}

TEST_F(SerialOpenTest, an_open_failure_says_why) {
  const SerialDevice missing = openSerialDevice(dir_ + "/ttyUSB9");
  EXPECT_EQ(missing.status, SerialStatus::cannotOpen);
  EXPECT_EQ(missing.error, ENOENT);
  EXPECT_EQ(missing.notice(), "cannot open " + dir_ + "/ttyUSB9: No such file or directory");
  EXPECT_EQ(openSerialDevice(dir_).reason, "Is a directory");
}

// A device the user may not open: the reason names its group. The test's own pty is made
// inaccessible (and, as root, given to group dialout and opened as nobody).
TEST_F(SerialOpenTest, a_permission_failure_names_the_devices_group) {
  const std::string& path = pty_.slave();
  const bool root = getuid() == 0;
  if (const group* dialout = getgrnam("dialout"); root && dialout != nullptr) {
    ASSERT_EQ(chown(path.c_str(), static_cast<uid_t>(-1), dialout->gr_gid), 0);
  }
  // Mode 0 shuts out even the owner, but not root. As root the test uses 0660 and a child running
  // as nobody, who is neither owner nor in the group.
  ASSERT_EQ(chmod(path.c_str(), root ? 0660 : 0), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const passwd* nobody = getpwnam("nobody");
  ASSERT_TRUE(!root || nobody != nullptr);

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // The child gives up root for good, so this happens in a separate process and the test program
  // keeps its rights. The notice returns through the pipe, the verdict on status and errno as the
  // exit code.
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    // The user id goes last: once it is changed, the process may no longer change its groups.
    if (root &&
        (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0))
      _exit(3);
    const SerialDevice device = openSerialDevice(path);
    const std::string text = device.notice();
    [[maybe_unused]] const ssize_t n = write(pipeFds[1], text.data(), text.size());
    // _exit ends the child without running the test framework's remaining code or exit handlers a
    // second time.
    _exit(device.status == SerialStatus::cannotOpen && device.error == EACCES ? 0 : 1);
  }
  // While the parent held this write end, a child that died without writing would leave the read
  // below waiting forever.
  close(pipeFds[1]);
  char buf[512];
  const ssize_t n = read(pipeFds[0], buf, sizeof buf);
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The buffer has no terminating zero, so the length comes from read(); a failed read, -1,
  // becomes an empty notice.
  const std::string notice(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  const group* owner = getgrgid(st.st_gid);
  // A named group other than 0 is spelled out with its command, for example "usermod -aG dialout
  // USER". Group 0 or one without a name gets the general hint, so nobody is told to join root's
  // group.
  const std::string hint = owner != nullptr && st.st_gid != 0
                               ? std::string("the device's group ") + owner->gr_name +
                                     ": usermod -aG " + owner->gr_name + " USER, then log in again"
                               : "the device's group, usually dialout";
  EXPECT_EQ(notice, "cannot open " + path + ": Permission denied (the user needs " + hint + ")");
}

TEST_F(SerialOpenTest, a_pty_is_told_from_a_wire) {
  const SerialDevice device = openSerialDevice(pty_.slave());
  ASSERT_EQ(device.status, SerialStatus::opened);
  EXPECT_TRUE(platform::isPseudoTerminal(device.fd));
  releaseSerialDevice(device.fd);
  const int null = open("/dev/null", O_RDWR);
  EXPECT_FALSE(platform::isPseudoTerminal(null));
  close(null);
}

}  // namespace
