// The host side of a COM port on a real pty: the line holds the slave side, the test plays the
// far end on the master side.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/board/hostrunner.h"
#include "platform/host/lines/log/trafficlog.h"
#include "platform/host/lines/tty/ttyline.h"
#include "tests/support/pty.h"

namespace {

using namespace std::chrono_literals;
using platform::LineParams;
using platform::ModemInputs;
using platform::Parity;
using platform::TtyLine;
using SteadyClock = std::chrono::steady_clock;
using testpty::Pty;

// Runs the line's host side as the device thread would, until `count` characters were taken or
// the time is up.
std::string receive(TtyLine& line, std::size_t count, std::chrono::milliseconds limit = 1000ms) {
  std::string got;
  const auto deadline = SteadyClock::now() + limit;
  while (got.size() < count && SteadyClock::now() < deadline) {
    for (int c; got.size() < count && (c = line.receive()) >= 0;) got += static_cast<char>(c);
    if (line.fd() < 0) break;
    pollfd pfd{line.fd(), line.events(), 0};
    poll(&pfd, 1, 10);
    line.service(pfd.revents);
  }
  return got;
}

// Another descriptor on the slave, to look at its settings from outside the line.
int openSlave(const Pty& pty) {
  return open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
}

bool sameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc) &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

TEST(TtyLine, raw_mode_passes_every_byte_unchanged_without_echo) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  TtyLine line("COM1", pty.slave());
  line.activate();
  ASSERT_TRUE(line.isOpen());
  line.setParams({9600, 8, Parity::none, 1});

  const std::string bytes = std::string("A\r\nB\x03\x11\x13\x7f\x1a\n") + '\0' + "\xff";
  pty.write(bytes);
  EXPECT_EQ(receive(line, bytes.size()), bytes);
  EXPECT_EQ(pty.read(1, 100ms), "") << "no echo";

  for (const char c : std::string(":01\r\n")) EXPECT_TRUE(line.send(static_cast<uint8_t>(c)));
  EXPECT_EQ(pty.read(5, 100ms), "") << "what is sent waits for the flush";
  line.flush();
  EXPECT_EQ(pty.read(5, 1000ms), ":01\r\n") << "no CR LF translation on output";
}

TEST(TtyLine, a_pty_has_no_modem_lines_and_reports_cts_dsr_dcd_on) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  TtyLine line("COM1", pty.slave());
  line.activate();
  line.setModem(true, true);
  EXPECT_EQ(line.modemInputs(), ModemInputs{});
  EXPECT_EQ(line.serviceIntervalNs(), -1) << "nothing to sample";
  line.setModem(false, false);
  line.service(0);
  EXPECT_EQ(line.modemInputs(), ModemInputs{});
}

TEST(TtyLine, input_waiting_before_the_opening_is_flushed) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  const int other = openSlave(pty);
  ASSERT_GE(other, 0);
  pty.write("stale reply\n");
  std::this_thread::sleep_for(20ms);

  TtyLine line("COM1", pty.slave());
  line.activate();
  pty.write("fresh");
  EXPECT_EQ(receive(line, 5), "fresh");
  EXPECT_EQ(receive(line, 1, 50ms), "");
  close(other);
}

TEST(TtyLine, settings_are_restored_exactly_on_every_way_out) {
  enum class Way { release, destruction };
  for (const Way way : {Way::release, Way::destruction}) {
    SCOPED_TRACE(way == Way::release ? "release" : "destruction");
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const int other = openSlave(pty);
    ASSERT_GE(other, 0);
    termios found{};
    ASSERT_EQ(tcgetattr(other, &found), 0);

    auto line = std::make_unique<TtyLine>("COM1", pty.slave());
    line->activate();
    line->setParams({19200, 7, Parity::even, 2});
    termios during{};
    ASSERT_EQ(tcgetattr(other, &during), 0);
    EXPECT_FALSE(sameSettings(found, during));
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);

    if (way == Way::release) {
      line->release();
      EXPECT_FALSE(line->isOpen());
    }
    line.reset();
    termios after{};
    ASSERT_EQ(tcgetattr(other, &after), 0);
    EXPECT_TRUE(sameSettings(found, after));
    close(other);
  }
}

TEST(TtyLine, speed_and_stop_bits_stick_on_a_pty_whatever_the_word_length) {
  struct Case {
    LineParams params;
    speed_t speed;
    bool twoStops;
  };
  const Case kCases[] = {
      {{9600, 8, Parity::none, 1}, B9600, false},
      {{9600, 7, Parity::none, 2}, B9600, true},  // only the stop bits and word length change
      {{9600, 7, Parity::none, 2}, B9600, true},  // nothing changes
      {{38400, 7, Parity::none, 2}, B38400, true},
      {{19200, 8, Parity::odd, 1}, B19200, false},
      {{3840, 7, Parity::mark, 2}, B4800, true},  // divisor 30: the nearest standard speed
      {{115200, 5, Parity::space, 1}, B115200, false},
  };
  Pty pty;
  ASSERT_TRUE(pty.ok());
  const int other = openSlave(pty);
  ASSERT_GE(other, 0);
  TtyLine line("COM1", pty.slave());
  line.activate();
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.params.baud) + " baud, " + std::to_string(c.params.dataBits) +
                 " bits, " + std::to_string(c.params.stopBits) + " stop");
    line.setParams(c.params);
    termios now{};
    ASSERT_EQ(tcgetattr(other, &now), 0);
    EXPECT_EQ(cfgetospeed(&now), c.speed);
    EXPECT_EQ((now.c_cflag & CSTOPB) != 0, c.twoStops);
  }
  pty.write("ok");
  EXPECT_EQ(receive(line, 2), "ok") << "the line still works";
  close(other);
}

TEST(TtyLine, a_device_that_cannot_be_opened_is_reported_once_and_stays_quiet) {
  TtyLine line("COM3", "/nonexistent/ttyVORTEN9");
  testing::internal::CaptureStderr();
  line.activate();
  line.activate();
  line.service(0);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said,
            "VORTEN: COM3: cannot open /nonexistent/ttyVORTEN9: No such file or directory\r\n");
  EXPECT_FALSE(line.isOpen());
  EXPECT_TRUE(line.send('x')) << "the character is lost, the transmitter goes on";
  EXPECT_FALSE(line.txBusy());
  EXPECT_EQ(line.receive(), -1);
  EXPECT_EQ(line.fd(), -1);
  EXPECT_EQ(line.events(), 0);
  EXPECT_GT(line.serviceIntervalNs(), 500 * 1000 * 1000) << "retried slowly";
}

TEST(TtyLine, a_hang_up_takes_the_line_out_of_the_poll_set) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  TtyLine line("COM1", pty.slave());
  line.activate();
  ASSERT_GE(line.fd(), 0);
  pty.closeMaster();

  for (int i = 0; i < 100 && line.fd() >= 0; ++i) {
    pollfd pfd{line.fd(), line.events(), 0};
    poll(&pfd, 1, 10);
    line.service(pfd.revents);
  }
  EXPECT_EQ(line.fd(), -1);
  EXPECT_EQ(line.events(), 0);
  EXPECT_FALSE(line.isOpen());
  EXPECT_GT(line.serviceIntervalNs(), 500 * 1000 * 1000) << "the reopening waits about a second";

  const auto start = SteadyClock::now();
  for (int i = 0; i < 1000; ++i) line.service(0);
  EXPECT_LT(SteadyClock::now() - start, 100ms) << "service returns at once while it is down";
  EXPECT_FALSE(line.isOpen());
  EXPECT_TRUE(line.send('x'));
  EXPECT_EQ(line.receive(), -1);
}

TEST(TtyLine, a_hung_up_line_does_not_spin_the_device_thread) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  platform::Lines lines;
  lines[0] = std::make_unique<TtyLine>("COM1", pty.slave());
  platform::HostRunner machine(std::move(lines));
  machine.out(0x3FB, 0x80);  // the UART is programmed: the device opens
  machine.out(0x3F8, 12);
  machine.out(0x3FB, 0x03);
  auto& line = *static_cast<TtyLine*>(machine.line(0));
  pty.write("x");
  pty.closeMaster();
  std::this_thread::sleep_for(50ms);

  timespec before{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
  std::this_thread::sleep_for(300ms);
  timespec after{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
  const double cpu = static_cast<double>(after.tv_sec - before.tv_sec) +
                     static_cast<double>(after.tv_nsec - before.tv_nsec) * 1e-9;
  EXPECT_LT(cpu, 0.05) << "seconds of CPU in 0.3 s idle";
  machine.shutdown();
  EXPECT_FALSE(line.isOpen());
}

}  // namespace

namespace {

TEST(TtyLine, output_the_far_end_never_takes_is_dropped_after_a_second) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  TtyLine line("COM1", pty.slave());
  line.activate();
  ASSERT_GE(line.fd(), 0);
  // Nobody reads the master: the kernel's buffers fill and the line holds a character. The pty
  // moves what was written over to the master's side a moment later (a kernel work item), which
  // frees room again: the filling goes on until a pause frees none.
  const auto fill = [&line] {
    for (int sent = 0; sent < 1000000; ++sent) {
      if (line.send('x')) continue;
      line.flush();
      if (line.txBusy()) return true;
    }
    return false;
  };
  for (int round = 0; round < 100; ++round) {
    ASSERT_TRUE(fill()) << "the host stopped taking output";
    std::this_thread::sleep_for(20ms);
    line.flush();
    if (line.txBusy()) break;
  }
  ASSERT_TRUE(line.txBusy()) << "the kernel's buffers never stayed full";
  const auto start = SteadyClock::now();
  while (line.txBusy() && SteadyClock::now() - start < 3s) {
    pollfd pfd{line.fd(), line.events(), 0};
    const int64_t interval = line.serviceIntervalNs();
    ASSERT_GE(interval, 0) << "a held character asks to be looked at again";
    poll(&pfd, 1, static_cast<int>(interval / 1000000) + 1);
    line.service(pfd.revents);
  }
  const auto waited = SteadyClock::now() - start;
  EXPECT_FALSE(line.txBusy()) << "the transmitter never stays stuck";
  EXPECT_GE(waited, 900ms);
  line.release();
}

}  // namespace

// The 7-bit formats on a line whose device refuses 7 data bits: a pty taken for a wire reads back
// CS8, so the line sends each character as the 8N1 byte of the same waveform and checks bit 7 of
// what it receives.
namespace {

using platform::CharFormat;
using platform::TtyOptions;

// ':' has four ones, '1' three, 'C' three, CR three, LF two, DEL seven.
const std::string characters = ":1C\r\n\x7f";

struct WireFormatCase {
  CharFormat format;
  const char* name;
  std::string wire;  // `characters` as the 8N1 bytes on the wire
  int flag;          // what a wrong bit 7 is taken for
};

const WireFormatCase wireFormatCases[] = {
    {CharFormat::n2, "7N2", "\xBA\xB1\xC3\x8D\x8A\xFF", platform::rxFramingError},  // a stop bit
    {CharFormat::e1, "7E1", "\x3A\xB1\xC3\x8D\x0A\xFF", platform::rxParityError},
    {CharFormat::o1, "7O1", "\xBA\x31\x43\x0D\x8A\x7F", platform::rxParityError},
};

void sendAll(TtyLine& line, const std::string& text) {
  for (const char c : text) ASSERT_TRUE(line.send(static_cast<uint8_t>(c)));
  line.flush();
}

// What receive() gives for `count` characters, flags included.
std::vector<int> receiveFlagged(TtyLine& line, std::size_t count) {
  std::vector<int> got;
  const auto deadline = SteadyClock::now() + 1000ms;
  while (got.size() < count && SteadyClock::now() < deadline) {
    for (int c; got.size() < count && (c = line.receive()) >= 0;) got.push_back(c);
    pollfd pfd{line.fd(), line.events(), 0};
    poll(&pfd, 1, 10);
    line.service(pfd.revents);
  }
  return got;
}

std::vector<int> flagged(const std::string& text, int flag) {
  std::vector<int> out;
  for (const char c : text) out.push_back(static_cast<uint8_t>(c) | flag);
  return out;
}

// The subcommands program the UART with the line's own format: the line follows its LCR, not
// the --format of the menus.
TEST(TtyLine, a_line_that_follows_the_uart_takes_its_parity_and_stop_bits) {
  const Parity parities[] = {Parity::none, Parity::even, Parity::odd};
  const uint8_t stops[] = {2, 1, 1};
  for (std::size_t i = 0; i < std::size(wireFormatCases); ++i) {
    const WireFormatCase& w = wireFormatCases[i];
    SCOPED_TRACE(w.name);
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const int other = openSlave(pty);
    ASSERT_GE(other, 0);
    TtyLine line("COM1", pty.slave(),
                 TtyOptions{.format = CharFormat::n2, .formatFromUart = true, .ptyIsWire = true});
    line.activate();
    line.setParams({9600, 7, parities[i], stops[i]});
    sendAll(line, characters);
    EXPECT_EQ(pty.read(w.wire.size(), 1000ms), w.wire);
    close(other);
  }
}

TEST(TtyLine, seven_bits_on_a_device_that_refuses_cs7_travel_as_the_same_8n1_waveform) {
  for (const WireFormatCase& w : wireFormatCases) {
    SCOPED_TRACE(w.name);
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const int other = openSlave(pty);
    ASSERT_GE(other, 0);
    TtyLine line("COM1", pty.slave(), TtyOptions{.format = w.format, .ptyIsWire = true});
    line.activate();
    line.setParams({9600, 7, Parity::none, 2});  // the UART as the driver programs it
    termios now{};
    ASSERT_EQ(tcgetattr(other, &now), 0);
    EXPECT_EQ(now.c_cflag & (CSIZE | CSTOPB | PARENB), static_cast<tcflag_t>(CS8)) << "8N1";
    EXPECT_EQ(now.c_iflag & (INPCK | PARMRK), 0u) << "0xFF is a character, not a mark";

    sendAll(line, characters);
    EXPECT_EQ(pty.read(w.wire.size(), 1000ms), w.wire) << "bit 7: the stop or parity bit";

    pty.write(w.wire);
    EXPECT_EQ(receiveFlagged(line, characters.size()), flagged(characters, 0));
    std::string wrong = w.wire;
    for (char& b : wrong) b = static_cast<char>(b ^ 0x80);
    pty.write(wrong);
    EXPECT_EQ(receiveFlagged(line, characters.size()), flagged(characters, w.flag));
    close(other);
  }
}

// A pty is no wire, and 8 data bits need no form: the bytes pass as they are, both ways.
TEST(TtyLine, bytes_pass_unchanged_on_a_plain_pty_or_with_8_data_bits) {
  const struct {
    const char* name;
    bool ptyIsWire;
    uint8_t dataBits;
  } cases[] = {{"plain pty, 7 bits", false, 7}, {"wire, 8 bits", true, 8}};
  const std::string bytes = characters + "\xBA\xB1\x8A";
  for (const auto& c : cases) {
    for (const WireFormatCase& w : wireFormatCases) {
      SCOPED_TRACE(std::string(c.name) + ", " + w.name);
      Pty pty;
      ASSERT_TRUE(pty.ok());
      TtyLine line("COM1", pty.slave(), TtyOptions{.format = w.format, .ptyIsWire = c.ptyIsWire});
      line.activate();
      line.setParams({9600, c.dataBits, Parity::none, c.dataBits == 7 ? uint8_t{2} : uint8_t{1}});
      sendAll(line, bytes);
      EXPECT_EQ(pty.read(bytes.size(), 1000ms), bytes);
      pty.write(bytes);
      EXPECT_EQ(receiveFlagged(line, bytes.size()), flagged(bytes, 0));
    }
  }
}

// A path that is no serial device is reported and never tried again: the line asks for no
// service, so the program sleeps while it waits.
TEST(TtyLine, a_path_that_is_no_serial_device_asks_for_no_service) {
  for (const char* path : {"/dev/null", "/dev/zero"}) {
    SCOPED_TRACE(path);
    TtyLine line("COM2", path);
    testing::internal::CaptureStderr();
    line.activate();
    line.service(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("VORTEN: COM2: cannot open ") + path + ": not a serial device\r\n");
    EXPECT_FALSE(line.isOpen());
    EXPECT_EQ(line.events(), 0);
    EXPECT_EQ(line.serviceIntervalNs(), -1);
  }
}

}  // namespace

namespace {

// The log's lines without their time stamps.
std::vector<std::string> logEvents(std::FILE* out) {
  std::fflush(out);
  std::rewind(out);
  std::vector<std::string> events;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out) != nullptr) {
    std::string line = buf;
    line.pop_back();
    events.push_back(line.substr(47));
  }
  return events;
}

// A control character in a device path reaches neither the console nor the log as it is.
TEST(TtyLine, a_device_path_with_control_characters_is_shown_not_sent) {
  std::FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  platform::TrafficLog log(out, platform::hostLogClock());
  TtyLine line("COM2", "/nonexistent/\x1b]0;x\x07", {.log = &log.line("COM2")});
  testing::internal::CaptureStderr();
  line.activate();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "VORTEN: COM2: cannot open /nonexistent/<1B>]0;x<07>: No such file or directory\r\n");
  EXPECT_EQ(logEvents(out), std::vector<std::string>{"COM2  notice    cannot open "
                                                     "/nonexistent/<1B>]0;x<07>: No such file or "
                                                     "directory"});
  std::fclose(out);
}

// The log follows the device: its opening and settings, its hang-up, and a request sent while it
// was down, which is lost and logged as such rather than left to the exchange before.
TEST(TtyLine, the_log_has_the_opening_the_settings_the_hang_up_and_what_was_lost) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  std::FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  platform::TrafficLog log(out, platform::hostLogClock());
  TtyLine line("COM1", pty.slave(), {.log = &log.line("COM1")});
  line.activate();
  line.setParams({.baud = 9600, .dataBits = 7, .parity = Parity::none, .stopBits = 2});
  line.setParams({.baud = 9600, .dataBits = 7, .parity = Parity::none, .stopBits = 2});
  pty.closeMaster();
  for (int i = 0; i < 100 && line.isOpen(); ++i) {
    pollfd pfd{line.fd(), line.events(), 0};
    poll(&pfd, 1, 10);
    line.service(pfd.revents);
  }
  ASSERT_FALSE(line.isOpen());
  for (const char c : std::string(":01\r\n")) line.send(static_cast<uint8_t>(c));
  log.timeOut();
  const std::vector<std::string> got = logEvents(out);
  ASSERT_EQ(got.size(), 5u) << got.back();
  EXPECT_EQ(got[0], "COM1  notice    opened " + pty.slave());
  EXPECT_EQ(got[1], "COM1  settings  " + pty.slave() + ": 9600 baud, 7N2");  // once
  EXPECT_EQ(got[2], "COM1  notice    " + pty.slave() + " hung up");
  EXPECT_EQ(got[3], "COM1  unsent    :01<0D><0A>  (nothing left: the line is down)");
  EXPECT_EQ(got[4].substr(0, 16), "COM1  time-out  ");
  EXPECT_NE(got[4].find("nothing was sent: the line is down; nothing had arrived"),
            std::string::npos);
  std::fclose(out);
}

}  // namespace
