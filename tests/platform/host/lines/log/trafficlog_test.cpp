// The traffic log on an injected clock: each event's line, the frames assembled from what a line
// receives, their gaps, the stale characters, time-outs and late frames, and the file it appends.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/host/capture/pcapngwriter.h"
#include "platform/host/lines/log/trafficlog.h"

namespace {

using platform::LineLog;
using platform::TrafficLog;

constexpr int64_t ms = 1000 * 1000;
constexpr int64_t wallAtStart = 1700000000LL * 1000 * ms;  // 2023-11-14 22:13:20 UTC
constexpr int64_t monoAtStart = 5000 * ms;

class FakeLogClock : public platform::LogClock {
 public:
  int64_t monotonicNs() override { return mono; }
  int64_t realtimeNs() override { return wallAtStart + (mono - monoAtStart) + wallShift; }
  int64_t mono = monoAtStart;
  int64_t wallShift = 0;  // the wall clock set forward or back
};

std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

class TrafficLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    out_ = tmpfile();
    ASSERT_NE(out_, nullptr);
    log_ = std::make_unique<TrafficLog>(out_, clock_);
    com1_ = &log_->line("COM1");
  }
  void TearDown() override {
    log_.reset();
    if (out_ != nullptr) std::fclose(out_);
  }
  void at(int64_t msSinceStart) { clock_.mono = monoAtStart + msSinceStart * ms; }
  void receive(std::string_view text, int64_t msSinceStart) {
    com1_->received(bytes(text), monoAtStart + msSinceStart * ms);
  }
  // The lines written so far, each without its time stamps (the first two fields).
  std::vector<std::string> events() {
    std::vector<std::string> result;
    for (const std::string& line : lines()) result.push_back(line.substr(stampWidth));
    return result;
  }
  std::vector<std::string> lines() {
    std::fflush(out_);
    std::rewind(out_);
    std::vector<std::string> result;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, out_) != nullptr) {
      std::string line = buf;
      if (!line.empty() && line.back() == '\n') line.pop_back();
      result.push_back(line);
    }
    return result;
  }

  // "2023-11-14 22:13:20.000000 +0000" and the seconds since start, 12 wide, then two spaces.
  static constexpr std::size_t stampWidth = 32 + 1 + 12 + 2;
  FakeLogClock clock_;
  std::FILE* out_ = nullptr;
  std::unique_ptr<TrafficLog> log_;
  LineLog* com1_ = nullptr;
};

TEST_F(TrafficLogTest, a_line_carries_wall_time_to_the_microsecond_and_seconds_since_start) {
  clock_.mono = monoAtStart + 12345678901LL;  // 12.345678901 s after the start
  com1_->sent(bytes(":010300000001FB\r\n"));
  EXPECT_EQ(lines(), std::vector<std::string>{"2023-11-14 22:13:32.345678 +0000    12.345678  "
                                              "COM1  sent      :010300000001FB<0D><0A>"});
}

TEST_F(TrafficLogTest, the_wall_time_is_read_at_each_event_so_a_clock_set_meanwhile_shows) {
  at(1000);
  com1_->sent(bytes(":01\r\n"));
  clock_.wallShift = -3600LL * 1000 * ms;  // set back an hour
  at(2000);
  com1_->sent(bytes(":02\r\n"));
  const std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].substr(0, 45), "2023-11-14 22:13:21.000000 +0000     1.000000");
  EXPECT_EQ(got[1].substr(0, 45), "2023-11-14 21:13:22.000000 +0000     2.000000");
}

TEST_F(TrafficLogTest, an_exchange_shows_the_request_and_the_reply_frame_with_its_gaps) {
  at(10);
  com1_->sent(bytes(":0103000000"));  // the frame leaves in two pieces
  at(11);
  com1_->sent(bytes("01FB\r\n"));
  receive(":0103", 40);
  receive("0204", 43);      // 3 ms after the last
  receive("D224\r\n", 50);  // 7 ms: the largest gap
  log_->refused("BAD LRC");
  log_->notice("a general notice");
  com1_->notice("cannot open /dev/ttyUSB0: in use by another program");
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "COM1  sent      :010300000001FB<0D><0A>",
                          "COM1  received  :01030204D224<0D><0A>  (15 chars in 10.000 ms, largest "
                          "gap 7.000 ms)",
                          "COM1  refused   BAD LRC",
                          "-     notice    a general notice",
                          "COM1  notice    cannot open /dev/ttyUSB0: in use by another program",
                      }));
  // The request is stamped when its first piece left, the reply at its first character.
  EXPECT_EQ(lines()[0].substr(33, 12), "    0.010000");
  EXPECT_EQ(lines()[1].substr(33, 12), "    0.040000");
}

TEST_F(TrafficLogTest, characters_before_a_colon_or_unended_at_the_next_request_are_stale) {
  com1_->sent(bytes(":010300000001FB\r\n"));
  receive("junk", 5);
  receive(":01030204D224\r\n", 6);
  receive(":0103", 9);  // the next request leaves before this ends
  at(20);
  com1_->sent(bytes(":010300000001FB\r\n"));
  receive("\x1b\r\n", 30);  // a control character, one chunk: no gap
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "COM1  sent      :010300000001FB<0D><0A>",
                          "COM1  stale     junk  (4 chars dropped)",
                          "COM1  received  :01030204D224<0D><0A>  (15 chars in 0.000 ms, largest "
                          "gap 0.000 ms)",
                          "COM1  stale     :0103  (5 chars dropped)",
                          "COM1  sent      :010300000001FB<0D><0A>",
                          "COM1  received  <1B><0D><0A>  (3 chars in 0.000 ms, largest gap 0.000 "
                          "ms)",
                      }));
}

TEST_F(TrafficLogTest, a_time_out_tells_what_had_arrived_and_a_frame_ending_after_it_is_late) {
  at(0);
  com1_->sent(bytes(":010300000001FB\r\n"));
  at(1100);
  log_->timeOut();
  receive(":0103", 1200);
  at(2300);
  log_->timeOut();
  receive("0204D224\r\n", 2400);
  at(3000);
  com1_->sent(bytes(":010300000001FB\r\n"));
  at(4100);
  log_->timeOut();
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "COM1  sent      :010300000001FB<0D><0A>",
                          "COM1  time-out  after 1100.000 ms; nothing had arrived",
                          "COM1  time-out  after 2300.000 ms; had arrived: :0103",
                          "COM1  late      :01030204D224<0D><0A>  (15 chars in 1200.000 ms, "
                          "largest gap 1200.000 ms)",
                          "COM1  sent      :010300000001FB<0D><0A>",
                          "COM1  time-out  after 1100.000 ms; nothing had arrived",
                      }));
}

TEST_F(TrafficLogTest, reports_from_above_belong_to_the_line_that_sent_last) {
  log_->timeOut();  // nothing sent yet
  LineLog& com2 = log_->line("COM2");
  EXPECT_EQ(&log_->line("COM1"), com1_);  // one log per port
  com1_->sent(bytes(":01\r\n"));
  com2.sent(bytes(":02\r\n"));
  log_->refused("WRONG SLAVE");
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "-     time-out  nothing was sent",
                          "COM1  sent      :01<0D><0A>",
                          "COM2  sent      :02<0D><0A>",
                          "COM2  refused   WRONG SLAVE",
                      }));
}

TEST_F(TrafficLogTest, a_run_longer_than_any_frame_is_stale_with_a_sample_and_a_count) {
  const std::string endless(TrafficLog::frameLimit + 10, '7');
  com1_->sent(bytes(":010300000001FB\r\n"));
  receive(endless + "\r\n", 1);
  receive(":01030204D224\r\n", 2);
  const std::vector<std::string> got = events();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], "COM1  stale     " + std::string(LineLog::sampleLimit, '7') + "... (" +
                        std::to_string(endless.size() + 2 - LineLog::sampleLimit) + " more)  (" +
                        std::to_string(endless.size() + 2) + " chars dropped)");
  EXPECT_EQ(got[2].substr(0, 31), "COM1  received  :01030204D224<0");
}

// A flood costs a few lines a second, whatever it holds: the first frames after a request in
// full, the rest as one counted line with a sample.
TEST_F(TrafficLogTest, a_flood_is_counted_and_sampled_not_written_character_by_character) {
  com1_->sent(bytes(":010300000001FB\r\n"));
  std::string flood;
  for (int i = 0; i < 20'000; ++i) flood += i % 3 == 0 ? ":\x1b" : (i % 7 == 0 ? "\n" : "9");
  for (int step = 0; step < 30; ++step) receive(flood, step * 100);  // 3 s of it
  at(3000);
  com1_->sent(bytes(":010300000001FB\r\n"));
  const std::vector<std::string> got = events();
  std::size_t logged = 0;
  for (const std::string& line : got) logged += line.size();
  EXPECT_LT(got.size(), 12u);
  EXPECT_LT(logged, 4096u) << got.size() << " lines";
  const auto stale = std::count_if(got.begin(), got.end(), [](const std::string& line) {
    return line.starts_with("COM1  stale     ");
  });
  EXPECT_GE(stale, 3);  // one a second at least
  EXPECT_EQ(got.back(), "COM1  sent      :010300000001FB<0D><0A>");
}

// Fast polling: more replies in a second than the byte bound shows. Each is the first frame
// after its request, so each is shown as received, never counted as stale.
TEST_F(TrafficLogTest, every_reply_is_shown_however_fast_the_requests_come) {
  constexpr int exchanges = 2000;  // in one second: some 120 kB of log, over the 16 KiB bound
  for (int i = 0; i < exchanges; ++i) {
    clock_.mono = monoAtStart + i * (1000 * ms / exchanges);
    com1_->sent(bytes(":010300000005F7\r\n"));
    com1_->received(bytes(":01030A04D204D304D404D504D6BA\r\n"), clock_.mono + 100'000);
  }
  const std::vector<std::string> got = events();
  const auto count = [&](std::string_view prefix) {
    return std::count_if(got.begin(), got.end(),
                         [&](const std::string& line) { return line.starts_with(prefix); });
  };
  EXPECT_EQ(count("COM1  received  "), exchanges);
  EXPECT_EQ(count("COM1  stale     "), 0);
}

// A line whose device is down loses the request; its time-out tells so, and nothing of the
// exchange before.
TEST_F(TrafficLogTest, a_frame_lost_on_a_line_that_is_down_is_unsent_and_its_time_out_says_so) {
  com1_->sent(bytes(":010300000001FB\r\n"));
  receive(":01030204D224\r\n", 10);
  at(2000);
  com1_->unsent(bytes(":010300000001FB\r\n"));
  at(3000);
  log_->timeOut();
  const std::vector<std::string> got = events();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2], "COM1  unsent    :010300000001FB<0D><0A>  (nothing left: the line is down)");
  EXPECT_EQ(got[3],
            "COM1  time-out  after 1000.000 ms; nothing was sent: the line is down; nothing had "
            "arrived");
}

// A device path or a server's text with an ESC or a BEL in it cannot drive the reader's terminal.
TEST_F(TrafficLogTest, notices_and_reports_show_control_characters_as_frames_do) {
  com1_->notice("cannot open /dev/\x1b[2Jtty\a");
  log_->notice("\x1b]0;title\a");
  log_->header("VORTEN\x1b");
  com1_->sent(bytes(":01\r\n"));
  log_->refused("BAD\x07");
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "COM1  notice    cannot open /dev/<1B>[2Jtty<07>",
                          "-     notice    <1B>]0;title<07>",
                          "-     start     VORTEN<1B>",
                          "COM1  sent      :01<0D><0A>",
                          "COM1  refused   BAD<07>",
                      }));
}

// A capture that stops while the log hands it a frame tells so from under the log's lock, and the
// program's notice goes back to the log (as the program's records have it): the notice waits for
// the lock to be released, and the run goes on. The capture is a pipe that nobody reads, so a
// frame meets a full pipe: the capture is dropped while a frame is being received.
TEST_F(TrafficLogTest, a_capture_that_stops_under_a_frame_tells_the_log_once_and_holds_nothing) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int told = 0;
  auto* const log = log_.get();
  auto writer = std::make_unique<platform::capture::PcapngWriter>(
      fds[1], [&told, log](std::string_view text) {
        ++told;
        log->notice(text);
      });
  platform::capture::PcapngWriter* const sink = writer.get();  // the line's own: see below
  log_->setCapture(sink);
  std::promise<int> done;
  std::future<int> exchanged = done.get_future();
  std::thread line([&] {
    int i = 0;
    for (; i < 10'000 && sink->active(); ++i) {
      com1_->sent(bytes(":010300000001FB\r\n"));
      receive(":01030204D224\r\n", i);
    }
    com1_->notice("still here");
    done.set_value(i);
  });
  if (exchanged.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the log is held for good";
    line.detach();
    (void)log_.release();  // its lock is still held: it and its file must outlive the test
    (void)writer.release();
    out_ = nullptr;
    return;
  }
  line.join();
  EXPECT_LT(exchanged.get(), 10'000);
  EXPECT_FALSE(writer->active());
  log_->setCapture(nullptr);
  EXPECT_EQ(told, 1);
  const std::vector<std::string> got = events();
  const auto stopped = std::find_if(got.begin(), got.end(), [](const std::string& e) {
    return e.find("-     notice    Capture stopped: its reader does not keep up") == 0;
  });
  ASSERT_NE(stopped, got.end());
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const std::string& e) { return e.find("Capture stopped") != e.npos; }),
            1);
  EXPECT_EQ(got.back(), "COM1  notice    still here");
  close(fds[0]);
}

TEST(TrafficLogFile, is_appended_and_each_line_is_in_the_file_once_finished) {
  char dirTemplate[] = "/tmp/vorten-trafficlog-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  const std::string path = dir + "/bus.log";
  std::ofstream(path) << "earlier run\n";
  std::string error;
  {
    std::unique_ptr<TrafficLog> log = TrafficLog::open(path, error);
    ASSERT_NE(log, nullptr) << error;
    log->line("COM1").sent(bytes(":01\r\n"));
    ASSERT_TRUE(log->finish(5000));
    std::ifstream in(path);  // read while the log is still open
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().rfind("earlier run\n", 0), 0u);
    EXPECT_NE(text.str().find("COM1  sent      :01<0D><0A>\n"), std::string::npos) << text.str();
  }
  EXPECT_EQ(TrafficLog::open(dir + "/missing/bus.log", error), nullptr);
  EXPECT_EQ(error, "No such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
