#include "app/gateway/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <optional>

namespace gateway {

namespace {

enum class Opt : uint8_t {
  device,
  baud,
  format,
  timeout,
  retries,
  log,
  pcap,
  listen,
  maxConnections,
  queue,
  idleTimeout,
  allow,
  readOnly,
  help,
};

struct OptionInfo {
  Opt opt;
  const char* longName;
  char shortName;
  bool takesValue;
};

constexpr OptionInfo optionTable[] = {
    {Opt::device, "device", 'd', true},   {Opt::device, "com1", 0, true},
    {Opt::baud, "baud", 'b', true},       {Opt::format, "format", 0, true},
    {Opt::timeout, "timeout", 't', true}, {Opt::retries, "retries", 0, true},
    {Opt::log, "log", 0, true},           {Opt::pcap, "pcap", 0, true},
    {Opt::listen, "listen", 'l', true},   {Opt::maxConnections, "max-connections", 0, true},
    {Opt::queue, "queue", 0, true},       {Opt::idleTimeout, "idle-timeout", 0, true},
    {Opt::allow, "allow", 0, true},       {Opt::readOnly, "read-only", 0, false},
    {Opt::help, "help", 'h', false},
};

const OptionInfo* findOption(const std::string& word) {
  for (const OptionInfo& o : optionTable) {
    if (word.size() == 2 && word[0] == '-' && o.shortName != 0 && word[1] == o.shortName) return &o;
    if (word.rfind("--", 0) == 0 && word.substr(2) == o.longName) return &o;
  }
  return nullptr;
}

std::optional<int64_t> numberOf(const std::string& text, int64_t low, int64_t high) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc{} || p != end || v < low || v > high) return std::nullopt;
  return v;
}

std::optional<command::LineFormat> formatOf(const std::string& text) {
  for (int i = 0; i <= static_cast<int>(command::LineFormat::f8n2); ++i) {
    const auto format = static_cast<command::LineFormat>(i);
    const std::string name = command::lineFormatName(format);
    if (std::equal(name.begin(), name.end(), text.begin(), text.end(), [](char a, char b) {
          return std::toupper(static_cast<unsigned char>(a)) ==
                 std::toupper(static_cast<unsigned char>(b));
        }))
      return format;
  }
  return std::nullopt;
}

// Sets an option that takes a number within its range; the error otherwise.
template <typename T>
std::string setNumber(T& field, const std::string& name, const std::string& value, int64_t low,
                      int64_t high) {
  const std::optional<int64_t> v = numberOf(value, low, high);
  if (!v)
    return name + " takes a number from " + std::to_string(low) + " to " + std::to_string(high) +
           ", not '" + value + "'";
  field = static_cast<T>(*v);
  return "";
}

std::string setAllow(GatewayOptions& g, const std::string& value) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = value.find(',', from);
    Cidr cidr;
    std::string error;
    if (!parseCidr(value.substr(from, comma - from), cidr, error)) return "--allow: " + error;
    g.allow.push_back(cidr);
    if (comma == std::string::npos) return "";
    from = comma + 1;
  }
}

std::string apply(GatewayOptions& g, Opt opt, const std::string& name, const std::string& value) {
  switch (opt) {
    case Opt::device:
      g.line.device = value;
      return "";
    case Opt::baud:
      if (std::find(std::begin(command::lineSpeeds), std::end(command::lineSpeeds),
                    numberOf(value, 1, 1'000'000).value_or(0)) == std::end(command::lineSpeeds))
        return "no line speed '" + value + "'";
      g.line.baud = static_cast<int32_t>(*numberOf(value, 1, 1'000'000));
      return "";
    case Opt::format:
      if (const auto f = formatOf(value)) {
        g.line.format = *f;
        return "";
      }
      return "no line format '" + value + "' (7E1 7O1 7N2 8N1 8E1 8O1 8N2)";
    case Opt::timeout:
      return setNumber(g.timeoutMs, name, value, 1, 60000);
    case Opt::retries:
      return setNumber(g.retries, name, value, 0, 10);
    case Opt::log:
      g.line.logPath = value;
      return "";
    case Opt::pcap:
      g.line.capturePath = value;
      return "";
    case Opt::listen: {
      ListenAddress address;
      std::string error;
      if (!parseListen(value, address, error)) return "--listen: " + error;
      g.listen.push_back(address);
      return "";
    }
    case Opt::maxConnections:
      return setNumber(g.maxConnections, name, value, 1, 1000);
    case Opt::queue:
      return setNumber(g.queue, name, value, 1, 10000);
    case Opt::idleTimeout:
      return setNumber(g.idleTimeoutS, name, value, 0, 86400);
    case Opt::allow:
      return setAllow(g, value);
    case Opt::readOnly:
      g.readOnly = true;
      return "";
    case Opt::help:
      g.help = true;
      return "";
  }
  return "";
}

// The address's bytes for a numeric IPv4 or IPv6 text; its family, or 0.
uint8_t numericAddress(const std::string& text, uint8_t bytes[16]) {
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return 4;
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) return 6;
  return 0;
}

}  // namespace

std::string ListenAddress::text() const {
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
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      error = "an IPv6 address goes in brackets: [" + host + "]:" + port;
      return false;
    }
  }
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
  if (family == 6 && std::memcmp(bytes, mappedPrefix, 12) == 0) {
    family = 4;
    bytes += 12;
  }
  const auto inRange = [&](const Cidr& c) {
    if (c.family != family) return false;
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
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string word = words[i];
    std::string value;
    bool inlineValue = false;
    if (const std::size_t eq = word.find('='); word.starts_with("--") && eq != std::string::npos) {
      value = word.substr(eq + 1);
      word = word.substr(0, eq);
      inlineValue = true;
    }
    const OptionInfo* o = findOption(word);
    if (o == nullptr) {
      parsed.error = "unknown option '" + words[i] + "'";
      return parsed;
    }
    if (o->takesValue && !inlineValue) {
      if (i + 1 >= words.size()) {
        parsed.error = word + " needs a value";
        return parsed;
      }
      value = words[++i];
    } else if (!o->takesValue && inlineValue) {
      parsed.error = word + " takes no value";
      return parsed;
    }
    parsed.error = apply(g, o->opt, word, value);
    if (!parsed.error.empty()) return parsed;
  }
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
         "  -h, --help                this text\n";
}

}  // namespace gateway
