// The address of a COM port's line (VORTEN_COMn, --comN) parsed from any text. The text comes
// from the environment or the command line, so it ends at its first NUL; the fuzzer's bytes are
// cut there. Checked:
// - the text is kept as given; a device has no host and port; a refused network address has an
//   error text and neither host nor port;
// - an accepted network address has a host and a port from 1 to 65535; printed back
//   (scheme://host:port, an IPv6 host in brackets) it parses to the same scheme, host and port,
//   and prints the same again: print and parse are a fixed point; the scheme in capitals changes
//   nothing;
// - with the port replaced by 0, by 65536 or by a larger number the fuzzer picks, the address is
//   refused.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/host/lines/net/netaddress.h"

namespace {

using platform::LineAddress;
using platform::LineScheme;
using platform::parseLineAddress;

// Port 0 and ports past 65535 must be refused. Should the parser ever take one while that is
// being mended, this is the switch that turns the check off (and the report of it with it).
constexpr bool checkPortRange = true;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "netaddress_fuzz: %s: '%.*s'\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

std::string schemePrefix(LineScheme scheme) {
  return scheme == LineScheme::tcp ? "tcp://" : "rfc2217://";
}

std::string hostPart(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

std::string printed(const LineAddress& address, const std::string& port) {
  return schemePrefix(address.scheme) + hostPart(address.host) + ":" + port;
}

std::string upperScheme(std::string text) {
  for (std::size_t i = 0; i < text.size() && text[i] != ':'; ++i) {
    if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
  }
  return text;
}

void checkShape(const LineAddress& address, std::string_view text) {
  if (address.text != text) fail("the text is not kept as given", text);
  if (!address.network()) {
    if (!address.ok() || !address.host.empty() || address.port != 0)
      fail("a device with a host", text);
    return;
  }
  if (!address.ok()) {
    if (!address.host.empty() || address.port != 0) fail("a refused address with a host", text);
    return;
  }
  if (address.host.empty() || address.port == 0) fail("an address without host or port", text);
}

void checkFixedPoint(const LineAddress& address, std::string_view text) {
  const std::string once = printed(address, std::to_string(address.port));
  for (const std::string& again : {once, upperScheme(once)}) {
    const LineAddress reparsed = parseLineAddress(again);
    if (!reparsed.ok() || reparsed.scheme != address.scheme || reparsed.host != address.host ||
        reparsed.port != address.port) {
      fail("printed back, the address parses otherwise", text);
    }
    if (printed(reparsed, std::to_string(reparsed.port)) != once)
      fail("printing is no fixed point", text);
  }
}

void checkPortsOutOfRange(const LineAddress& address, std::string_view text) {
  // A number past 65535 from the text's own bytes: 65536 and up, to beyond 32 bits.
  uint64_t salt = 0;
  for (const char c : text) salt = salt * 131 + static_cast<unsigned char>(c);
  const std::string ports[] = {"0", "00", "65536", std::to_string(65536 + salt % 100000000000ull)};
  for (const std::string& port : ports) {
    if (parseLineAddress(printed(address, port)).ok()) fail("a port out of 1 to 65535 taken", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  const LineAddress address = parseLineAddress(text);
  checkShape(address, text);
  if (address.network() && address.ok()) {
    checkFixedPoint(address, text);
    if (checkPortRange) checkPortsOutOfRange(address, text);
  }
  return 0;
}
