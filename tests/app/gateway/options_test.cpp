// The gateway's command line, --listen and --allow.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "app/gateway/options.h"

namespace {

// The program's name goes first, as in argv. `words` is a copy, so the caller's list stays as it
// was.
gateway::ParsedGateway parse(std::vector<std::string> words) {
  words.insert(words.begin(), "gateway");
  return gateway::parseGateway(words);
}

TEST(GatewayOptions, defaults_and_each_option) {
  const gateway::ParsedGateway none = parse({});
  ASSERT_EQ(none.error, "");
  ASSERT_EQ(none.options.listen.size(), 1u);
  EXPECT_EQ(none.options.listen[0].text(), "127.0.0.1:502");
  EXPECT_EQ(none.options.maxConnections, 32);

  // Mixes the spellings: a short option with its value as the next word, a long one with = and a
  // long one with a separate value. Each value differs from the default where the test above shows
  // one.
  const gateway::ParsedGateway all = parse({"-l",
                                            "1502",
                                            "--listen=[::1]:1503",
                                            "-l",
                                            "0.0.0.0:1504",
                                            "-d",
                                            "/dev/ttyUSB0",
                                            "-b",
                                            "19200",
                                            "--format",
                                            "8e1",
                                            "-t",
                                            "250",
                                            "--retries",
                                            "2",
                                            "--queue",
                                            "8",
                                            "--max-connections",
                                            "4",
                                            "--idle-timeout",
                                            "0",
                                            "--read-only",
                                            "--allow",
                                            "10.0.0.0/8,::1"});
  ASSERT_EQ(all.error, "");
  const gateway::GatewayOptions& o = all.options;
  // Three listeners and not four: the ones given replace the default, and they keep their order. A
  // port alone, as in 1502, gets the host 127.0.0.1.
  ASSERT_EQ(o.listen.size(), 3u);
  EXPECT_EQ(o.listen[0].text(), "127.0.0.1:1502");
  EXPECT_EQ(o.listen[1].text(), "[::1]:1503");
  EXPECT_EQ(o.listen[2].text(), "0.0.0.0:1504");
  EXPECT_EQ(o.line.device, "/dev/ttyUSB0");
  EXPECT_EQ(o.line.baud, 19200);
  EXPECT_EQ(o.line.format, shell::LineFormat::f8e1);
  EXPECT_EQ(o.timeoutMs, 250);
  EXPECT_EQ(o.retries, 2);
  EXPECT_EQ(o.queue, 8);
  EXPECT_EQ(o.maxConnections, 4);
  // 0 is accepted here, while the next test has it refused for -t.
  EXPECT_EQ(o.idleTimeoutS, 0);
  EXPECT_TRUE(o.readOnly);
  // One --allow word holds both entries, split at the comma; ::1 needs no prefix length.
  EXPECT_EQ(o.allow.size(), 2u);
}

TEST(GatewayOptions, bad_words_get_one_line) {
  // Ports 0 and 65536 lie just outside the range, and a prefix of 33 is one more than an IPv4
  // address has bits. An IPv6 address needs brackets and a colon before its port. The flag
  // --read-only takes no value, and -l must have one.
  const std::vector<std::vector<std::string>> cases = {
      {"--frobnicate"},  {"-l"},           {"-l", "0"},          {"-l", "65536"},
      {"-l", "::1:5"},   {"-l", "[::1]5"}, {"-b", "12345"},      {"--format", "9N1"},
      {"-t", "0"},       {"--queue", "x"}, {"--allow", "1.2.3"}, {"--allow", "10.0.0.0/33"},
      {"--read-only=1"},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(words.back());
    const gateway::ParsedGateway p = parse(words);
    EXPECT_NE(p.error, "");
    // Not even a newline at the end is allowed in the message.
    EXPECT_EQ(p.error.find('\n'), std::string::npos);
  }
}

TEST(GatewayOptions, allow_matches_prefixes_and_mapped_ipv4) {
  std::vector<gateway::Cidr> allow(2);
  std::string error;
  ASSERT_TRUE(gateway::parseCidr("192.168.4.0/22", allow[0], error));
  ASSERT_TRUE(gateway::parseCidr("fd00::/8", allow[1], error));
  const struct {
    const char* address;
    bool allowed;
  } cases[] = {
      {"192.168.4.1", true},        {"192.168.7.255", true},    {"192.168.8.0", false},
      {"10.0.0.1", false},          {"fd12::1", true},          {"fe80::1", false},
      {"::ffff:192.168.5.5", true}, {"::ffff:10.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    uint8_t bytes[16] = {};
    const bool v4 = inet_pton(AF_INET, c.address, bytes) == 1;
    if (!v4) {
      ASSERT_EQ(inet_pton(AF_INET6, c.address, bytes), 1);
    }
    EXPECT_EQ(gateway::allowed(allow, v4 ? 4 : 6, bytes), c.allowed);
  }
  // An empty list restricts nothing. The literal is the four raw bytes of 1.2.3.4.
  EXPECT_TRUE(gateway::allowed({}, 4, reinterpret_cast<const uint8_t*>("\x01\x02\x03\x04")));
}

}  // namespace
