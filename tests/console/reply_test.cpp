// The reply line of the commands: what came, and no line end that did not come.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "console/vorten.h"
#include "modbus/modnet.h"

namespace {

using namespace std::string_literals;

std::string shownReply(const std::string& received) {
  std::memcpy(modRxBuf, received.data(), received.size());
  modRxLength = static_cast<int16_t>(received.size());
  modRxBuf[modRxLength] = '\0';
  testing::internal::CaptureStdout();
  printReply("Recv <- %s");
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(ReplyLine, shows_what_came_and_ends_the_line) {
  const struct {
    const char* name;
    std::string received;
    std::string shown;
  } cases[] = {
      {"cr_lf", ":01030204D224\r\n", "Recv <- :01030204D224\r\n"},
      {"lf_alone", ":01030204D224\n", "Recv <- :01030204D224<0A>\n"},
      {"cut_off", ":010302", "Recv <- :010302\n"},
      {"cr_alone_at_the_end", ":010302\r", "Recv <- :010302<0D>\n"},
      {"control_characters_and_a_nul", ":01\x1b\0\r\n"s, "Recv <- :01<1B><00>\r\n"},
      {"nothing", "", "Recv <- \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shownReply(c.received), c.shown);
  }
}

}  // namespace
