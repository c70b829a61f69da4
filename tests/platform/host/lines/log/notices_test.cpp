/*
 * Feeds causes, texts and times to a LineNotices and compares the console lines it gives back. The
 * fixture's callback collects each line in a vector, which a test reads after its calls to tell,
 * clear and flush. Time is an argument in nanoseconds, so seconds pass without any waiting.
 */
#include "platform/host/lines/log/notices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int64_t second = 1'000'000'000;

class NoticesTest : public ::testing::Test {
 protected:
  platform::LineNotices notices_{"COM1", nullptr,
                                 [this](const std::string& line) { lines_.push_back(line); }};
  std::vector<std::string> lines_;
};

TEST_F(NoticesTest, a_cause_is_told_once_until_cleared_and_again_with_a_new_text) {
  notices_.tell("open", "cannot open /dev/ttyUSB0: No such file or directory", 0);
  notices_.tell("open", "cannot open /dev/ttyUSB0: No such file or directory", 2 * second);
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "VORTEN: COM1: cannot open /dev/ttyUSB0: No such file or directory\r\n"}));
  // A new text is told at once, without a clear. After the clear the same text counts as new,
  // which makes the last two lines equal.
  notices_.tell("open", "cannot open /dev/ttyUSB0: Permission denied", 3 * second);
  notices_.clear("open");
  EXPECT_FALSE(notices_.told("open"));
  notices_.tell("open", "cannot open /dev/ttyUSB0: Permission denied", 4 * second);
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[1], lines_[2]);
}

TEST_F(NoticesTest, causes_are_told_apart) {
  notices_.tell("dtr", "the server refused DTR on", 0);
  notices_.tell("rts", "the server refused RTS on", 0);
  EXPECT_EQ(lines_.size(), 2u);
}

// Two causes that flip without end (a server that answers every SET-CONTROL the other way) give
// a few lines a second and a count, not a line per flip.
TEST_F(NoticesTest, a_flood_of_changing_causes_is_bounded_per_second_and_counted) {
  for (int i = 0; i < 10'000; ++i) {
    // The steps are 100'000 ns, so the last call falls at 999'900'000 ns, still within the first
    // second. The text changes every time, so only the burst limit can hold lines back.
    notices_.tell("dtr", i % 2 == 0 ? "DTR refused on" : "DTR refused off", i * (second / 10'000));
  }
  EXPECT_EQ(lines_.size(), static_cast<std::size_t>(platform::LineNotices::burst));
  // Just past that second, the flush tells the suppressed notices as one count.
  notices_.flush(second + 1);
  ASSERT_EQ(lines_.size(), static_cast<std::size_t>(platform::LineNotices::burst) + 1);
  EXPECT_EQ(lines_.back(),
            "VORTEN: COM1: " + std::to_string(10'000 - platform::LineNotices::burst) +
                " more notices suppressed\r\n");
  notices_.flush(3 * second);  // nothing left to tell
  EXPECT_EQ(lines_.size(), static_cast<std::size_t>(platform::LineNotices::burst) + 1);
}

TEST_F(NoticesTest, control_characters_from_a_path_or_a_server_are_shown_not_sent) {
  notices_.tell("refused", "server says: \x1b[2Jgone\a", 0);
  // Only the control characters inside the text are rewritten; the line's own ending stays as it
  // is.
  EXPECT_EQ(lines_, (std::vector<std::string>{"VORTEN: COM1: server says: <1B>[2Jgone<07>\r\n"}));
}

}  // namespace
