/*
 * Turns the words of the command line into GatewayOptions. parseGateway() lexes them against one
 * table of shared and own options, then hands each token by its id to shell::takeShared() or
 * takeOwn(), whose result is the error text, empty when the value was taken; the first error ends
 * the parse. parseListen() and parseCidr() read the address forms, and allowed() later applies the
 * parsed ranges to a client's address.
 */
#include "app/gateway/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>

namespace gateway {

namespace {

using shell::OptionSpec;

// The gateway's own options, after the shared ones (the line's, --help).
enum Opt : int {
  // The ids start at firstOwnOption so that parseGateway() can tell an own option from a shared
  // one by comparing the id alone.
  optTimeout = shell::firstOwnOption,
  optRetries,
  optListen,
  optMaxConnections,
  optQueue,
  optIdleTimeout,
  optAllow,
  optReadOnly,
};

constexpr shell::SharedOption sharedTaken[] = {
    shell::optDevice, shell::optCom1, shell::optBaud, shell::optFormat, shell::optRs485,
    shell::optEcho,   shell::optLog,  shell::optPcap, shell::optHelp,
};

// The short letter is 0 where the option has only its long form; the last field is false for
// --read-only alone, the one option here without a value.
constexpr OptionSpec ownOptions[] = {
    {optTimeout, "timeout", 't', true}, {optRetries, "retries", 0, true},
    {optListen, "listen", 'l', true},   {optMaxConnections, "max-connections", 0, true},
    {optQueue, "queue", 0, true},       {optIdleTimeout, "idle-timeout", 0, true},
    {optAllow, "allow", 0, true},       {optReadOnly, "read-only", 0, false},
};

std::vector<OptionSpec> gatewayOptions() {
  std::vector<OptionSpec> specs;
  for (const shell::SharedOption id : sharedTaken) specs.push_back(shell::sharedOption(id));
  specs.insert(specs.end(), std::begin(ownOptions), std::end(ownOptions));
  return specs;
}

std::optional<int64_t> numberOf(std::string_view text, int64_t low, int64_t high) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, v);
  // The test of p refuses trailing text, so "50x" fails although from_chars reads 50 from it; an
  // empty text or a number too large for int64_t fails by ec.
  if (ec != std::errc{} || p != end || v < low || v > high) return std::nullopt;
  return v;
}

// Sets an option that takes a number within its range; the error otherwise.
template <typename T>
std::string setNumber(T& field, const OptionSpec& o, std::string_view value, int64_t low,
                      int64_t high) {
  const std::optional<int64_t> v = numberOf(value, low, high);
  if (!v)
    return shell::optionName(o) + " takes a number from " + std::to_string(low) + " to " +
           std::to_string(high) + ", not '" + std::string(value) + "'";
  // The cast checks nothing: the range a caller passes must fit T, as 0 to 86400 fits the int32_t
  // of idleTimeoutS.
  field = static_cast<T>(*v);
  return "";
}

// Splits at the commas and appends each range, so several --allow options add up. An empty piece,
// as after a trailing comma, reaches parseCidr() as an empty text and is an error.
std::string setAllow(GatewayOptions& g, std::string_view value) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = value.find(',', from);
    Cidr cidr;
    std::string error;
    if (!parseCidr(std::string(value.substr(from, comma - from)), cidr, error))
      return "--allow: " + error;
    g.allow.push_back(cidr);
    if (comma == std::string::npos) return "";
    from = comma + 1;
  }
}

std::string takeOwn(GatewayOptions& g, const OptionSpec& o, std::string_view value) {
  switch (o.id) {
    case optTimeout:
      return setNumber(g.timeoutMs, o, value, 1, 60000);
    case optRetries:
      return setNumber(g.retries, o, value, 0, 10);
    case optListen: {
      ListenAddress address;
      std::string error;
      if (!parseListen(std::string(value), address, error)) return "--listen: " + error;
      g.listen.push_back(address);
      return "";
    }
    case optMaxConnections:
      return setNumber(g.maxConnections, o, value, 1, 1000);
    case optQueue:
      return setNumber(g.queue, o, value, 1, 10000);
    case optIdleTimeout:
      return setNumber(g.idleTimeoutS, o, value, 0, 86400);
    case optAllow:
      return setAllow(g, value);
    case optReadOnly:
      g.readOnly = true;
      return "";
    default:
      return "";
  }
}

// The address's bytes for a numeric IPv4 or IPv6 text; its family, or 0.
uint8_t numericAddress(const std::string& text, uint8_t bytes[16]) {
  // An IPv4 address fills only the first 4 of the 16 bytes. allowed() looks no further for family
  // 4, since parseCidr() limits its prefix to 32.
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return 4;
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) return 6;
  return 0;
}

}  // namespace

std::string ListenAddress::text() const {
  // A colon in the host marks an IPv6 text, which needs brackets to keep the port apart: ::1 with
  // port 502 gives [::1]:502.
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + std::to_string(port);
}

bool parseListen(const std::string& text, ListenAddress& out, std::string& error) {
  std::string host = "127.0.0.1";
  std::string port = text;
  if (text.starts_with("[")) {
    const std::size_t close = text.find("]:");
    if (close == std::string::npos) {
      error = "'" + text + "' is not [IPV6]:PORT";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
    // Split at the last colon, ::1:502 gives host ::1 and port 502. The colon left in the host
    // shows an IPv6 address without brackets, whose last group cannot be told from a port, so it
    // is refused.
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      error = "an IPv6 address goes in brackets: [" + host + "]:" + port;
      return false;
    }
  }
  // An empty host, from ":502" or "[]:502", is an error too; it does not stand for every
  // interface.
  const std::optional<int64_t> number = numberOf(port, 1, 65535);
  if (!number || host.empty()) {
    error = "'" + text + "' is not [HOST:]PORT with a port from 1 to 65535";
    return false;
  }
  out.host = host;
  out.port = static_cast<uint16_t>(*number);
  return true;
}

bool parseCidr(const std::string& text, Cidr& out, std::string& error) {
  const std::size_t slash = text.find('/');
  // Without a slash, substr(0, npos) is the whole text. `out` is written before the checks are
  // done, so its content counts only when the result is true.
  out.family = numericAddress(text.substr(0, slash), out.bytes);
  const int bits = out.family == 4 ? 32 : 128;
  const std::optional<int64_t> prefix = slash == std::string::npos
                                            ? std::optional<int64_t>(bits)
                                            : numberOf(text.substr(slash + 1), 0, bits);
  if (out.family == 0 || !prefix) {
    error = "'" + text + "' is not ADDRESS[/PREFIX]";
    return false;
  }
  out.prefix = static_cast<int>(*prefix);
  return true;
}

bool allowed(const std::vector<Cidr>& allow, uint8_t family, const uint8_t* bytes) {
  if (allow.empty()) return true;
  static constexpr uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // From here on a mapped address is compared by its last 4 bytes, and with IPv4 ranges alone.
  if (family == 6 && std::memcmp(bytes, mappedPrefix, 12) == 0) {
    family = 4;
    bytes += 12;
  }
  const auto inRange = [&](const Cidr& c) {
    if (c.family != family) return false;
    // Compares from the top bit down: for prefix 12, bits 0 to 7 cover byte 0, and bits 8 to 11
    // the high half of byte 1 (masks 0x80 to 0x10). Prefix 0 compares nothing and so takes every
    // address of its family.
    for (int bit = 0; bit < c.prefix; ++bit) {
      const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
      if ((c.bytes[bit / 8] & mask) != (bytes[bit / 8] & mask)) return false;
    }
    return true;
  };
  return std::any_of(allow.begin(), allow.end(), inRange);
}

ParsedGateway parseGateway(const std::vector<std::string>& words) {
  ParsedGateway parsed;
  GatewayOptions& g = parsed.options;
  const std::vector<OptionSpec> specs = gatewayOptions();
  // subspan(1) skips the word "gateway", so `words` must hold at least that one.
  const shell::Lexed lexed = shell::lex(specs, std::span(words).subspan(1), "gateway");
  parsed.error = lexed.error;
  for (const shell::Token& t : lexed.tokens) {
    // Tested at the top of each turn, so an error of the lexer or of the token before ends the
    // parse; an error of the last token simply stays in parsed.error.
    if (!parsed.error.empty()) return parsed;
    if (t.option == nullptr)
      parsed.error = "unexpected word '" + t.value + "'";
    else if (t.option->id < shell::firstOwnOption)
      parsed.error = shell::takeShared(g, *t.option, t.value);
    else
      parsed.error = takeOwn(g, *t.option, t.value);
  }
  // Added after the loop because --listen appends: as a preset, this address would be listened on
  // beside the ones asked for.
  if (g.listen.empty()) g.listen.push_back({"127.0.0.1", 502});
  return parsed;
}

std::string gatewayUsage() {
  return "Usage: vorten gateway [OPTIONS]\n"
         "A Modbus/TCP server that carries each request to the Modbus ASCII line.\n"
         "\n"
         "  -l, --listen [HOST:]PORT  listen there (repeatable; IPv6 as [ADDR]:PORT);\n"
         "                            default 127.0.0.1:502\n"
         "      --allow CIDR[,CIDR]   serve only these clients; others are closed at once\n"
         "      --read-only           only functions 1 to 4; the rest get exception 01\n"
         "      --max-connections N   clients at once (default 32)\n"
         "      --queue N             requests waiting for the line (default 64); past it,\n"
         "                            exception 06 (server busy)\n"
         "      --idle-timeout S      close a connection idle S seconds (default 60, 0 never)\n"
         "  -d, --device DEV          the line (tty, tcp://HOST:PORT, rfc2217://HOST:PORT)\n"
         "  -b, --baud N              line speed (default 9600)\n"
         "      --format F            7E1 7O1 7N2 8N1 8E1 8O1 8N2 (default 7N2)\n"
         "  -t, --timeout MS          reply time-out (default 1000)\n"
         "      --retries N           resend a read that timed out or was garbled (default 0)\n"
         "      --log FILE            log the line's traffic; SIGHUP reopens it\n"
         "      --pcap FILE           capture the line's frames\n"
         "      --rs485               the line's 2-wire RS-485 mode (RTS on send)\n"
         "      --echo                the adapter echoes what is sent: the echo is dropped\n"
         "  -h, --help                this text\n";
}

}  // namespace gateway
