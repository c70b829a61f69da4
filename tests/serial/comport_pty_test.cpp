// The serial driver over a real pty: the emulated PC runs its device thread, COM1's wire is the
// slave side of a fresh pty, and the test plays the far end on the master side.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/host/board/hostrunner.h"
#include "platform/host/lines/tty/ttyline.h"
#include "platform/pc/bios.h"
#include "platform/platform.h"
#include "serial/comport.h"
#include "tests/support/pty.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    const char* slave = pty_.slave().c_str();

    platform::Lines lines;
    lines[COM1] = std::make_unique<platform::TtyLine>("COM1", slave);
    machine_ = std::make_unique<platform::HostRunner>(std::move(lines));
    platform::installBios(machine_->machine());
    platform::installRunner(machine_.get());

    com_ = std::make_unique<comPort>();
    com_->Init(COM1, static_cast<dataFmt>(_7BIT | _2STOP), _9600);
    com_->ModemControlOn(1);
    com_->ModemControlOn(2);
  }

  void TearDown() override {
    if (com_) com_->Disable();
    platform::installRunner(nullptr);
    machine_.reset();  // stops the device thread before the master goes away
    pty_.closeMaster();
  }

  std::string readMaster(std::size_t count, std::chrono::milliseconds limit) {
    return pty_.read(count, limit);
  }
  void writeMaster(const std::string& bytes) { pty_.write(bytes); }

  // The main line idles on halt until count characters wait in the receive ring.
  bool waitForReceived(int count, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (com_->InStat() < count && Clock::now() < deadline) platform::halt();
    return com_->InStat() >= count;
  }

  testpty::Pty pty_;
  std::unique_ptr<platform::HostRunner> machine_;
  std::unique_ptr<comPort> com_;
};

TEST_F(PtyTest, characters_sent_one_by_one_reach_the_far_end_exactly) {
  const std::string request = ":010300000001FB\r\n";
  for (const char c : request) ASSERT_EQ(com_->Send(c), 0);
  EXPECT_EQ(readMaster(request.size(), 2000ms), request);
  EXPECT_EQ(readMaster(1, 100ms), "") << "nothing more";
}

TEST_F(PtyTest, reply_from_the_far_end_arrives_in_the_ring_by_interrupt) {
  const std::string reply = ":01030204D224\r\n";
  // Counted before the far end writes: the device thread may take the reply at once.
  const uint64_t before = machine_->machine().interruptsDelivered();
  writeMaster(reply + "\xC1");
  ASSERT_TRUE(waitForReceived(static_cast<int>(reply.size()) + 1, 2000ms))
      << com_->InStat() << " characters arrived";
  EXPECT_GT(machine_->machine().interruptsDelivered(), before);

  std::string got;
  for (std::size_t i = 0; i < reply.size(); ++i) got += static_cast<char>(com_->Recv());
  EXPECT_EQ(got, reply);
  EXPECT_EQ(com_->Recv(), 0x41) << "7 data bits keep bits 0 to 6 of 0xC1";
  EXPECT_EQ(com_->Recv(), -1);
}

TEST_F(PtyTest, request_and_reply_interleave_on_one_open_port) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string request = ":01" + std::to_string(round) + "\r\n";
    ASSERT_EQ(com_->Send(request.c_str()), 0);
    ASSERT_EQ(readMaster(request.size(), 2000ms), request);
    const std::string reply = ":R" + std::to_string(round) + "\n";
    writeMaster(reply);
    ASSERT_TRUE(waitForReceived(static_cast<int>(reply.size()), 2000ms));
    std::string got;
    for (int c; (c = com_->Recv()) >= 0;) got += static_cast<char>(c);
    EXPECT_EQ(got, reply);
  }
}

}  // namespace
