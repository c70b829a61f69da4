// The log's writer against files that do not take what it writes: a pipe nobody reads, a FIFO
// with no reader yet, a reader that goes away, a full disk. No caller ever waits for them.
#include "platform/host/lines/log/logwriter.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/lines/log/trafficlog.h"

namespace {

using platform::LogWriter;
using platform::TrafficLog;

struct Console {
  std::mutex mutex;
  std::vector<std::string> lines;
  LogWriter::Console sink() {
    return [this](const std::string& line) {
      const std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  std::vector<std::string> seen() {
    const std::lock_guard lock(mutex);
    return lines;
  }
};

std::string readAll(int fd) {
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

class LogWriterFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char dirTemplate[] = "/tmp/vorten-logwriter-XXXXXX";
    dir_ = mkdtemp(dirTemplate);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// 1 MiB given to a pipe that takes 64 KiB: every call returns at once, the rest is counted.
TEST(LogWriter, a_reader_that_stops_reading_holds_no_caller_and_the_loss_is_counted) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  Console console;
  LogWriter writer(pipeFds[1], "pipe", console.sink());
  const std::string line(1000, 'x');
  const auto start = std::chrono::steady_clock::now();
  int taken = 0;
  for (int i = 0; i < 1024; ++i) taken += writer.put(line + "\n") ? 1 : 0;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_GT(writer.dropped(), 0);
  EXPECT_EQ(writer.dropped(), 1024 - taken);
  EXPECT_FALSE(writer.drain(100));  // the pipe is full: the queue stays
  fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  std::string got;
  while (!writer.drain(10)) got += readAll(pipeFds[0]);
  got += readAll(pipeFds[0]);
  EXPECT_EQ(got.size(), static_cast<std::size_t>(taken) * (line.size() + 1));
  EXPECT_EQ(console.seen(),
            std::vector<std::string>{
                "VORTEN: the log pipe falls behind: lines are dropped and counted\r\n"});
  close(pipeFds[0]);
}

// The traffic log tells, once the file takes lines again, how many it lost.
TEST(LogWriter, the_traffic_log_tells_how_many_lines_were_dropped_once_it_catches_up) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  TrafficLog log(std::make_unique<LogWriter>(pipeFds[1], "pipe"), platform::hostLogClock());
  const std::string notice(500, 'n');
  for (int i = 0; i < 2000; ++i) log.notice(notice);
  fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  std::string got;
  while (!log.finish(10)) got += readAll(pipeFds[0]);
  log.notice("after");
  while (!log.finish(10)) got += readAll(pipeFds[0]);  // the pipe may still be full
  got += readAll(pipeFds[0]);
  // Each notice of a loss counts the lines lost since the last line taken: with the lines
  // written they make up every line given.
  std::istringstream lines(got);
  std::string line;
  long written = 0;
  long counted = 0;
  const std::string lost = " lines dropped: the log's file did not take them";
  while (std::getline(lines, line)) {
    if (line.ends_with(notice)) ++written;
    if (line.ends_with(lost)) {
      const std::size_t end = line.size() - lost.size();
      counted += std::stol(line.substr(line.rfind(' ', end - 1) + 1));
    }
  }
  EXPECT_GT(counted, 0);
  EXPECT_EQ(written + counted, 2000);
  EXPECT_TRUE(got.ends_with("after\n"));
  close(pipeFds[0]);
}

TEST(LogWriter, a_write_that_fails_stops_the_log_with_one_notice) {
  Console console;
  std::string error;
  auto full = LogWriter::open("/dev/full", error, console.sink());
  ASSERT_NE(full, nullptr) << error;
  EXPECT_TRUE(full->put("one\n"));
  EXPECT_TRUE(full->drain(5000));
  EXPECT_TRUE(full->stopped());
  EXPECT_FALSE(full->put("two\n"));
  EXPECT_EQ(full->dropped(), 0);  // a stopped log drops nothing more to count
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  close(pipeFds[0]);  // the reader is gone: EPIPE, and no SIGPIPE at the program
  LogWriter gone(pipeFds[1], "gone\x1b", console.sink());
  gone.put("one\n");
  EXPECT_TRUE(gone.drain(5000));
  EXPECT_TRUE(gone.stopped());
  EXPECT_EQ(console.seen(), (std::vector<std::string>{
                                "VORTEN: the log /dev/full stopped: No space left on device\r\n",
                                "VORTEN: the log gone<1B> stopped: Broken pipe\r\n"}));
}

// Opening a FIFO nobody reads waits for no one; the lines reach the reader that comes later.
TEST_F(LogWriterFile, a_fifo_with_no_reader_yet_opens_at_once_and_is_written_once_one_comes) {
  const std::string fifo = dir_ + "/log.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string error;
  auto writer = LogWriter::open(fifo, error);
  ASSERT_NE(writer, nullptr) << error;
  EXPECT_TRUE(writer->put("waited\n"));
  EXPECT_FALSE(writer->drain(50));
  const int reader = open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(writer->drain(5000));
  writer.reset();  // the thread closes its end once done
  EXPECT_EQ(readAll(reader), "waited\n");
  close(reader);
  EXPECT_EQ(LogWriter::open(dir_ + "/no/such/dir", error), nullptr);
  EXPECT_EQ(error, "No such file or directory");
}

}  // namespace
