// vorten-slave as a master sees it: the test starts the real program on a pty of its own, opens
// the link it makes, sends request frames and checks the replies byte for byte and in time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/host/lines/wire/wire.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kSilence = 300ms;  // how long "no reply" is awaited
constexpr milliseconds kReplyLimit = 1000ms;

std::string withLrc(const std::string& hex) {
  unsigned sum = 0;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    sum += std::stoul(hex.substr(i, 2), nullptr, 16);
  char lrc[3];
  std::snprintf(lrc, sizeof lrc, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
  return ":" + hex + lrc;
}

// Everything that arrives on fd within limit, or up to and including the first LF if stopAtLf.
std::string readFrom(int fd, milliseconds limit, bool stopAtLf) {
  std::string got;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (poll(&pfd, 1, static_cast<int>(std::max(left, 1ms).count())) <= 0) continue;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;  // end of a pipe
    if (n < 0) continue;
    got.append(buf, static_cast<std::size_t>(n));
    if (stopAtLf && got.find('\n') != std::string::npos) break;
  }
  return got;
}

// One vorten-slave process, started with --link in a fresh directory and stopped by its pid. Its
// standard error goes to a file there; inChild runs in the child just before the program.
class SlaveProcess {
 public:
  explicit SlaveProcess(std::vector<std::string> args, bool withLink = true,
                        void (*inChild)() = nullptr) {
    char dirTemplate[] = "/tmp/vorten-slave-test-XXXXXX";
    dir_ = mkdtemp(dirTemplate);
    link_ = dir_ + "/com1";
    if (withLink) {
      args.insert(args.begin(), {"--link", link_});
    }
    args.insert(args.begin(), VORTEN_SLAVE_PATH);
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    const std::string errPath = dir_ + "/stderr";
    if (pid_ == 0) {
      const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, STDERR_FILENO);
      if (inChild != nullptr) inChild();
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    stdout_ = out[0];
    const std::string got = readFrom(stdout_, 5000ms, true);
    const auto lf = got.find('\n');
    firstLine_ = got.substr(0, lf);
    if (lf != std::string::npos) rest_ = got.substr(lf + 1);
  }

  ~SlaveProcess() {
    if (pid_ > 0) stop(SIGKILL);
    if (stdout_ >= 0) close(stdout_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Sends sig to the process and gives its exit status (-1 if it did not exit normally).
  int stop(int sig = SIGTERM, rusage* usage = nullptr) {
    kill(pid_, sig);
    int status = 0;
    rusage ignored{};
    wait4(pid_, &status, 0, usage != nullptr ? usage : &ignored);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The exit status of a process that ends by itself within limit, or -2.
  int waitExit(milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (Clock::now() < deadline) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -2;
  }

  const std::string& firstLine() const { return firstLine_; }
  // What else it writes to stdout, until it closes it or limit has passed.
  std::string moreOutput(milliseconds limit) { return rest_ + readFrom(stdout_, limit, false); }
  const std::string& link() const { return link_; }
  const std::string& dir() const { return dir_; }
  std::string errors() const {
    std::ifstream in(dir_ + "/stderr");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::string dir_;
  std::string link_;
  std::string firstLine_;
  std::string rest_;
};

// The master's end of the line: the link opened in raw mode.
class MasterEnd {
 public:
  explicit MasterEnd(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t{};
    if (fd_ >= 0 && tcgetattr(fd_, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(fd_, TCSANOW, &t);
    }
  }
  ~MasterEnd() {
    if (fd_ >= 0) close(fd_);
  }
  MasterEnd(const MasterEnd&) = delete;
  MasterEnd& operator=(const MasterEnd&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  void sendRaw(const std::string& text) {
    ASSERT_EQ(write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void send(const std::string& frame) { sendRaw(frame + "\r\n"); }
  std::string reply(milliseconds limit = kReplyLimit) { return readFrom(fd_, limit, true); }
  std::string everything(milliseconds limit) { return readFrom(fd_, limit, false); }
  // The reply without its CR LF, or what came if it did not end.
  std::string exchange(const std::string& frame, milliseconds limit = kReplyLimit) {
    send(frame);
    std::string got = reply(limit);
    if (got.ends_with("\r\n")) got.resize(got.size() - 2);
    return got;
  }

 private:
  int fd_ = -1;
};

class SlaveTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args = {}) {
    // Both exist even when the start fails, so that the rest of the test fails without a crash.
    slave_ = std::make_unique<SlaveProcess>(std::move(args));
    master_ = std::make_unique<MasterEnd>(slave_->link());
    ASSERT_FALSE(slave_->firstLine().empty()) << "vorten-slave did not start";
    ASSERT_TRUE(master_->isOpen());
  }

  std::unique_ptr<SlaveProcess> slave_;
  std::unique_ptr<MasterEnd> master_;
};

struct Exchange {
  const char* request;
  const char* reply;  // "" for none
};

void expectExchanges(MasterEnd& master, const Exchange* begin, const Exchange* end) {
  for (const Exchange* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->request);
    const bool silent = *c->reply == '\0';
    EXPECT_EQ(master.exchange(c->request, silent ? kSilence : kReplyLimit), c->reply);
  }
}

// --- The functions and the starting pattern ---

TEST_F(SlaveTest, reads_return_the_documented_starting_pattern) {
  start();
  static const Exchange kCases[] = {
      {":010300000001FB", ":01030204D224"},          // holding 0 holds 1234
      {":010300000003F9", ":01030604D204D304D471"},  // holding a holds 1234 + a
      {":0103FFFF0001FD", ":01030204D125"},          // (1234 + 65535) & 0xFFFF
      {":010300090002F1", ":01030404DB04DC39"},      //
      {":010100000003FB", ":01010105F8"},            // coils 0..2 read 1, 0, 1
      {":010100000008F6", ":01010155A8"},            // even coils on
      {":01010001000AF3", ":010102AA0250"},          // first coil in bit 0 of the first byte
      {":010200000008F5", ":01020149B3"},            // inputs on where a % 3 == 0
      {":0102000A0005EE", ":01020104F8"},            //
      {":010412340002B3", ":010404123412356A"},      // input a holds a
      {":0104FFFF0001FC", ":010402FFFFFB"},          //
      {":010300000001fb", ":01030204D224"},          // lower-case request
      {":0103FffF0001fD", ":01030204D125"},          // mixed case
  };
  expectExchanges(*master_, std::begin(kCases), std::end(kCases));
}

TEST_F(SlaveTest, writes_answer_as_modbus_defines_and_stick) {
  start();
  static const Exchange kSteps[] = {
      {":010500040000F6", ":010500040000F6"},            // coil 4 off: echo
      {":010100000008F6", ":01010145B8"},                // 0x55 without bit 4
      {":010600000007F2", ":010600000007F2"},            // holding 0 = 7: echo
      {":010300000001FB", ":0103020007F3"},              //
      {":010F0010000A02FF03D2", ":010F0010000AD6"},      // 10 coils from 16: start, count
      {":01010010000AE4", ":010102FF03FA"},              //
      {":01100001000204000A0102DB", ":011000010002EC"},  // holdings 1, 2 = 10, 258
      {":010300010002F9", ":010304000A0102EB"},          //
      {":01050004FF00F7", ":01050004FF00F7"},            // coil 4 on again
      {":010100000008F6", ":01010155A8"},                //
  };
  expectExchanges(*master_, std::begin(kSteps), std::end(kSteps));
}

TEST_F(SlaveTest, quantity_limits_are_those_of_modbus) {
  start();
  struct Case {
    std::string request;
    std::string replyStart;
  };
  const Case kCases[] = {
      {":0101000007D027", ":0101FA"},  // 2000 coils: 250 bytes
      {":01030000007D7F", ":0103FA"},  // 125 registers
      {withLrc("010F000007B0F6" + std::string(246 * 2, 'F')), ":010F000007B0"},  // 1968 coils
      {withLrc("01100000007BF6" + std::string(123 * 4, '1')), ":01100000007B"},  // 123 registers
      {withLrc("010F000007B1F7" + std::string(247 * 2, 'F')),
       ":018F03"},                                 // 1969 coils: the largest frame
      {withLrc("01100000007CF80001"), ":019003"},  // 124 registers
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.request.substr(0, 20));
    EXPECT_EQ(master_->exchange(c.request).substr(0, c.replyStart.size()), c.replyStart);
  }
}

TEST_F(SlaveTest, bad_requests_get_exceptions_1_2_and_3) {
  start();
  static const Exchange kCases[] = {
      {":0107F8", ":01870177"},                  // function 7: not supported
      {":012BD4", ":01AB0153"},                  // function 43: not supported
      {":010300000000FC", ":01830379"},          // quantity 0
      {":01030000007E7E", ":01830379"},          // 126 registers
      {":0101000007D126", ":0181037B"},          // 2001 coils
      {":010500001234B4", ":01850377"},          // coil value neither FF00 nor 0000
      {":01100000000203000A01DF", ":0190036C"},  // byte count 3 for 2 registers
      {":010F0000000A01FFE6", ":018F036D"},      // byte count 1 for 10 coils
      {":0103000000FC", ":01830379"},            // request too short
      {":0103FFFF0002FC", ":0183027A"},          // past 65535
      {":0101FFF00011FE", ":0181027C"},          //
  };
  expectExchanges(*master_, std::begin(kCases), std::end(kCases));
}

TEST_F(SlaveTest, range_limits_the_addresses_served) {
  start({"--range", "100-199"});
  static const Exchange kCases[] = {
      {":01030063000198", ":0183027A"},  // 99
      {":010300C7000233", ":0183027A"},  // 199 and 200
      {":010500C8FF0033", ":01850278"},  // coil 200
      {":01060064000194", ":01060064000194"},
  };
  expectExchanges(*master_, std::begin(kCases), std::end(kCases));
  EXPECT_EQ(master_->exchange(":01030064006434").substr(0, 7), ":0103C8");  // 100..199
}

TEST_F(SlaveTest, frames_it_must_not_answer_get_no_reply_and_do_not_upset_the_next) {
  start();
  static const Exchange kCases[] = {
      {":010300000001FC", ""},  // bad LRC
      {":0103000G0001FB", ""},  // bad hex
      {":010300000001F", ""},   // odd number of digits
      {":01FF", ""},            // no function code
      {":020300000001FA", ""},  // another unit
      {":000300000001FC", ""},  // a broadcast read
      {":010300000001FB", ":01030204D224"},
  };
  expectExchanges(*master_, std::begin(kCases), std::end(kCases));

  // 514 characters, one past the longest frame; the same frame cut to 513 is answered.
  const std::string longest = withLrc("010F000007B1F7" + std::string(247 * 2, 'F'));
  EXPECT_EQ(master_->exchange(longest + "0", kSilence), "");
  EXPECT_EQ(master_->exchange(longest), ":018F036D");
  master_->sendRaw(":010300000001FB\n");  // LF without CR
  EXPECT_EQ(master_->reply(kSilence), "");
  master_->sendRaw("\x13noise:0103:01030000");  // noise, then a ':' that starts over
  master_->send("0001FB");
  EXPECT_EQ(master_->reply(), ":01030204D224\r\n");
  // Bit 7 set on every character, as a pty may carry it from an 8-bit sender.
  std::string high = ":010300000001FB\r\n";
  for (char& c : high) c = static_cast<char>(c | 0x80);
  master_->sendRaw(high);
  EXPECT_EQ(master_->reply(), ":01030204D224\r\n");
}

// The serial line's rule, which the monitor applies too: a silence of more than 1 s between two
// characters breaks the frame.
TEST_F(SlaveTest, a_silence_of_more_than_a_second_inside_a_request_gets_no_reply) {
  const std::string logPath = "/tmp/vorten-slave-test-silence-" + std::to_string(getpid());
  start({"--log", logPath});
  for (const milliseconds pause : {1300ms, 100ms}) {
    SCOPED_TRACE(pause.count());
    master_->sendRaw(":0103000000");
    std::this_thread::sleep_for(pause);
    master_->sendRaw("01FB\r\n");
    EXPECT_EQ(master_->reply(pause > 1s ? kSilence : kReplyLimit),
              pause > 1s ? "" : ":01030204D224\r\n");
  }
  ASSERT_EQ(slave_->stop(), 0);
  std::ifstream log(logPath);
  const std::string logged{std::istreambuf_iterator<char>(log), {}};
  std::remove(logPath.c_str());
  const std::regex expected(R"(^[0-9.]+ in :010300000001FB \(silence of more than 1 s\)\n)"
                            R"([0-9.]+ in :010300000001FB\n[0-9.]+ out :01030204D224\n$)");
  EXPECT_TRUE(std::regex_match(logged, expected)) << logged;
}

TEST_F(SlaveTest, broadcast_writes_stick_without_a_reply) {
  start();
  static const Exchange kSteps[] = {
      {":00060000000AF0", ""},
      {":000F000000020100EE", ""},  // coils 0, 1 off
      {":010300000001FB", ":010302000AF0"},
      {":010100000002FC", ":01010100FD"},
  };
  expectExchanges(*master_, std::begin(kSteps), std::end(kSteps));
}

TEST_F(SlaveTest, unit_option_sets_the_address_answered) {
  start({"--unit", "7"});
  EXPECT_EQ(master_->exchange(":070300000001F5"), ":07030204D21E");
  EXPECT_EQ(master_->exchange(":010300000001FB", kSilence), "");
}

TEST_F(SlaveTest, unit_list_answers_each_listed_unit_from_tables_of_its_own) {
  start({"--unit", "1,5,10-20"});
  EXPECT_EQ(slave_->firstLine().rfind("vorten-slave: serving units 1,5,10-20 on /dev/pts/", 0), 0u)
      << slave_->firstLine();
  for (const unsigned unit : {1u, 5u, 10u, 15u, 20u}) {
    SCOPED_TRACE(unit);
    char request[8];
    std::snprintf(request, sizeof request, "%02X", unit);
    const std::string reply = master_->exchange(withLrc(request + std::string("0300000001")));
    EXPECT_EQ(reply, withLrc(request + std::string("030204D2")));
  }
  static const Exchange kSteps[] = {
      {":020300000001FA", ""},                 // 2 is not listed
      {":150300000001E7", ""},                 // nor 21
      {":050600000007EE", ":050600000007EE"},  // unit 5's holding 0 = 7
      {":050300000001F7", ":0503020007EF"},    //
      {":010300000001FB", ":01030204D224"},    // unit 1's is still 1234
      {":00060001000BEE", ""},                 // a broadcast write reaches every unit
      {":010300010001FA", ":010302000BEF"},    //
      {":140300010001E7", ":140302000BDC"},    //
  };
  expectExchanges(*master_, std::begin(kSteps), std::end(kSteps));
}

// --- Wire mode ---

namespace wire = platform::wire;

// What the master's receiver made of the slave's reply, one entry per character: hex digits, 'p'
// for a parity error, 'f' for a framing error, "brk" for a break.
std::string shownHeard(const std::vector<wire::Received>& heard) {
  std::string text;
  for (const wire::Received& r : heard) {
    char item[8];
    std::snprintf(item, sizeof item, "%s%02X%s%s", text.empty() ? "" : " ", r.c,
                  r.parityError ? "p" : "", r.framingError ? "f" : "");
    text += r.lineBreak ? (text.empty() ? "brk" : " brk") : item;
  }
  return text;
}

// Sends text as symbols from a master with `master` settings and gives what that master's UART
// hears until an LF without an error, or until limit; bytesPerChar tells how the reply came.
std::string wireExchange(MasterEnd& master, const wire::Settings& settings, const std::string& text,
                         milliseconds limit, double* bytesPerChar = nullptr) {
  const std::vector<uint8_t> bytes = wire::encodeBurst(settings, text + "\r\n");
  master.sendRaw(std::string(bytes.begin(), bytes.end()));
  wire::Receiver receiver(settings);
  std::vector<wire::Received> heard;
  std::string got;
  const auto deadline = Clock::now() + limit;
  const auto hasLf = [&heard] {
    return std::any_of(heard.begin(), heard.end(),
                       [](const wire::Received& r) { return r.c == '\n' && !r.faulty(); });
  };
  while (Clock::now() < deadline && !hasLf()) {
    const std::string more = master.everything(20ms);
    got += more;
    receiver.take({reinterpret_cast<const uint8_t*>(more.data()), more.size()}, heard);
  }
  receiver.idle(heard);
  if (bytesPerChar != nullptr && !heard.empty()) *bytesPerChar = double(got.size()) / heard.size();
  return shownHeard(heard);
}

// The hex of each character of text, as shownHeard shows a clean reception.
std::string cleanly(const std::string& text) {
  std::vector<wire::Received> heard;
  for (const char c : text) heard.push_back({static_cast<uint8_t>(c)});
  return shownHeard(heard);
}

struct WireCase {
  const char* name;
  wire::Settings slave;
  wire::Settings master;
  const char* heard;    // "" for no reply; "clean" for the ordinary reply heard cleanly
  const char* logNote;  // the note of the request's log line, or nullptr for no line
};

class WireModeTest : public SlaveTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(WireModeTest, the_slave_hears_and_answers_as_a_device_at_its_own_setting) {
  const WireCase& c = GetParam();
  const std::string logPath = "/tmp/vorten-slave-wire-log-" + std::to_string(getpid());
  start({"--wire", "--baud", std::to_string(c.slave.baud), "--format",
         wire::formatName(c.slave.format), "--log", logPath});
  EXPECT_TRUE(slave_->firstLine().ends_with(" in wire mode at " + std::to_string(c.slave.baud) +
                                            " " + wire::formatName(c.slave.format)))
      << slave_->firstLine();
  const bool silent = *c.heard == '\0';
  double bytesPerChar = 0;
  const std::string heard = wireExchange(*master_, c.master, ":010300000001FB",
                                         silent ? kSilence : kReplyLimit, &bytesPerChar);
  const std::string reply = ":01030204D224\r\n";
  EXPECT_EQ(heard, std::string(c.heard) == "clean" ? cleanly(reply) : c.heard);
  if (!silent) {
    EXPECT_EQ(bytesPerChar, 2.0);
  }
  ASSERT_EQ(slave_->stop(), 0);

  std::ifstream log(logPath);
  std::string first;
  std::getline(log, first);
  std::remove(logPath.c_str());
  if (c.logNote == nullptr) {
    EXPECT_EQ(first, "");
  } else {
    const std::string ending = *c.logNote == '\0'
                                   ? " in :010300000001FB"
                                   : " in :010300000001FB (" + std::string(c.logNote) + ")";
    EXPECT_TRUE(first.ends_with(ending)) << first;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, WireModeTest,
    ::testing::Values(
        WireCase{
            "same_9600_7E1", {9600, wire::Format::f7E1}, {9600, wire::Format::f7E1}, "clean", ""},
        WireCase{"same_115200_8O1",
                 {115200, wire::Format::f8O1},
                 {115200, wire::Format::f8O1},
                 "clean",
                 ""},
        WireCase{
            "same_1200_8N2", {1200, wire::Format::f8N2}, {1200, wire::Format::f8N2}, "clean", ""},
        // The slave's UART sees parity errors ('1', 'B' have an odd number of ones): no reply.
        WireCase{"master_8N1_slave_7E1",
                 {9600, wire::Format::f7E1},
                 {9600, wire::Format::f8N1},
                 "",
                 "parity error"},
        // The master's parity bit (0 for '1') sits where the slave wants its stop bit.
        WireCase{"master_8O1_slave_8N1",
                 {9600, wire::Format::f8N1},
                 {9600, wire::Format::f8O1},
                 "",
                 "framing error"},
        // Twice too fast or twelve times too slow: never a frame at all.
        WireCase{"master_19200_slave_9600",
                 {9600, wire::Format::f7E1},
                 {19200, wire::Format::f7E1},
                 "",
                 nullptr},
        WireCase{"master_9600_slave_115200",
                 {115200, wire::Format::f8N1},
                 {9600, wire::Format::f8N1},
                 "",
                 nullptr},
        // An 8N1 slave takes 7 bits of each character and so hears a 7E1 master; its 8N1 reply
        // sends 0 where the master wants the parity bit: each character with an odd number of
        // ones ('1', '2', '4', CR) is heard with a parity error.
        WireCase{"master_7E1_slave_8N1",
                 {9600, wire::Format::f8N1},
                 {9600, wire::Format::f7E1},
                 "3A 30 31p 30 33 30 32p 30 34p 44 32p 32p 34p 0Dp 0A",
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Faults ---

struct FaultCase {
  std::vector<std::string> args;
  const char* reply;
};

class FaultTest : public SlaveTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, option_produces_the_fault_it_names) {
  start(GetParam().args);
  EXPECT_EQ(master_->exchange(":010300000001FB"), GetParam().reply);
}

// A test name from a command line: "--noise junk" gives noise_junk.
std::string argsName(const std::vector<std::string>& args) {
  std::string words;
  for (const std::string& arg : args) words += arg + " ";
  std::string name;
  for (const char ch : words) {
    if (std::isalnum(static_cast<unsigned char>(ch)) != 0)
      name += ch;
    else if (!name.empty() && name.back() != '_')
      name += '_';
  }
  if (!name.empty()) name.pop_back();  // the '_' of the last space
  return name;
}

INSTANTIATE_TEST_SUITE_P(Replies, FaultTest,
                         ::testing::Values(FaultCase{{"--bad-lrc"}, ":01030204D225"},
                                           FaultCase{{"--lower-case"}, ":01030204d224"},
                                           FaultCase{{"--noise", "junk"}, "junk:01030204D224"},
                                           FaultCase{{"--wrong-unit"}, ":02030204D223"},
                                           FaultCase{{"--exception", "4"}, ":01830478"},
                                           FaultCase{{"--exception=6"}, ":01830676"}),
                         [](const auto& info) { return argsName(info.param.args); });

TEST_F(SlaveTest, faults_1_makes_only_the_first_reply_faulty) {
  start({"--bad-lrc", "--faults", "1"});
  EXPECT_EQ(master_->exchange(":010300000001FB"), ":01030204D225");
  EXPECT_EQ(master_->exchange(":010300000001FB"), ":01030204D224");
  EXPECT_EQ(master_->exchange(":010300000001FB"), ":01030204D224");
}

TEST_F(SlaveTest, no_reply_still_carries_out_the_request) {
  start({"--no-reply", "--faults", "1"});
  EXPECT_EQ(master_->exchange(":01060005006391", 500ms), "");
  EXPECT_EQ(master_->exchange(":010300050001F6"), ":010302006397");
}

TEST_F(SlaveTest, delay_holds_the_reply_back) {
  start({"--delay", "300"});
  const auto sent = Clock::now();
  master_->send(":010300000001FB");
  EXPECT_EQ(master_->reply(200ms), "");
  EXPECT_EQ(master_->reply(), ":01030204D224\r\n");
  EXPECT_GE(Clock::now() - sent, 300ms);
}

TEST_F(SlaveTest, gap_spaces_the_characters_of_the_reply) {
  start({"--gap", "20"});
  const auto sent = Clock::now();
  master_->send(":010300000001FB");
  const std::string early = master_->everything(100ms);  // started, but far from done
  EXPECT_FALSE(early.empty());
  EXPECT_LT(early.size(), 15u);  // (some 5 by then; a loaded machine reads later)
  EXPECT_EQ(early + master_->reply(), ":01030204D224\r\n");
  EXPECT_GE(Clock::now() - sent, 14 * 20ms);
}

TEST_F(SlaveTest, late_replies_after_the_masters_time_out) {
  start({"--late"});
  const auto sent = Clock::now();
  master_->send(":010300000001FB");
  EXPECT_EQ(master_->reply(1200ms), "");
  EXPECT_EQ(master_->reply(), ":01030204D224\r\n");
  EXPECT_GE(Clock::now() - sent, 1500ms);
}

TEST_F(SlaveTest, endless_reply_never_ends_until_a_new_request) {
  start({"--endless", "--faults", "1"});
  master_->send(":010300000001FB");
  const std::string stream = master_->everything(300ms);
  ASSERT_GT(stream.size(), 30u);
  EXPECT_EQ(stream.substr(0, 7), ":010302");
  EXPECT_EQ(stream.find_first_not_of("0123456789ABCDEF", 1), std::string::npos) << stream;

  // What the slave wrote before it read the request still arrives ahead of the reply: stream
  // digits, then the reply itself.
  const std::string reply = master_->exchange(":010300000001FB");
  ASSERT_TRUE(reply.ends_with(":01030204D224")) << reply;
  const std::string before = reply.substr(0, reply.size() - 13);
  EXPECT_EQ(before.find_first_not_of("0123456789ABCDEF"), std::string::npos) << reply;
  EXPECT_EQ(master_->everything(100ms), "");  // the stream has stopped
}

// A master that gave up on a reply and went away finds the line clean when it sends again.
TEST_F(SlaveTest, a_new_request_drops_an_old_reply_nobody_read) {
  start({"--late", "200", "--faults", "1"});
  master_->send(":010300000001FB");
  master_.reset();
  std::this_thread::sleep_for(400ms);  // the late reply is out, with nobody there to read it
  MasterEnd again(slave_->link());
  again.send(":010300090002F1");
  std::this_thread::sleep_for(100ms);  // the slave has seen the request before the reply is read
  EXPECT_EQ(again.reply(), ":01030404DB04DC39\r\n");
}

// --- Log, link and life cycle ---

TEST_F(SlaveTest, log_has_one_stamped_line_per_frame_in_and_out) {
  const std::string logPath = "/tmp/vorten-slave-test-log-" + std::to_string(getpid());
  start({"--log", logPath});
  master_->exchange(":010300000001FB");
  master_->exchange(":010300000001FC", kSilence);
  ASSERT_EQ(slave_->stop(), 0);

  std::ifstream log(logPath);
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  std::remove(logPath.c_str());
  const char* kExpected[] = {
      "in :010300000001FB",
      "out :01030204D224",
      "in :010300000001FC (bad LRC)",
  };
  ASSERT_EQ(lines.size(), std::size(kExpected));
  const std::regex stamped(R"(^([0-9]+\.[0-9]{6}) (.*)$)");
  double previous = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, stamped));
    EXPECT_EQ(m[2].str(), kExpected[i]);
    EXPECT_GE(std::stod(m[1].str()), previous);
    previous = std::stod(m[1].str());
  }
}

std::size_t occurrences(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// A FIFO nobody reads yet: the start does not wait for a reader, and one that comes later gets the
// lines; once the pipe is full, lines are dropped (told once) and the slave answers on.
TEST_F(SlaveTest, log_to_a_fifo_never_holds_the_slave_up) {
  char dirTemplate[] = "/tmp/vorten-slave-fifo-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  const std::string fifo = dir + "/log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  start({"--log", fifo});
  EXPECT_EQ(master_->exchange(":010300000001FB"), ":01030204D224");

  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const std::string early = readFrom(reader, 500ms, false);
  EXPECT_NE(early.find(" in :010300000001FB\n"), std::string::npos) << early;
  EXPECT_NE(early.find(" out :01030204D224\n"), std::string::npos) << early;
  fcntl(reader, F_SETPIPE_SZ, 4096);  // the smallest pipe, filled by a few dozen lines
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(master_->exchange(":010300000001FB"), ":01030204D224") << i;
  }
  EXPECT_EQ(slave_->stop(), 0);
  const std::string errors = slave_->errors();
  EXPECT_EQ(occurrences(errors, "lines that cannot be written at once are dropped"), 1u) << errors;
  EXPECT_NE(errors.find(" log lines dropped"), std::string::npos) << errors;
  close(reader);
  std::filesystem::remove_all(dir);
}

// A log that cannot grow: a full disk (ENOSPC) and a file size limit (SIGXFSZ, EFBIG).
struct StuckLogCase {
  const char* name;
  const char* path;  // nullptr: a file in the test directory
  void (*inChild)();
};

class StuckLogTest : public ::testing::TestWithParam<StuckLogCase> {};

TEST_P(StuckLogTest, a_log_that_cannot_be_written_does_not_stop_the_slave) {
  char dirTemplate[] = "/tmp/vorten-slave-log-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  const std::string log = GetParam().path != nullptr ? GetParam().path : dir + "/log";
  SlaveProcess slave({"--log", log}, true, GetParam().inChild);
  ASSERT_FALSE(slave.firstLine().empty()) << slave.errors();
  MasterEnd master(slave.link());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(master.exchange(":010300000001FB"), ":01030204D224") << i;
  EXPECT_EQ(slave.stop(), 0);
  EXPECT_EQ(occurrences(slave.errors(), "lines that cannot be written at once are dropped"), 1u)
      << slave.errors();
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Logs, StuckLogTest,
                         ::testing::Values(StuckLogCase{"full_disk", "/dev/full", nullptr},
                                           StuckLogCase{
                                               "file_size_limit", nullptr,
                                               [] {
                                                 const rlimit limit{200, 200};  // a few lines
                                                 setrlimit(RLIMIT_FSIZE, &limit);
                                               }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SlaveTest, first_line_names_the_pty_the_link_points_to) {
  start();
  const std::regex announced(R"(^vorten-slave: serving unit 1 on (/dev/pts/[0-9]+)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(slave_->firstLine(), m, announced)) << slave_->firstLine();
  EXPECT_EQ(std::filesystem::read_symlink(slave_->link()).string(), m[1].str());
}

class StopSignalTest : public SlaveTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignalTest, signal_ends_cleanly_and_removes_the_link) {
  start();
  EXPECT_TRUE(std::filesystem::is_symlink(slave_->link()));
  EXPECT_EQ(slave_->stop(GetParam()), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(slave_->link())));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) {
                           return std::string("SIG") + sigabbrev_np(info.param);
                         });

// A pty of the test's own; its far end exists while the object lives.
class OwnPty {
 public:
  OwnPty() {
    fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ >= 0 && grantpt(fd_) == 0 && unlockpt(fd_) == 0) path_ = ptsname(fd_);
  }
  ~OwnPty() {
    if (fd_ >= 0) close(fd_);
  }
  OwnPty(const OwnPty&) = delete;
  OwnPty& operator=(const OwnPty&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// What a case puts at the link path before the slave starts.
using LinkSetup = void (*)(const std::string& link, const OwnPty& pty);

struct RefusedLinkCase {
  const char* name;
  LinkSetup setUp;
};

std::string describe(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::file_status st = fs::symlink_status(path);
  if (fs::is_symlink(st)) return "symlink to " + fs::read_symlink(path).string();
  if (fs::is_directory(st)) return "directory";
  std::ifstream in(path);
  return "file " + std::string(std::istreambuf_iterator<char>(in), {});
}

// What is at the link and at the file a case may point it to.
std::string linkSpot(const std::string& link) {
  return describe(link) + " / " + describe(link + ".target");
}

const RefusedLinkCase kRefusedLinks[] = {
    {"regular_file",
     [](const std::string& link, const OwnPty&) { std::ofstream(link) << "precious"; }},
    {"directory",
     [](const std::string& link, const OwnPty&) { std::filesystem::create_directory(link); }},
    {"symlink_to_a_file",
     [](const std::string& link, const OwnPty&) {
       std::ofstream(link + ".target") << "precious";
       std::filesystem::create_symlink(link + ".target", link);
     }},
    {"symlink_to_a_pty_in_use",
     [](const std::string& link, const OwnPty& pty) {
       std::filesystem::create_symlink(pty.path(), link);
     }},
    {"symlink_past_dev_pts",
     [](const std::string& link, const OwnPty&) {
       std::filesystem::create_symlink("/dev/pts/../../nonexistent", link);
     }},
};

class RefusedLinkTest : public ::testing::TestWithParam<RefusedLinkCase> {};

TEST_P(RefusedLinkTest, anything_but_an_old_pty_link_is_left_alone_and_refused) {
  char dirTemplate[] = "/tmp/vorten-slave-test-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  const std::string link = dir + "/port";
  OwnPty pty;
  ASSERT_FALSE(pty.path().empty());
  GetParam().setUp(link, pty);
  const std::string before = linkSpot(link);
  {
    SlaveProcess slave({"--link", link}, false);
    EXPECT_EQ(slave.waitExit(2000ms), 1);
    EXPECT_EQ(slave.firstLine(), "");
    const std::string errors = slave.errors();
    EXPECT_EQ(errors.rfind("vorten-slave: --link " + link + ": not replaced: ", 0), 0u) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  }
  EXPECT_EQ(linkSpot(link), before);
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(AtTheLink, RefusedLinkTest, ::testing::ValuesIn(kRefusedLinks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SlaveLink, an_old_link_to_a_pty_that_is_gone_is_taken_over_and_removed_at_the_end) {
  char dirTemplate[] = "/tmp/vorten-slave-test-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  const std::string link = dir + "/port";
  // Past kernel.pty.max (at most 1048576): no other test can be given that pty meanwhile.
  const std::string gone = "/dev/pts/99999999";
  ASSERT_FALSE(std::filesystem::exists(gone));
  std::filesystem::create_symlink(gone, link);
  {
    SlaveProcess slave({"--link", link}, false);
    ASSERT_FALSE(slave.firstLine().empty()) << slave.errors();
    MasterEnd master(link);
    EXPECT_EQ(master.exchange(":010300000001FB"), ":01030204D224");
    EXPECT_EQ(slave.stop(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  std::filesystem::remove_all(dir);
}

TEST_F(SlaveTest, at_the_end_only_the_link_it_made_is_removed) {
  start();
  std::filesystem::remove(slave_->link());
  std::ofstream(slave_->link()) << "someone else's";
  EXPECT_EQ(slave_->stop(), 0);
  EXPECT_EQ(describe(slave_->link()), "file someone else's");
}

TEST_F(SlaveTest, master_closing_and_reopening_causes_no_hang_up_and_no_spin) {
  start();
  EXPECT_EQ(master_->exchange(":010300000001FB"), ":01030204D224");
  master_.reset();
  std::this_thread::sleep_for(500ms);  // idle with nobody on the far end
  MasterEnd again(slave_->link());
  EXPECT_EQ(again.exchange(":010300000001FB"), ":01030204D224");

  rusage usage{};
  ASSERT_EQ(slave_->stop(SIGTERM, &usage), 0);
  const auto cpuUs = usage.ru_utime.tv_sec * 1000000L + usage.ru_utime.tv_usec +
                     usage.ru_stime.tv_sec * 1000000L + usage.ru_stime.tv_usec;
  EXPECT_LT(cpuUs, 200000L);  // a spinning loop would have burnt the whole half second
}

// --device: the far end of a pty of the test's own stands in for a serial device.
TEST(SlaveDevice, serves_a_device_in_raw_7n2_and_restores_its_settings) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string device = ptsname(master);
  const int held = open(device.c_str(), O_RDWR | O_NOCTTY);  // keeps the settings observable
  ASSERT_GE(held, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(held, &before), 0);

  SlaveProcess slave({"--device", device, "--baud", "19200"}, false);
  EXPECT_EQ(slave.firstLine(), "vorten-slave: serving unit 1 on " + device);
  termios during{};
  ASSERT_EQ(tcgetattr(held, &during), 0);
  EXPECT_NE(during.c_cflag & CSTOPB, 0u);  // a pty keeps CS8 whatever CSIZE is asked for
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_EQ(cfgetospeed(&during), static_cast<speed_t>(B19200));

  const char request[] = ":010300000001FB\r\n";
  ASSERT_EQ(write(master, request, sizeof request - 1), static_cast<ssize_t>(sizeof request - 1));
  EXPECT_EQ(readFrom(master, kReplyLimit, true), ":01030204D224\r\n");

  EXPECT_EQ(slave.stop(), 0);
  termios after{};
  ASSERT_EQ(tcgetattr(held, &after), 0);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  close(held);
  close(master);
}

struct CommandLineCase {
  std::vector<std::string> args;
  int status;
};

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, ends_with_the_status_for_its_arguments) {
  SlaveProcess slave(GetParam().args, false);
  EXPECT_EQ(slave.waitExit(2000ms), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineTest,
    ::testing::Values(
        CommandLineCase{{"--help"}, 0}, CommandLineCase{{"--bogus"}, 2},
        CommandLineCase{{"--unit", "0"}, 2}, CommandLineCase{{"--unit"}, 2},
        CommandLineCase{{"--baud", "12345"}, 2}, CommandLineCase{{"--range", "9-1"}, 2},
        CommandLineCase{{"--no-reply=1"}, 2}, CommandLineCase{{"--device", "/nonexistent/tty"}, 1},
        CommandLineCase{{"--version"}, 0}, CommandLineCase{{"--unit", "1,"}, 2},
        CommandLineCase{{"--unit", "0,1"}, 2}, CommandLineCase{{"--unit", "9-3"}, 2},
        CommandLineCase{{"--unit", "1-256"}, 2}, CommandLineCase{{"--unit", "1,,2"}, 2},
        CommandLineCase{{"--format", "7E1"}, 2}, CommandLineCase{{"--wire", "--format", "9N1"}, 2},
        CommandLineCase{{"--wire", "--device", "/dev/null"}, 2}),
    [](const auto& info) { return argsName(info.param.args); });

TEST(SlaveVersion, version_prints_the_build_version) {
  SlaveProcess slave({"--version"}, false);
  EXPECT_EQ(slave.firstLine(), "vorten-slave " VORTEN_VERSION);
  EXPECT_EQ(slave.waitExit(2000ms), 0);
}

TEST(SlaveHelp, help_lists_every_option) {
  SlaveProcess slave({"--help"}, false);
  EXPECT_EQ(slave.firstLine().rfind("Usage: vorten-slave", 0), 0u) << slave.firstLine();
  const std::string text = slave.moreOutput(2000ms);
  for (const char* option :
       {"--unit",    "--link",       "--device",    "--baud",    "--8n1",     "--range",
        "--log",     "--no-reply",   "--delay",     "--gap",     "--bad-lrc", "--lower-case",
        "--noise",   "--wrong-unit", "--exception", "--endless", "--late",    "--faults",
        "--version", "--format",     "--wire"}) {
    EXPECT_NE(text.find(option), std::string::npos) << option;
  }
}

}  // namespace
