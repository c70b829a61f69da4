#include "mbascii/display.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MbasciiDisplay, printable_ascii_as_it_is_and_other_bytes_as_hex_in_angle_brackets) {
  using namespace std::string_literals;
  const struct {
    std::string bytes;
    std::string shown;
  } cases[] = {
      {":0103\r\n", ":0103<0D><0A>"},
      {" ~", " ~"},
      {"\x1f\x7f\x80\xff"s, "<1F><7F><80><FF>"},
      {"a\0b"s, "a<00>b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(mbascii::shown(c.bytes), c.shown);
  }
  std::string out = "x=";
  mbascii::appendShown(out, "\t");
  EXPECT_EQ(out, "x=<09>");
}

}  // namespace
