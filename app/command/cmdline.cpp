#include "app/command/cmdline.h"

#include <array>
#include <cctype>
#include <span>

#include "app/command/reference.h"

namespace command {

namespace {

constexpr TableInfo tables[] = {
    {Table::coils, "coils", "co", 1, 5, 15, true, 2000, 1968},
    {Table::discreteInputs, "discrete-inputs", "di", 2, 0, 0, true, 2000, 0},
    {Table::holdingRegisters, "holding-registers", "hr", 3, 6, 16, false, 125, 123},
    {Table::inputRegisters, "input-registers", "ir", 4, 0, 0, false, 125, 0},
};

constexpr const char* formatNames[] = {"7E1", "7O1", "7N2", "8N1", "8E1", "8O1", "8N2"};
constexpr const char* verbNames[] = {"read", "write", "poll", "scan", "detect"};
constexpr uint32_t addressSpace = 65536;

enum class Opt : uint8_t {
  device,
  baud,
  format,
  unit,
  timeout,
  retries,
  delay,
  log,
  pcap,
  type,
  order,
  output,
  zeroBased,
  multiple,
  maxPerRequest,
  interval,
  count,
  once,
  probe,
  quick,
  all,
  profile,
  save,
  help,
};

// Which subcommands take an option.
enum VerbMask : uint8_t {
  forRead = 1,
  forWrite = 2,
  forPoll = 4,
  forScan = 8,
  forDetect = 16,
  forReads = forRead | forPoll,
  forTransfers = forRead | forWrite | forPoll,
  forProbes = forScan | forDetect,
  forAll = forTransfers | forProbes,
  forSetLine = forTransfers | forScan,  // detect tries every speed and format itself
};

struct OptionInfo {
  Opt opt;
  const char* longName;
  char shortName;  // 0: none
  bool takesValue;
  uint8_t verbs;
};

constexpr OptionInfo options[] = {
    {Opt::device, "device", 'd', true, forAll},
    {Opt::device, "com1", 0, true, forAll},
    {Opt::baud, "baud", 'b', true, forSetLine},
    {Opt::format, "format", 0, true, forSetLine},
    {Opt::unit, "unit", 'u', true, forTransfers | forDetect},
    {Opt::timeout, "timeout", 't', true, forAll},
    {Opt::retries, "retries", 0, true, forReads},
    {Opt::delay, "delay", 0, true, forAll},
    {Opt::log, "log", 0, true, forAll},
    {Opt::pcap, "pcap", 0, true, forAll},
    {Opt::type, "type", 0, true, forTransfers},
    {Opt::order, "order", 0, true, forTransfers},
    {Opt::output, "output", 'o', true, forAll},
    {Opt::zeroBased, "zero-based", '0', false, forAll},
    {Opt::multiple, "multiple", 0, false, forWrite},
    {Opt::maxPerRequest, "max-per-request", 0, true, forReads},
    {Opt::interval, "interval", 'i', true, forPoll},
    {Opt::count, "count", 'c', true, forPoll},
    {Opt::once, "once", '1', false, forPoll},
    {Opt::probe, "probe", 0, true, forProbes},
    {Opt::quick, "quick", 0, false, forDetect},
    {Opt::all, "all", 0, false, forDetect},
    {Opt::profile, "profile", 0, true, forAll},
    {Opt::save, "save", 0, true, forDetect},
    {Opt::help, "help", 'h', false, forAll},
};

uint8_t maskOf(Verb verb) {
  return static_cast<uint8_t>(1 << static_cast<int>(verb));
}

const OptionInfo* findLong(std::string_view name, Verb verb) {
  for (const OptionInfo& o : options)
    if (name == o.longName && (o.verbs & maskOf(verb)) != 0) return &o;
  return nullptr;
}

const OptionInfo* findShort(char name, Verb verb) {
  for (const OptionInfo& o : options)
    if (o.shortName != 0 && name == o.shortName && (o.verbs & maskOf(verb)) != 0) return &o;
  return nullptr;
}

std::string nameOf(const OptionInfo& o) {
  return std::string("--") + o.longName;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A number in [low, high]; none otherwise.
std::optional<int64_t> number(std::string_view text, int64_t low, int64_t high) {
  const std::optional<uint32_t> value = parseUnsigned(text);
  if (!value || *value < low || *value > high) return std::nullopt;
  return *value;
}

// A word that is a number, not an option: '-' and a digit or a point, but not a flag of the verb
// ("-0", and poll's "-1").
bool isNegativeNumber(std::string_view word, Verb verb) {
  const bool flag = word.size() == 2 && findShort(word[1], verb) != nullptr;
  return word.size() >= 2 && word[0] == '-' && !flag &&
         (std::isdigit(static_cast<unsigned char>(word[1])) || word[1] == '.');
}

struct Builder {
  Invocation inv;
  bool typeGiven = false;
  bool orderGiven = false;
  std::string probe;  // --probe TABLE:ADDRESS, taken once the words are in (-0 may follow)
  std::vector<std::string> words;
};

using Failure = std::string;

Failure badValue(const OptionInfo& o, std::string_view value, const char* wanted) {
  return "bad value '" + std::string(value) + "' for '" + nameOf(o) + "': " + wanted;
}

// Sets `target` from a number option; the failure's text otherwise.
template <typename T>
Failure setNumber(T& target, const OptionInfo& o, std::string_view value, int64_t low, int64_t high,
                  const char* wanted) {
  const std::optional<int64_t> n = number(value, low, high);
  if (!n) return badValue(o, value, wanted);
  target = static_cast<T>(*n);
  return "";
}

Failure takeBaud(Invocation& inv, const OptionInfo& o, std::string_view value) {
  const std::optional<uint32_t> n = parseUnsigned(value);
  for (const int32_t speed : lineSpeeds) {
    if (n && *n == static_cast<uint32_t>(speed)) {
      inv.line.baud = speed;
      return "";
    }
  }
  return badValue(o, value, "1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200");
}

Failure takeFormat(Invocation& inv, const OptionInfo& o, std::string_view value) {
  for (std::size_t i = 0; i < std::size(formatNames); ++i) {
    if (sameIgnoringCase(value, formatNames[i])) {
      inv.line.format = static_cast<LineFormat>(i);
      return "";
    }
  }
  return badValue(o, value, "7E1, 7O1, 7N2, 8N1, 8E1, 8O1 or 8N2");
}

Failure takeOutput(Invocation& inv, const OptionInfo& o, std::string_view value) {
  constexpr std::array<std::pair<const char*, OutputForm>, 3> forms{
      {{"text", OutputForm::text}, {"csv", OutputForm::csv}, {"json", OutputForm::json}}};
  for (const auto& [name, form] : forms) {
    if (value == name) {
      inv.output = form;
      return "";
    }
  }
  return badValue(o, value, "text, csv or json");
}

Failure take(Builder& b, const OptionInfo& o, std::string_view value) {
  Invocation& inv = b.inv;
  switch (o.opt) {
    case Opt::device:
      if (value.empty()) return badValue(o, value, "a device path");
      inv.line.device = value;
      return "";
    case Opt::baud:
      return takeBaud(inv, o, value);
    case Opt::format:
      return takeFormat(inv, o, value);
    case Opt::unit:
      inv.unitGiven = true;
      return setNumber(inv.unit, o, value, 0, 247, "0 (broadcast, writes only) to 247");
    case Opt::timeout:
      inv.timeoutGiven = true;
      return setNumber(inv.timeoutMs, o, value, 1, 600000, "1 to 600000 ms");
    case Opt::retries:
      return setNumber(inv.retries, o, value, 0, 100, "0 to 100");
    case Opt::delay:
      return setNumber(inv.delayMs, o, value, 0, 60000, "0 to 60000 ms");
    case Opt::log:
      if (value.empty()) return badValue(o, value, "a file name");
      inv.line.logPath = value;
      return "";
    case Opt::pcap:
      if (value.empty()) return badValue(o, value, "a file name");
      inv.line.capturePath = value;
      return "";
    case Opt::type: {
      const std::optional<ValueType> type = valueTypeFromName(value);
      if (!type)
        return badValue(o, value, "uint16, int16, hex, int32, uint32, float32, string or bits");
      inv.type = *type;
      b.typeGiven = true;
      return "";
    }
    case Opt::order: {
      const std::optional<WordOrder> order = wordOrderFromName(value);
      if (!order) return badValue(o, value, "ABCD, CDAB, BADC or DCBA");
      inv.order = *order;
      b.orderGiven = true;
      return "";
    }
    case Opt::output:
      return takeOutput(inv, o, value);
    case Opt::zeroBased:
      inv.zeroBased = true;
      return "";
    case Opt::multiple:
      inv.multiple = true;
      return "";
    case Opt::maxPerRequest:
      return setNumber(inv.maxPerRequest, o, value, 1, 2000, "1 to the table's limit");
    case Opt::interval:
      return setNumber(inv.intervalMs, o, value, 0, 86400000, "0 to 86400000 ms");
    case Opt::count:
      return setNumber(inv.pollCount, o, value, 1, 0xFFFFFFFF, "1 or more");
    case Opt::once:
      inv.pollCount = 1;
      return "";
    case Opt::probe:
      if (value.empty()) return badValue(o, value, "TABLE:ADDRESS");
      b.probe = value;
      return "";
    case Opt::quick:
      inv.quick = true;
      return "";
    case Opt::all:
      inv.all = true;
      return "";
    case Opt::profile:
      if (value.empty()) return badValue(o, value, "a profile's name");
      inv.profile = value;
      return "";
    case Opt::save:
      if (value.empty()) return badValue(o, value, "a profile's name");
      inv.saveProfile = value;
      return "";
    case Opt::help:
      inv.help = true;
      return "";
  }
  return "unknown option";
}

// One word that begins with "--": the option and its value ("--name=value" or the next word).
Failure takeLong(Builder& b, const std::vector<std::string>& argv, std::size_t& i) {
  const std::string& word = argv[i];
  const std::size_t equals = word.find('=');
  const std::string name =
      word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
  const OptionInfo* o = findLong(name, b.inv.verb);
  if (o == nullptr) return "unknown option '--" + name + "' for " + verbName(b.inv.verb);
  if (!o->takesValue) {
    if (equals != std::string::npos) return "option '" + nameOf(*o) + "' takes no value";
    return take(b, *o, "");
  }
  if (equals != std::string::npos) return take(b, *o, std::string_view(word).substr(equals + 1));
  if (i + 1 >= argv.size()) return "option '" + nameOf(*o) + "' needs a value";
  return take(b, *o, argv[++i]);
}

// One word of short options: flags in a cluster, the last one may take its value attached or as
// the next word.
Failure takeShort(Builder& b, const std::vector<std::string>& argv, std::size_t& i) {
  const std::string& word = argv[i];
  for (std::size_t k = 1; k < word.size(); ++k) {
    const OptionInfo* o = findShort(word[k], b.inv.verb);
    if (o == nullptr)
      return "unknown option '-" + std::string(1, word[k]) + "' for " + verbName(b.inv.verb);
    if (!o->takesValue) {
      if (Failure f = take(b, *o, ""); !f.empty()) return f;
      continue;
    }
    if (k + 1 < word.size()) return take(b, *o, std::string_view(word).substr(k + 1));
    if (i + 1 >= argv.size()) return "option '" + nameOf(*o) + "' needs a value";
    return take(b, *o, argv[++i]);
  }
  return "";
}

Failure collect(Builder& b, const std::vector<std::string>& argv) {
  bool optionsEnded = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if (optionsEnded || word == "-" || !word.starts_with('-') ||
        isNegativeNumber(word, b.inv.verb)) {
      b.words.push_back(word);
    } else if (word == "--") {
      optionsEnded = true;
    } else {
      const Failure f = word.starts_with("--") ? takeLong(b, argv, i) : takeShort(b, argv, i);
      if (!f.empty()) return f;
    }
  }
  return "";
}

std::optional<Table> tableFromName(std::string_view name) {
  for (const TableInfo& t : tables)
    if (name == t.name || name == t.shortName) return t.table;
  return std::nullopt;
}

Failure takeAddress(Invocation& inv, std::string_view word) {
  const uint32_t first = inv.zeroBased ? 0 : 1;
  const std::optional<int64_t> n = number(word, first, first + addressSpace - 1);
  if (!n)
    return "bad address '" + std::string(word) +
           "': " + (inv.zeroBased ? "0 to 65535" : "1 to 65536");
  inv.address = static_cast<uint16_t>(*n - first);
  return "";
}

std::string range(const Invocation& inv, uint32_t points) {
  return std::to_string(inv.shownAddress(inv.address)) + " and " + std::to_string(points) + " more";
}

using Words = std::span<const std::string>;

Failure checkReadCount(Invocation& inv, const TableInfo& t, Words rest) {
  if (rest.size() > 1) return "unexpected argument '" + rest[1] + "'";
  if (rest.size() == 1) {
    const std::optional<int64_t> n = number(rest[0], 1, addressSpace);
    if (!n) return "bad count '" + rest[0] + "': 1 to 65536";
    inv.count = static_cast<uint32_t>(*n);
  }
  if (inv.address + static_cast<uint32_t>(inv.registers()) > addressSpace)
    return "address " + std::to_string(inv.shownAddress(inv.address)) + " and count " +
           std::to_string(inv.count) + " go past the last address " +
           std::to_string(inv.shownAddress(addressSpace - 1));
  if (inv.maxPerRequest > t.readLimit)
    return "bad value '" + std::to_string(inv.maxPerRequest) + "' for '--max-per-request': 1 to " +
           std::to_string(t.readLimit) + " for " + t.name;
  return "";
}

Failure takeWriteValues(Invocation& inv, const TableInfo& t, Words rest) {
  if (t.writeSingle == 0) return std::string(t.name) + " cannot be written";
  if (rest.empty()) return "no value to write";
  if (inv.type == ValueType::string && rest.size() > 1) return "one string to write, not several";
  for (const std::string& word : rest) {
    if (t.bits) {
      if (word != "0" && word != "1") return "bad value '" + word + "': 0 or 1";
      inv.values.push_back(word == "1" ? 1 : 0);
    } else if (!parseValue(inv.type, inv.order, word, inv.values)) {
      return "bad value '" + word + "' for type " + valueTypeName(inv.type);
    }
  }
  const auto points = static_cast<uint32_t>(inv.values.size());
  if (points > static_cast<uint32_t>(t.writeLimit))
    return std::to_string(points) + (t.bits ? " coils" : " registers") +
           " are more than one request may write (" + std::to_string(t.writeLimit) + ")";
  if (inv.address + points > addressSpace)
    return std::to_string(points) + " points from address " + range(inv, points - 1) +
           " go past the last address";
  return "";
}

// "1,5,10-20": units and ranges of them, 1 to 247.
Failure takeUnits(Invocation& inv, std::string_view list) {
  const auto bad = [list] {
    return "bad unit list '" + std::string(list) + "': 1 to 247, as 1,5,10-20";
  };
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (comma != std::string_view::npos && list.empty()) return bad();
    const std::size_t dash = item.find('-');
    const std::optional<int64_t> low = number(item.substr(0, dash), 1, 247);
    const std::optional<int64_t> high =
        dash == std::string_view::npos ? low : number(item.substr(dash + 1), 1, 247);
    if (!low || !high || *high < *low) return bad();
    for (int64_t unit = *low; unit <= *high; ++unit) inv.units.set(static_cast<std::size_t>(unit));
  }
  return "";
}

// --probe TABLE:ADDRESS; a holding register at 1 (wire 0) without it.
Failure takeProbe(Invocation& inv, const std::string& probe) {
  if (probe.empty()) return "";
  const std::size_t colon = probe.find(':');
  const std::optional<Table> table = tableFromName(probe.substr(0, colon));
  if (colon == std::string::npos || !table)
    return "bad value '" + probe +
           "' for '--probe': TABLE:ADDRESS, TABLE coils, discrete-inputs, holding-registers or "
           "input-registers";
  inv.table = *table;
  return takeAddress(inv, std::string_view(probe).substr(colon + 1));
}

Failure finishProbes(Builder& b) {
  Invocation& inv = b.inv;
  inv.address = 0;
  if (Failure f = takeProbe(inv, b.probe); !f.empty()) return f;
  if (inv.verb == Verb::detect) {
    if (!b.words.empty()) return "unexpected argument '" + b.words[0] + "'";
    if (inv.unitGiven && inv.unit == 0)
      return "unit 0 (broadcast) is for writes only: no slave answers it";
    if (inv.unitGiven && inv.quick) return "'--quick' is for a detect without '--unit'";
    return "";
  }
  for (const std::string& word : b.words)
    if (Failure f = takeUnits(inv, word); !f.empty()) return f;
  if (b.words.empty())
    for (std::size_t unit = 1; unit <= 247; ++unit) inv.units.set(unit);
  return "";
}

Failure finish(Builder& b) {
  Invocation& inv = b.inv;
  if (inv.help) return "";
  if (inv.verb == Verb::scan || inv.verb == Verb::detect) return finishProbes(b);
  if (b.words.empty()) return "no table given";
  const ReferenceRead reference = readReference(b.words[0]);
  if (!reference.error.empty()) return reference.error;
  const std::optional<Table> table =
      reference.isReference ? reference.table : tableFromName(b.words[0]);
  if (!table)
    return "unknown table '" + b.words[0] +
           "': coils, discrete-inputs, holding-registers, input-registers";
  inv.table = *table;
  const TableInfo& t = tableInfo(*table);
  if (t.bits && (b.typeGiven || b.orderGiven))
    return std::string("'--type' and '--order' are for registers, not ") + t.name;
  if (t.bits) inv.type = ValueType::bits;
  // A reference holds the address too; TABLE ADDRESS takes two words.
  const std::size_t pointWords = reference.isReference ? 1 : 2;
  if (b.words.size() < pointWords) return "no address given";
  if (reference.isReference)
    inv.address = reference.wire;
  else if (Failure f = takeAddress(inv, b.words[1]); !f.empty())
    return f;
  if (inv.unit == 0 && inv.verb != Verb::write)
    return "unit 0 (broadcast) is for writes only: no slave answers it";
  const Words rest = Words(b.words).subspan(pointWords);
  if (inv.verb == Verb::write) return takeWriteValues(inv, t, rest);
  return checkReadCount(inv, t, rest);
}

}  // namespace

const TableInfo& tableInfo(Table table) {
  return tables[static_cast<std::size_t>(table)];
}

const char* lineFormatName(LineFormat format) {
  return formatNames[static_cast<std::size_t>(format)];
}

int bitsPerCharacter(LineFormat format) {
  const bool longFrame =
      format == LineFormat::f8e1 || format == LineFormat::f8o1 || format == LineFormat::f8n2;
  return longFrame ? 11 : 10;
}

int Invocation::registers() const {
  if (tableInfo(table).bits || type == ValueType::string) return static_cast<int>(count);
  return static_cast<int>(count) * registersPerValue(type);
}

std::vector<std::string> optionWords(Verb verb) {
  std::vector<std::string> words;
  for (const OptionInfo& o : options) {
    if ((o.verbs & maskOf(verb)) == 0) continue;
    words.push_back(nameOf(o));
    if (o.shortName != 0) words.push_back(std::string(1, '-') + o.shortName);
  }
  return words;
}

std::optional<Verb> verbFromName(std::string_view name) {
  for (std::size_t i = 0; i < std::size(verbNames); ++i)
    if (name == verbNames[i]) return static_cast<Verb>(i);
  return std::nullopt;
}

const char* verbName(Verb verb) {
  return verbNames[static_cast<std::size_t>(verb)];
}

Parsed parseInvocation(const std::vector<std::string>& words) {
  return parseInvocation(words, Invocation{});
}

Parsed parseInvocation(const std::vector<std::string>& words, const Invocation& start) {
  Parsed parsed;
  const std::optional<Verb> verb = words.empty() ? std::nullopt : verbFromName(words[0]);
  if (!verb) {
    parsed.error = "unknown subcommand";
    return parsed;
  }
  Builder b;
  b.inv = start;
  b.inv.verb = *verb;
  parsed.error = collect(b, words);
  if (parsed.error.empty()) parsed.error = finish(b);
  parsed.invocation = std::move(b.inv);
  return parsed;
}

std::optional<std::string> takeOption(Invocation& inv, std::string_view longName,
                                      std::string_view value) {
  const OptionInfo* o = findLong(longName, inv.verb);
  if (o == nullptr) return std::nullopt;
  Builder b;
  b.inv = std::move(inv);
  Failure f = take(b, *o, value);
  inv = std::move(b.inv);
  return f;
}

Parsed parseInvocation(int argc, char** argv) {
  return parseInvocation(std::vector<std::string>(argv, argv + argc));
}

}  // namespace command
