// RS-485 on a host device: the kernel mode where a driver has it (a pty has not: its notice), and
// the echo filter as a table of what was sent, what came back and what is passed on.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/lines/tty/rs485.h"
#include "tests/support/pty.h"

namespace {

using platform::EchoFilter;

// Tests two ways to handle a line that hears its own transmissions. enableRs485 asks the driver
// for its mode and returns a result that restoreRs485 later takes back; on a pty that result is a
// refusal with a notice. EchoFilter is tested without a device: sent() records bytes whose echo is
// awaited, received() drops them on return and appends the rest to the caller's vector, and
// expected() counts what is still awaited. The order of calls matters, since received bytes are
// judged by what was sent before them.
TEST(Rs485, a_pty_has_no_rs485_mode_and_says_so_in_one_line) {
  testpty::Pty pty;
  ASSERT_TRUE(pty.ok());
  const int fd = open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  const platform::Rs485Mode mode = platform::enableRs485(fd, pty.slave());
  EXPECT_FALSE(mode.enabled);
  EXPECT_EQ(mode.notice, pty.slave() +
                             ": the driver has no RS-485 mode (Inappropriate ioctl for device); "
                             "the adapter must switch the direction itself");
  platform::restoreRs485(fd, mode);  // nothing to put back
  // The line still carries bytes.
  ASSERT_EQ(write(fd, "ok", 2), 2);
  EXPECT_EQ(pty.read(2, std::chrono::milliseconds(1000)), "ok");
  close(fd);
}

// One step: bytes sent (they leave), or bytes received (they arrive).
struct Step {
  bool sent;
  std::string bytes;
};

// The steps run in order on one filter. passedOn joins what all the received steps let through, so
// a row does not tell which step passed a byte.
struct EchoCase {
  const char* name;
  std::vector<Step> steps;
  std::string passedOn;
};

// Request and reply share their first six characters, ":01030", so without an echo the reply at
// first looks like one. The seventh, 0 against 2, settles it, and the six already matched must
// still be passed on.
const std::string readRequest = ":010300000001FB\r\n";
const std::string readReply = ":01030204D224\r\n";
const std::string forceCoil = ":01050000FF00FB\r\n";  // its reply is the same frame

// A mismatch before the echo starts leaves it awaited; one inside it gives it up, unless a colon
// starts it again. In ":01050001FF00FB" eight characters match, then 1 stands where 0 was sent:
// all of it passes, and so does the whole frame after it.
const EchoCase echoCases[] = {
    {"the_echo_is_dropped_before_the_reply",
     {{true, readRequest}, {false, readRequest + readReply}},
     readReply},
    {"a_reply_equal_to_the_request_comes_after_the_echo_and_is_kept",
     {{true, forceCoil}, {false, forceCoil}, {false, forceCoil}},
     forceCoil},
    {"echo_and_reply_in_odd_pieces",
     {{true, readRequest},
      {false, ":0103"},
      {false, "00000001FB\r\n:0103"},
      {false, "0204D224\r\n"}},
     readReply},
    {"the_echo_comes_back_while_the_frame_still_leaves",
     {{true, ":0105"},
      {false, ":01"},
      {true, "0000FF00FB\r\n"},
      {false, "050000FF00FB\r\n"},
      {false, forceCoil}},
     forceCoil},
    {"stray_bytes_before_the_echo_pass_and_the_echo_is_still_dropped",
     {{true, forceCoil}, {false, std::string("\0\xff", 2) + forceCoil + forceCoil}},
     std::string("\0\xff", 2) + forceCoil},
    {"a_line_without_echo_loses_nothing_of_a_reply_that_differs",
     {{true, readRequest}, {false, readReply}},
     readReply},
    {"an_echo_that_breaks_off_passes_on_and_is_given_up",
     {{true, forceCoil}, {false, ":01050001FF00FB\r\n"}, {false, forceCoil}},
     ":01050001FF00FB\r\n" + forceCoil},
    {"a_colon_that_breaks_the_echo_may_begin_it_afresh",
     {{true, forceCoil}, {false, ":" + forceCoil + forceCoil}},
     ":" + forceCoil},
    {"an_echo_that_never_came_is_not_awaited_after_the_next_request",
     {{true, forceCoil}, {true, forceCoil}, {false, forceCoil}, {false, forceCoil}},
     forceCoil},
    {"nothing_sent_nothing_dropped", {{false, readReply}}, readReply},
};

TEST(EchoFilter, drops_the_echo_and_passes_everything_else) {
  for (const EchoCase& c : echoCases) {
    SCOPED_TRACE(c.name);
    EchoFilter filter;
    std::vector<uint8_t> passed;
    for (const Step& step : c.steps) {
      const auto* data = reinterpret_cast<const uint8_t*>(step.bytes.data());
      if (step.sent)
        filter.sent({data, step.bytes.size()});
      else
        filter.received({data, step.bytes.size()}, passed);
    }
    EXPECT_EQ(std::string(passed.begin(), passed.end()), c.passedOn);
    // A count left over here would swallow a later reply that equals its request.
    EXPECT_EQ(filter.expected(), 0u);
  }
}

// Sending makes 17 bytes awaited. After reset() the same 17 bytes pass whole; without it they
// would be dropped as the echo.
TEST(EchoFilter, reset_forgets_the_echo_awaited) {
  EchoFilter filter;
  const auto* data = reinterpret_cast<const uint8_t*>(forceCoil.data());
  filter.sent({data, forceCoil.size()});
  EXPECT_EQ(filter.expected(), forceCoil.size());
  filter.reset();
  std::vector<uint8_t> passed;
  filter.received({data, forceCoil.size()}, passed);
  EXPECT_EQ(std::string(passed.begin(), passed.end()), forceCoil);
}

}  // namespace
