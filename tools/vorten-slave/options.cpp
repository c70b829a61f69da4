/*
 * Turns the command line into an Options value or one error message. kOptions drives it:
 * getoptTable derives getopt_long's table from its rows, and parseOptions maps each result back to
 * its row and runs that row's setter. A setter that returns false ends the parse with an error
 * naming the option. Rules about combinations are checked after the last word, so the order of
 * options does not matter to them. The parse works through getopt's global variables, so two must
 * not run at the same time.
 */
#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

namespace vslave {

// Separate from kOptions: an option added there needs its text added here as well.
const char kUsage[] =
    "Usage: vorten-slave [OPTION]...\n"
    "A Modbus ASCII slave for testing a master. It serves one or more units on a new pty (its\n"
    "path is the first line of output) or on a serial device, until it gets SIGTERM, SIGINT or\n"
    "SIGHUP.\n"
    "\n"
    "Line and unit:\n"
    "  --unit LIST      unit addresses to answer, 1 to 255: N, LO-HI or a list like 1,5,10-20\n"
    "                   (default 1); each unit has tables of its own\n"
    "  --link PATH      also make PATH a symlink to the pty, removed at exit; PATH must not exist\n"
    "                   or be an old link to a pty that is gone\n"
    "  --device PATH    serve this serial device instead of a pty (raw mode)\n"
    "  --baud N         speed of the device or the wire: 1200 to 115200 (default 9600)\n"
    "  --format F       character format of the device or the wire: 7E1, 7O1, 7N2 (default),\n"
    "                   8N1, 8E1, 8O1 or 8N2\n"
    "  --8n1            the same as --format 8N1\n"
    "  --wire           wire mode on the pty: each character is a symbol of its speed and line\n"
    "                   bits, heard at --baud and --format as a UART would (with errors)\n"
    "  --range LO-HI    wire addresses served (default 0-65535); others get exception 2\n"
    "  --log FILE       write every frame in and out to FILE with a monotonic time stamp\n"
    "\n"
    "Faults (for every request, or the first N with --faults N):\n"
    "  --no-reply       carry out the request but do not answer\n"
    "  --delay MS       wait MS milliseconds before the reply\n"
    "  --gap MS         wait MS milliseconds between the characters of the reply\n"
    "  --bad-lrc        send a wrong LRC\n"
    "  --lower-case     send the hex digits of the reply in lower case\n"
    "  --noise TEXT     send TEXT before the ':' of the reply\n"
    "  --wrong-unit     answer with unit address + 1\n"
    "  --exception CODE answer every request with exception CODE (1 to 255)\n"
    "  --endless        a reply that never ends: hex digits every few ms and no CR LF, until the\n"
    "                   next request starts or 5000 characters are out\n"
    "  --late [MS]      reply after MS milliseconds (default 1500)\n"
    "  --faults N       apply the fault options to the first N requests only\n"
    "\n"
    "  --help           show this text\n"
    "  --version        show the version\n";

namespace {

// Accepts text only if the number fills it: from_chars stops at the first character it cannot use,
// so "12x" fails the end test, while empty or overflowing text sets ec. Leading spaces and '+' are
// refused too.
std::optional<long> number(std::string_view text, long lo, long hi) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < lo || value > hi) {
    return std::nullopt;
  }
  return value;
}

// Decides whether the word after an option with an optional value belongs to it. The bound is
// wider than kMaxMs on purpose: in "--late 5000000" the number is taken as the value and refused
// as such, not reported as a stray argument.
bool isNumber(const char* text) {
  return number(text, 0, 0x7FFFFFFF).has_value();
}

// One hour, the longest time accepted for --delay, --gap and --late.
constexpr int kMaxMs = 3600 * 1000;

// The largest speed must stay last, as the setter of --baud takes the final element as its upper
// bound.
const long kBauds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

// Needs both ends, so a lone number is refused, as is a reversed range like "99-0". range is left
// alone on failure.
bool parseRange(std::string_view text, AddressRange& range) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return false;
  const auto lo = number(text.substr(0, dash), 0, 0xFFFF);
  const auto hi = number(text.substr(dash + 1), 0, 0xFFFF);
  if (!lo || !hi || *lo > *hi) return false;
  range = {static_cast<std::uint16_t>(*lo), static_cast<std::uint16_t>(*hi)};
  return true;
}

bool parseUnitItem(std::string_view item, UnitSet& units) {
  const auto dash = item.find('-');
  // Without a dash, the npos count makes substr return the whole item, and lo then serves as hi
  // too. "10-20" sets 11 units; setting a unit twice does no harm.
  const auto lo = number(item.substr(0, dash), 1, 255);
  const auto hi = dash == std::string_view::npos ? lo : number(item.substr(dash + 1), 1, 255);
  if (!lo || !hi || *lo > *hi) return false;
  for (long u = *lo; u <= *hi; ++u) units.set(static_cast<std::size_t>(u));
  return true;
}

enum class Arg { none, required, optional };

// Stores the option's value; false when the value is not acceptable.
using Setter = std::function<bool(Options&, std::string_view)>;

// One row per option. set gets an empty view when the option came without a value.
struct KnownOption {
  const char* name;
  Arg arg;
  Setter set;
};

// The lambda returns the value of the assignment, which is true, so a flag is never refused.
Setter flag(bool Options::*field) {
  return [field](Options& o, std::string_view) { return (o.*field = true); };
}

Setter faultFlag(bool Faults::*field) {
  return [field](Options& o, std::string_view) { return (o.faults.*field = true); };
}

// Leaves field as it was when the text is refused. The cast is unchecked, so lo and hi must fit
// Int.
template <typename Int>
bool setNumber(Int& field, std::string_view text, long lo, long hi) {
  const auto value = number(text, lo, hi);
  if (value) field = static_cast<Int>(*value);
  return value.has_value();
}

Setter faultMs(int Faults::*field) {
  return
      [field](Options& o, std::string_view v) { return setNumber(o.faults.*field, v, 0, kMaxMs); };
}

const KnownOption kOptions[] = {
    {"unit", Arg::required,
     [](Options& o, std::string_view v) {
       // The text is kept as typed, for the line main prints at the start.
       o.unitText = v;
       return parseUnits(v, o.units);
     }},
    {"link", Arg::required,
     [](Options& o, std::string_view v) {
       o.link = v;
       // An empty path is refused because an empty string later means that the option was not
       // given; --device and --log follow the same rule.
       return !v.empty();
     }},
    {"device", Arg::required,
     [](Options& o, std::string_view v) {
       o.device = v;
       return !v.empty();
     }},
    {"baud", Arg::required,
     [](Options& o, std::string_view v) {
       const auto baud = number(v, 0, kBauds[std::size(kBauds) - 1]);
       if (!baud || std::find(std::begin(kBauds), std::end(kBauds), *baud) == std::end(kBauds)) {
         return false;
       }
       o.baud = static_cast<int>(*baud);
       return true;
     }},
    {"format", Arg::required,
     [](Options& o, std::string_view v) {
       const auto format = platform::wire::formatFromName(v);
       if (format) o.format = *format;
       // Noted apart from the format, since a format equal to the default would not show that it
       // was asked for. parseOptions needs this to refuse a format on a plain pty.
       o.formatGiven = format.has_value();
       return format.has_value();
     }},
    {"8n1", Arg::none,
     [](Options& o, std::string_view) {
       o.format = platform::wire::Format::f8N1;
       // Counts as a given format, so --8n1 is bound by the same rule as --format.
       return (o.formatGiven = true);
     }},
    {"wire", Arg::none, flag(&Options::wire)},
    {"range", Arg::required, [](Options& o, std::string_view v) { return parseRange(v, o.range); }},
    {"log", Arg::required,
     [](Options& o, std::string_view v) {
       o.logPath = v;
       return !v.empty();
     }},
    {"no-reply", Arg::none, faultFlag(&Faults::noReply)},
    {"delay", Arg::required, faultMs(&Faults::delayMs)},
    {"gap", Arg::required, faultMs(&Faults::gapMs)},
    {"bad-lrc", Arg::none, faultFlag(&Faults::badLrc)},
    {"lower-case", Arg::none, faultFlag(&Faults::lowerCase)},
    {"noise", Arg::required,
     [](Options& o, std::string_view v) {
       o.faults.noise = v;
       return true;
     }},
    {"wrong-unit", Arg::none, faultFlag(&Faults::wrongUnit)},
    {"exception", Arg::required,
     [](Options& o, std::string_view v) { return setNumber(o.faults.exception, v, 1, 255); }},
    {"endless", Arg::none, faultFlag(&Faults::endless)},
    {"late", Arg::optional,
     [](Options& o, std::string_view v) {
       // An empty value stands for a missing one, so "--late" and "--late=" both give the default.
       if (!v.empty()) return setNumber(o.faults.lateMs, v, 0, kMaxMs);
       o.faults.lateMs = kDefaultLateMs;
       return true;
     }},
    {"faults", Arg::required,
     [](Options& o, std::string_view v) { return setNumber(o.faultCount, v, 0, 0x7FFFFFFF); }},
    {"help", Arg::none, flag(&Options::help)},
    {"version", Arg::none, flag(&Options::version)},
};

// getopt_long's table, built from kOptions: an option's val is its index there past firstVal, so
// that no val is taken for getopt_long's '?' and ':'.
constexpr int firstVal = 256;

std::vector<option> getoptTable() {
  std::vector<option> table;
  for (const KnownOption& known : kOptions) {
    const int kind = known.arg == Arg::none       ? no_argument
                     : known.arg == Arg::required ? required_argument
                                                  : optional_argument;
    // The size before the push is the row's index in kOptions: the first row gets 256, the second
    // 257. Skipping a row here would shift the later ones onto the wrong setters.
    table.push_back({known.name, kind, nullptr, firstVal + static_cast<int>(table.size())});
  }
  // getopt_long is given no length; it stops at this zeroed entry.
  table.push_back({nullptr, 0, nullptr, 0});
  return table;
}

// val must be at least firstVal, or the index goes negative.
std::string dashed(int val) {
  return std::string("--") + kOptions[val - firstVal].name;
}

// The message for what getopt_long refused; optopt is the option's val when it knew the option.
std::string refusal(int result, char** argv) {
  // getopt_long has already moved past an unknown long option, so the word is one before optind.
  // The last return cuts it at '=', and "--foo=3" is reported as '--foo'.
  const std::string word = argv[optind - 1];
  if (result == ':') return "option '" + dashed(optopt) + "' needs a value";
  // A known option that needs a value was dealt with above, so what remains is one given a value
  // it does not take, such as "--wire=1".
  if (optopt >= firstVal) return "option '" + dashed(optopt) + "' takes no value";
  // There are no short options: optopt is the letter of one.
  if (optopt != 0) return "unknown option '-" + std::string(1, static_cast<char>(optopt)) + "'";
  return "unknown option '" + word.substr(0, word.find('=')) + "'";
}

}  // namespace

// Collects into a local set, so units stays unchanged if any item is bad, and on success is
// replaced, not added to.
bool parseUnits(std::string_view text, UnitSet& units) {
  UnitSet parsed;
  for (std::size_t from = 0;;) {
    const auto comma = text.find(',', from);
    // For the last item comma is npos, and substr cuts the huge count to the end of the text.
    // "1,5,10-20" gives three items and 13 units. An empty item, as in "1,,5" or after a trailing
    // comma, is refused by number.
    if (!parseUnitItem(text.substr(from, comma - from), parsed)) return false;
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  units = parsed;
  return true;
}

ParsedOptions parseOptions(int argc, char** argv) {
  ParsedOptions parsed;
  const std::vector<option> table = getoptTable();
  optind = 0;  // glibc: start afresh, whatever an earlier parse left
  opterr = 0;  // the messages are ours
  // '+': stop at the first word that is no option; ':': tell a missing value from an unknown one.
  for (int val; (val = getopt_long(argc, argv, "+:", table.data(), nullptr)) != -1;) {
    if (val < firstVal) {
      parsed.error = refusal(val, argv);
      return parsed;
    }
    // Undoes the offset that getoptTable added, giving the row that val was made from.
    const KnownOption& known = kOptions[val - firstVal];
    std::string_view value = optarg != nullptr ? optarg : "";
    // An optional value may also be the next word, when that is a number.
    if (known.arg == Arg::optional && optarg == nullptr && optind < argc && isNumber(argv[optind]))
      value = argv[optind++];
    if (!known.set(parsed.options, value)) {
      // Uses the name in the table, so the message shows the full option even when getopt_long
      // accepted a shortened one.
      parsed.error = "bad value '" + std::string(value) + "' for '--" + known.name + "'";
      return parsed;
    }
  }
  // Parsing stopped at the first word that is no option, and this program takes none, so a
  // leftover word is an error.
  if (optind < argc) {
    parsed.error = "unexpected argument '" + std::string(argv[optind]) + "'";
    return parsed;
  }
  const Options& o = parsed.options;
  const bool onDevice = !o.device.empty();
  if (!o.link.empty() && onDevice) {
    parsed.error = "'--link' is for the pty; it cannot go with '--device'";
  } else if (o.wire && onDevice) {
    parsed.error = "'--wire' is for the pty; a device has a real wire";
  } else if (o.formatGiven && !onDevice && !o.wire) {
    parsed.error = "'--format' on a pty needs '--wire': a pty carries plain bytes";
  }
  return parsed;
}

}  // namespace vslave
