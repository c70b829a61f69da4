#include "platform/host/lines/net/netaddress.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace platform {

namespace {

struct Scheme {
  std::string_view prefix;
  LineScheme scheme;
};
constexpr Scheme schemes[] = {{"tcp://", LineScheme::tcp}, {"rfc2217://", LineScheme::rfc2217}};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// A DNS name or a dotted IPv4 address: letters, digits, '-', '_' and '.', not starting with a
// dot or a hyphen, at most 253 characters.
bool plausibleHostName(std::string_view host) {
  if (host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

bool validIpv6(const std::string& host) {
  in6_addr address{};
  return inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// Splits HOST:PORT; returns the error text, empty when sound.
std::string splitHostPort(std::string_view rest, LineAddress& address) {
  std::string_view portText;
  if (rest.empty()) return "no host";
  if (rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return "no ']' after the IPv6 address";
    address.host = std::string(rest.substr(1, close - 1));
    if (!validIpv6(address.host)) return "not an IPv6 address in the brackets";
    rest.remove_prefix(close + 1);
    if (rest.empty() || rest.front() != ':') return "no port";
    portText = rest.substr(1);
  } else {
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return "no port";
    if (rest.find(':', colon + 1) != std::string_view::npos) {
      return "an IPv6 address must be written in brackets";
    }
    address.host = std::string(rest.substr(0, colon));
    if (address.host.empty()) return "no host";
    if (!plausibleHostName(address.host)) return "not a host name or address";
    portText = rest.substr(colon + 1);
  }
  if (portText.empty()) return "no port";
  unsigned port = 0;
  const auto [end, failure] = std::from_chars(portText.begin(), portText.end(), port);
  if (failure != std::errc() || end != portText.end() || port < 1 || port > 65535) {
    return "the port must be a number from 1 to 65535";
  }
  address.port = static_cast<uint16_t>(port);
  return {};
}

}  // namespace

LineAddress parseLineAddress(std::string_view text) {
  LineAddress address;
  address.text = std::string(text);
  for (const Scheme& s : schemes) {
    if (!startsWithNoCase(text, s.prefix)) continue;
    address.scheme = s.scheme;
    address.error = splitHostPort(text.substr(s.prefix.size()), address);
    if (!address.ok()) {
      address.host.clear();
      address.port = 0;
    }
    return address;
  }
  return address;
}

}  // namespace platform
