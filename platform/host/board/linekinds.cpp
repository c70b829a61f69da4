#include "platform/host/board/linekinds.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "platform/host/lines/net/netline.h"
#include "platform/host/lines/net/netprobe.h"
#include "platform/host/lines/tty/charformat.h"
#include "platform/host/lines/tty/serialopen.h"
#include "platform/host/lines/tty/ttyline.h"
#include "platform/host/lines/wire/wireline.h"

namespace platform {

namespace {

constexpr const char* canBeOpened = "can be opened";

std::string refusal(const std::string& path, const std::string& why) {
  return "cannot open " + path + ": " + why;
}

Availability deviceAvailability(const LineName& name, const LineTrial& trial) {
  const SerialDevice device = openSerialDevice(name.path, trial.readOnly);
  if (device.status != SerialStatus::opened) return {device.reason, device.notice()};
  releaseSerialDevice(device.fd);
  return {canBeOpened, {}};
}

Availability wireAvailability(const LineName& name, const LineTrial&) {
  std::string why;
  const int fd = openWirePty(name.path, why);
  if (fd < 0) return {why, refusal(name.path, why)};
  ::close(fd);
  return {canBeOpened, {}};
}

// A network line is asked only when the trial gives it time (--list, a subcommand before its
// first request); otherwise its requests try it. A server that takes no connection is no line.
Availability networkAvailability(const LineName& name, const LineTrial& trial) {
  const LineAddress& address = name.network;
  Availability availability;
  availability.said = trial.probeNs > 0 ? probeNetLine(address, trial.probeNs) : "not tried";
  if (!address.ok())
    availability.notice = "bad line address " + name.text + ": " + address.error;
  else if (trial.probeNs > 0 && !availability.said.starts_with("listening"))
    availability.notice = "cannot connect to " + address.text + ": " + availability.said;
  return availability;
}

std::unique_ptr<Line> makeDevice(const LineName& name, const HostOptions& options,
                                 const std::string& comName, LineLog* log) {
  TtyOptions tty;
  tty.format = options.format;
  tty.formatFromUart = options.formatFromUart;
  tty.readOnly = options.readOnly;
  tty.rs485 = options.rs485;
  tty.echo = options.echo;
  tty.log = log;
  return std::make_unique<TtyLine>(comName, name.path, tty);
}

// The menus' --format as the wire carries it.
std::optional<wire::Format> wireSevenBits(const HostOptions& options) {
  if (options.formatFromUart) return std::nullopt;
  constexpr std::pair<CharFormat, wire::Format> formats[] = {
      {CharFormat::n2, wire::Format::f7N2},
      {CharFormat::e1, wire::Format::f7E1},
      {CharFormat::o1, wire::Format::f7O1},
  };
  for (const auto& [format, onWire] : formats)
    if (format == options.format) return onWire;
  return std::nullopt;
}

std::unique_ptr<Line> makeWire(const LineName& name, const HostOptions& options,
                               const std::string& comName, LineLog* log) {
  return std::make_unique<WireLine>(comName, name.path, log, wireSevenBits(options));
}

std::unique_ptr<Line> makeNetwork(const LineName& name, const HostOptions& options,
                                  const std::string& comName, LineLog* log) {
  NetLineOptions net;
  net.log = log;
  // The subcommands program the UART with the line's own format, which the server then gets.
  if (!options.formatFromUart) net.format = formatParams(options.format, 0);
  return std::make_unique<NetLine>(comName, name.network, std::move(net));
}

struct KindRow {
  LineKind kind;
  std::string_view prefix;  // empty: a device, which every name of no other kind is
  bool network;             // the rest is HOST:PORT (netaddress.h)
  Availability (*availability)(const LineName&, const LineTrial&);
  std::unique_ptr<Line> (*make)(const LineName&, const HostOptions&, const std::string&, LineLog*);
};

constexpr KindRow kinds[] = {
    {LineKind::wire, "wire:", false, wireAvailability, makeWire},
    {LineKind::tcp, "tcp://", true, networkAvailability, makeNetwork},
    {LineKind::rfc2217, "rfc2217://", true, networkAvailability, makeNetwork},
    {LineKind::device, "", false, deviceAvailability, makeDevice},
};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

const KindRow& rowNaming(std::string_view text) {
  for (const KindRow& row : kinds)
    if (startsWithNoCase(text, row.prefix)) return row;
  return kinds[std::size(kinds) - 1];  // unreachable: the device's empty prefix takes all
}

const KindRow& rowOf(LineKind kind) {
  for (const KindRow& row : kinds)
    if (row.kind == kind) return row;
  return kinds[std::size(kinds) - 1];
}

// "name://" at the start: a URL scheme, letters first, then letters, digits, '+', '-' or '.'.
std::string_view urlScheme(std::string_view text) {
  const std::size_t end = text.find("://");
  if (end == std::string_view::npos || end == 0) return {};
  const std::string_view name = text.substr(0, end);
  const auto schemeChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  if (!std::isalpha(static_cast<unsigned char>(name.front())) ||
      !std::all_of(name.begin(), name.end(), schemeChar)) {
    return {};
  }
  return text.substr(0, end + 3);
}

// "tcp:// or rfc2217://": the kinds a URL names.
std::string urlKinds() {
  std::string kindsText;
  for (const KindRow& row : kinds) {
    if (!row.prefix.ends_with("://")) continue;
    if (!kindsText.empty()) kindsText += " or ";
    kindsText += row.prefix;
  }
  return kindsText;
}

}  // namespace

std::string lineNameError(std::string_view text) {
  const LineName name = parseLineName(text);
  if (name.kind == LineKind::wire && name.path.empty()) return "wire: names no pty";
  if (rowOf(name.kind).network) return name.network.error;
  const std::string_view scheme = urlScheme(text);
  if (name.kind != LineKind::device || scheme.empty()) return {};
  return "no such kind of line: " + std::string(scheme) + " (" + urlKinds() + ")";
}

LineName parseLineName(std::string_view text) {
  const KindRow& row = rowNaming(text);
  LineName name;
  name.kind = row.kind;
  name.text = std::string(text);
  if (row.network)
    name.network = parseLineAddress(text);
  else
    name.path = std::string(text.substr(row.prefix.size()));
  return name;
}

Availability lineAvailability(const LineName& name, const LineTrial& trial) {
  return rowOf(name.kind).availability(name, trial);
}

std::unique_ptr<Line> makeLine(const LineName& name, const HostOptions& options,
                               const std::string& comName, LineLog* log) {
  return rowOf(name.kind).make(name, options, comName, log);
}

}  // namespace platform
