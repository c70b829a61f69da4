// The command line of vorten gateway (pure: words in, settings or one line of error out). Kept in
// this one file through the shared lexer and the shared line options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/shell/lineoptions.h"

namespace gateway {

struct ListenAddress {
  std::string host;  // numeric IPv4 or IPv6 (without brackets), or a name
  uint16_t port = 502;
  std::string text() const;  // HOST:PORT, an IPv6 host in brackets
};

struct Cidr {
  uint8_t family = 0;  // 4 or 6
  uint8_t bytes[16] = {};
  int prefix = 0;
};

// The shared line options and --help (ShellOptions), then the gateway's own.
struct GatewayOptions : shell::ShellOptions {
  int32_t timeoutMs = 1000;
  int retries = 0;
  std::vector<ListenAddress> listen;  // empty: 127.0.0.1:502
  int maxConnections = 32;
  int queue = 64;             // requests waiting for the line, all connections together
  int32_t idleTimeoutS = 60;  // 0: never
  std::vector<Cidr> allow;    // empty: every client
  bool readOnly = false;
};

struct ParsedGateway {
  GatewayOptions options;
  std::string error;  // empty: the options stand
};

// argv[0] is "gateway".
ParsedGateway parseGateway(const std::vector<std::string>& words);

// "[HOST:]PORT", "[V6]:PORT"; false with `error` set when it is not one.
bool parseListen(const std::string& text, ListenAddress& out, std::string& error);
// "ADDR/PREFIX" or a lone address (all its bits).
bool parseCidr(const std::string& text, Cidr& out, std::string& error);
// Whether the address (4 or 16 bytes) lies in one of the ranges; an IPv4 address mapped into
// IPv6 (::ffff:a.b.c.d) is taken as the IPv4 address.
bool allowed(const std::vector<Cidr>& allow, uint8_t family, const uint8_t* bytes);

std::string gatewayUsage();

}  // namespace gateway
