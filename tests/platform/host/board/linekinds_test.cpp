// The line kinds: each name parsed into its kind and what it opens, and what the command line
// refuses, in its own words.
#include "platform/host/board/linekinds.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(LineKinds, each_name_is_parsed_into_its_kind_and_what_it_opens) {
  struct Case {
    const char* text;
    LineKind kind;
    const char* path;  // a device or a wire
    const char* host;  // a network line
  };
  const Case cases[] = {
      {"/dev/ttyUSB0", LineKind::device, "/dev/ttyUSB0", ""},
      {"wire:/dev/pts/7", LineKind::wire, "/dev/pts/7", ""},
      {"Wire:/dev/pts/7", LineKind::wire, "/dev/pts/7", ""},
      {"tcp://10.0.0.5:4001", LineKind::tcp, "", "10.0.0.5"},
      {"RFC2217://[::1]:7000", LineKind::rfc2217, "", "::1"},
      {"wire", LineKind::device, "wire", ""},                // a file named wire
      {"./tcp://x:1", LineKind::device, "./tcp://x:1", ""},  // a path
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const LineName name = parseLineName(c.text);
    EXPECT_EQ(name.kind, c.kind);
    EXPECT_EQ(name.text, c.text);
    EXPECT_EQ(name.path, c.path);
    EXPECT_EQ(name.network.host, c.host);
  }
}

TEST(LineKinds, the_command_line_check_refuses_malformed_names_and_unknown_kinds) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"tcp://host:0", "the port must be a number from 1 to 65535"},
      {"tcp://host:65536", "the port must be a number from 1 to 65535"},
      {"tcp://", "no host"},
      {"rfc2217://[::1]", "no port"},
      {"udp://127.0.0.1:9", "no such kind of line: udp:// (tcp:// or rfc2217://)"},
      {"telnet://gw:23", "no such kind of line: telnet:// (tcp:// or rfc2217://)"},
      {"wire:", "wire: names no pty"},
      {"tcp://127.0.0.1:4001", ""},
      {"RFC2217://[::1]:7000", ""},
      {"wire:/dev/pts/3", ""},
      {"/dev/ttyUSB0", ""},
      {"tcp:/x:1", ""},  // a relative path
      {"./a://b", ""},   // a path: no scheme starts with a dot
      {"://x", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lineNameError(c.text), c.error);
  }
}

// A subcommand's check before its first request: a network line is left to the requests, and a
// refusal names the line.
TEST(LineKinds, the_subcommands_check_names_what_cannot_be_had) {
  EXPECT_EQ(lineAvailability(parseLineName("tcp://127.0.0.1:1")).notice, "");
  EXPECT_EQ(lineAvailability(parseLineName("tcp://127.0.0.1:0")).notice,
            "bad line address tcp://127.0.0.1:0: the port must be a number from 1 to 65535");
  EXPECT_EQ(lineAvailability(parseLineName("wire:/dev/null")).notice,
            "cannot open /dev/null: not a terminal");
  EXPECT_EQ(lineAvailability(parseLineName("/dev/null")).notice,
            "cannot open /dev/null: not a serial device");
}

}  // namespace
}  // namespace platform
