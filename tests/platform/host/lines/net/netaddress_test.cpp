// The syntax of a COM port's wiring: device paths, tcp:// and rfc2217:// addresses, and the
// error text of each malformed one.
#include "platform/host/lines/net/netaddress.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(NetAddress, sound_addresses_and_device_paths) {
  struct Case {
    const char* text;
    LineScheme scheme;
    const char* host;
    uint16_t port;
  };
  // The prefix matches in either case, and an IPv6 host loses its brackets: "[::1]" gives "::1".
  // Ports 1 and 65535 are the two ends of the range.
  const Case cases[] = {
      {"tcp://127.0.0.1:4001", LineScheme::tcp, "127.0.0.1", 4001},
      {"rfc2217://127.0.0.1:2217", LineScheme::rfc2217, "127.0.0.1", 2217},
      {"rfc2217://localhost:1", LineScheme::rfc2217, "localhost", 1},
      {"TCP://plant-gw.example.com:65535", LineScheme::tcp, "plant-gw.example.com", 65535},
      {"RFC2217://[::1]:7000", LineScheme::rfc2217, "::1", 7000},
      {"/dev/ttyUSB0", LineScheme::device, "", 0},
      {"/tmp/com1", LineScheme::device, "", 0},
      {"tcp:/x:1", LineScheme::device, "", 0},  // one slash: a relative path
      {"udp://127.0.0.1:9", LineScheme::device, "", 0},
      {"", LineScheme::device, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const LineAddress a = parseLineAddress(c.text);
    EXPECT_TRUE(a.ok()) << a.error;
    EXPECT_EQ(a.scheme, c.scheme);
    EXPECT_EQ(a.network(), c.scheme != LineScheme::device);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
    EXPECT_EQ(a.text, c.text);
  }
}

TEST(NetAddress, malformed_addresses_name_their_fault) {
  struct Case {
    const char* text;
    const char* error;
  };
  // All that follows the port's colon must be the number, so "80/path" is refused whole. The
  // twenty-digit port exceeds 64 bits and must not wrap into range.
  const Case cases[] = {
      {"tcp://", "no host"},
      {"tcp://:502", "no host"},
      {"tcp://127.0.0.1", "no port"},
      {"tcp://127.0.0.1:", "no port"},
      {"rfc2217://[::1]", "no port"},
      {"rfc2217://[::1]7000", "no port"},
      {"rfc2217://[::1:7000", "no ']' after the IPv6 address"},
      {"rfc2217://[127.0.0.1]:7000", "not an IPv6 address in the brackets"},
      {"rfc2217://[]:7000", "not an IPv6 address in the brackets"},
      {"tcp://[fe80::1%eth0]:7000", "not an IPv6 address in the brackets"},
      {"tcp://::1:7000", "an IPv6 address must be written in brackets"},
      {"tcp://host:0", "the port must be a number from 1 to 65535"},
      {"tcp://host:65536", "the port must be a number from 1 to 65535"},
      {"tcp://host:99999999999999999999", "the port must be a number from 1 to 65535"},
      {"tcp://host:-1", "the port must be a number from 1 to 65535"},
      {"tcp://host:80/path", "the port must be a number from 1 to 65535"},
      {"rfc2217://host:2217?ign_set_control", "the port must be a number from 1 to 65535"},
      {"tcp://ho st:1", "not a host name or address"},
      {"tcp://-host:1", "not a host name or address"},
      {"tcp://user@host:1", "not a host name or address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const LineAddress a = parseLineAddress(c.text);
    // A fault leaves the scheme standing, so a mistyped address is not taken for a device path.
    EXPECT_TRUE(a.network());
    EXPECT_EQ(a.error, c.error);
    EXPECT_TRUE(a.host.empty());
    EXPECT_EQ(a.port, 0);
  }
}

}  // namespace
}  // namespace platform
