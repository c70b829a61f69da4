#include "app/command/cmdline.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "app/command/reference.h"

namespace command {

namespace {

constexpr const char* verbNames[] = {"read", "write", "poll", "scan", "detect"};
constexpr uint32_t addressSpace = 65536;

using shell::firstOwnOption;
using shell::OptionSpec;

// The subcommands' own options, after the shell's.
enum Own : int {
  optUnit = firstOwnOption,
  optTimeout,
  optRetries,
  optDelay,
  optType,
  optOrder,
  optZeroBased,
  optMultiple,
  optMaxPerRequest,
  optInterval,
  optCount,
  optOnce,
  optProbe,
  optQuick,
  optAll,
  optProfile,
  optSave,
  optVerify,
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

struct OptionRow {
  OptionSpec spec;
  uint8_t verbs;
};

const OptionSpec& shared(shell::SharedOption id) {
  return shell::sharedOption(id);
}

const OptionRow options[] = {
    {shared(shell::optDevice), forAll},
    {shared(shell::optCom1), forAll},
    {shared(shell::optBaud), forSetLine},
    {shared(shell::optFormat), forSetLine},
    {shared(shell::optRs485), forAll},
    {shared(shell::optEcho), forAll},
    {{optUnit, "unit", 'u', true}, forTransfers | forDetect},
    {{optTimeout, "timeout", 't', true}, forAll},
    {{optRetries, "retries", 0, true}, forReads},
    {{optDelay, "delay", 0, true}, forAll},
    {shared(shell::optLog), forAll},
    {shared(shell::optPcap), forAll},
    {{optType, "type", 0, true}, forTransfers},
    {{optOrder, "order", 0, true}, forTransfers},
    {shared(shell::optOutput), forAll},
    {{optZeroBased, "zero-based", '0', false}, forAll},
    {{optMultiple, "multiple", 0, false}, forWrite},
    {{optVerify, "verify", 0, false}, forWrite},
    {{optMaxPerRequest, "max-per-request", 0, true}, forReads},
    {{optInterval, "interval", 'i', true}, forPoll},
    {{optCount, "count", 'c', true}, forPoll},
    {{optOnce, "once", '1', false}, forPoll},
    {{optProbe, "probe", 0, true}, forProbes},
    {{optQuick, "quick", 0, false}, forDetect},
    {{optAll, "all", 0, false}, forDetect},
    {{optProfile, "profile", 0, true}, forAll},
    {{optSave, "save", 0, true}, forDetect},
    {shared(shell::optHelp), forAll},
};

std::vector<OptionSpec> optionsOf(Verb verb) {
  const auto mask = static_cast<uint8_t>(1 << static_cast<int>(verb));
  std::vector<OptionSpec> specs;
  for (const OptionRow& row : options)
    if ((row.verbs & mask) != 0) specs.push_back(row.spec);
  return specs;
}

// A number in [low, high]; none otherwise.
std::optional<int64_t> number(std::string_view text, int64_t low, int64_t high) {
  const std::optional<uint32_t> value = shell::parseUnsigned(text);
  if (!value || *value < low || *value > high) return std::nullopt;
  return *value;
}

using Failure = std::string;
using shell::badValue;
using shell::takeNumber;

// What a command line gives beyond the options themselves, for the checks once all are in.
struct Pending {
  bool typeGiven = false;
  bool orderGiven = false;
  std::string probe;  // --probe TABLE:ADDRESS, taken once the words are in (-0 may follow)
  std::vector<std::string> words;
};

Failure takeOwn(CommonOptions& c, Pending&, const OptionSpec& o, std::string_view value) {
  switch (o.id) {
    case optUnit:
      return takeNumber(c.unit, o, value, 0, 247, "0 (broadcast, writes only) to 247");
    case optTimeout:
      return takeNumber(c.timeoutMs, o, value, 1, 600000, "1 to 600000 ms");
    case optDelay:
      return takeNumber(c.delayMs, o, value, 0, 60000, "0 to 60000 ms");
    case optZeroBased:
      c.zeroBased = true;
      return "";
    case optProfile:
      if (value.empty()) return badValue(o, value, "a profile's name");
      c.profile = value;
      return "";
    default:
      return "unknown option '" + shell::optionName(o) + "'";
  }
}

// --type and --order, for a read and a write alike.
template <typename Options>
std::optional<Failure> takeValueShape(Options& r, Pending& p, const OptionSpec& o,
                                      std::string_view value) {
  if (o.id == optType) {
    const std::optional<ValueType> type = valueTypeFromName(value);
    if (!type)
      return badValue(o, value, "uint16, int16, hex, int32, uint32, float32, string or bits");
    r.type = *type;
    p.typeGiven = true;
    return "";
  }
  if (o.id == optOrder) {
    const std::optional<WordOrder> order = wordOrderFromName(value);
    if (!order) return badValue(o, value, "ABCD, CDAB, BADC or DCBA");
    r.order = *order;
    p.orderGiven = true;
    return "";
  }
  return std::nullopt;
}

// "1,5,10-20": units and ranges of them, 1 to 247.
Failure takeUnits(std::bitset<248>& units, std::string_view list) {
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
    for (int64_t unit = *low; unit <= *high; ++unit) units.set(static_cast<std::size_t>(unit));
  }
  return "";
}

// -u of a read or a poll: one unit, or a list of them ("1,5,10-12") whose first stands in `unit`.
Failure takeReadUnits(ReadOptions& r, Pending& p, const OptionSpec& o, std::string_view value) {
  r.units.reset();
  if (value.find_first_of(",-") == std::string_view::npos)
    return takeOwn(static_cast<CommonOptions&>(r), p, o, value);
  if (Failure f = takeUnits(r.units, value); !f.empty()) return f;
  for (std::size_t unit = 1; unit <= 247; ++unit)
    if (r.units.test(unit)) {
      r.unit = static_cast<uint8_t>(unit);
      break;
    }
  if (r.units.count() == 1) r.units.reset();  // "5-5": the one unit, as "-u 5" has it
  return "";
}

Failure takeOwn(ReadOptions& r, Pending& p, const OptionSpec& o, std::string_view value) {
  if (std::optional<Failure> f = takeValueShape(r, p, o, value)) return *f;
  switch (o.id) {
    case optRetries:
      return takeNumber(r.retries, o, value, 0, 100, "0 to 100");
    case optMaxPerRequest:
      return takeNumber(r.maxPerRequest, o, value, 1, 2000, "1 to the table's limit");
    case optUnit:
      return takeReadUnits(r, p, o, value);
    default:
      return takeOwn(static_cast<CommonOptions&>(r), p, o, value);
  }
}

Failure takeOwn(PollOptions& poll, Pending& p, const OptionSpec& o, std::string_view value) {
  switch (o.id) {
    case optInterval:
      return takeNumber(poll.intervalMs, o, value, 0, 86400000, "0 to 86400000 ms");
    case optCount:
      return takeNumber(poll.pollCount, o, value, 1, 0xFFFFFFFF, "1 or more");
    case optOnce:
      poll.pollCount = 1;
      return "";
    default:
      return takeOwn(static_cast<ReadOptions&>(poll), p, o, value);
  }
}

Failure takeOwn(WriteOptions& w, Pending& p, const OptionSpec& o, std::string_view value) {
  if (std::optional<Failure> f = takeValueShape(w, p, o, value)) return *f;
  if (o.id == optMultiple) {
    w.multiple = true;
  } else if (o.id == optVerify) {
    w.verify = true;
  } else {
    return takeOwn(static_cast<CommonOptions&>(w), p, o, value);
  }
  return "";
}

Failure takeOwn(ProbeOptions& probe, Pending& p, const OptionSpec& o, std::string_view value) {
  switch (o.id) {
    case optProbe:
      if (value.empty()) return badValue(o, value, "TABLE:ADDRESS");
      p.probe = value;
      return "";
    case optTimeout:
      probe.timeoutGiven = true;
      [[fallthrough]];
    default:
      return takeOwn(static_cast<CommonOptions&>(probe), p, o, value);
  }
}

Failure takeOwn(DetectOptions& d, Pending& p, const OptionSpec& o, std::string_view value) {
  switch (o.id) {
    case optQuick:
      d.quick = true;
      return "";
    case optAll:
      d.all = true;
      return "";
    case optSave:
      if (value.empty()) return badValue(o, value, "a profile's name");
      d.saveProfile = value;
      return "";
    case optUnit:
      d.unitGiven = true;
      [[fallthrough]];
    default:
      return takeOwn(static_cast<ProbeOptions&>(d), p, o, value);
  }
}

std::optional<Table> tableFromName(std::string_view name) {
  for (const Table table :
       {Table::coils, Table::discreteInputs, Table::holdingRegisters, Table::inputRegisters})
    if (name == tableInfo(table).name || name == tableInfo(table).shortName) return table;
  return std::nullopt;
}

Failure takeAddress(CommonOptions& inv, std::string_view word) {
  const uint32_t first = inv.zeroBased ? 0 : 1;
  const std::optional<int64_t> n = number(word, first, first + addressSpace - 1);
  if (!n)
    return "bad address '" + std::string(word) +
           "': " + (inv.zeroBased ? "0 to 65535" : "1 to 65536");
  inv.address = static_cast<uint16_t>(*n - first);
  return "";
}

// "N points from address A go past the last address, L": a request that the address space
// cannot hold, as a sentence.
std::string pastTheEnd(const CommonOptions& inv, uint32_t points) {
  return std::to_string(points) + (points == 1 ? " point" : " points") + " from address " +
         std::to_string(inv.shownAddress(inv.address)) + (points == 1 ? " goes" : " go") +
         " past the last address, " + std::to_string(inv.shownAddress(addressSpace - 1));
}

using Words = std::span<const std::string>;

// TABLE ADDRESS, or a register reference in one word: the words of a read, a poll or a write;
// the table's own rules for the type. `rest` is left with the words after them.
template <typename Options>
Failure takeTableAndAddress(Options& inv, const Pending& p, Words& rest) {
  if (p.words.empty()) return "no table given";
  const ReferenceRead reference = readReference(p.words[0]);
  if (!reference.error.empty()) return reference.error;
  const std::optional<Table> table =
      reference.isReference ? reference.table : tableFromName(p.words[0]);
  if (!table)
    return "unknown table '" + p.words[0] +
           "': coils, discrete-inputs, holding-registers, input-registers";
  inv.table = *table;
  const TableInfo& t = tableInfo(*table);
  if (t.bits && (p.typeGiven || p.orderGiven))
    return std::string("'--type' and '--order' are for registers, not ") + t.name;
  if (t.bits) inv.type = ValueType::bits;
  const std::size_t pointWords = reference.isReference ? 1 : 2;
  if (p.words.size() < pointWords) return "no address given";
  rest = Words(p.words).subspan(pointWords);
  if (reference.isReference) {
    inv.address = reference.wire;
    return "";
  }
  return takeAddress(inv, p.words[1]);
}

Failure noBroadcast(const CommonOptions& inv) {
  return inv.unit == 0 ? "unit 0 (broadcast) is for writes only: no slave answers it" : "";
}

Failure finish(ReadOptions& inv, const Pending& p) {
  Words rest;
  if (Failure f = takeTableAndAddress(inv, p, rest); !f.empty()) return f;
  if (Failure f = noBroadcast(inv); !f.empty()) return f;
  const TableInfo& t = tableInfo(inv.table);
  if (rest.size() > 1) return "unexpected argument '" + rest[1] + "'";
  if (rest.size() == 1) {
    const std::optional<int64_t> n = number(rest[0], 1, addressSpace);
    if (!n) return "bad count '" + rest[0] + "': 1 to 65536";
    inv.count = static_cast<uint32_t>(*n);
  }
  if (inv.address + static_cast<uint32_t>(inv.registers()) > addressSpace)
    return pastTheEnd(inv, static_cast<uint32_t>(inv.registers()));
  if (inv.maxPerRequest > t.readLimit)
    return "bad value '" + std::to_string(inv.maxPerRequest) + "' for '--max-per-request': 1 to " +
           std::to_string(t.readLimit) + " for " + t.name;
  return "";
}

Failure finish(WriteOptions& inv, const Pending& p) {
  Words rest;
  if (Failure f = takeTableAndAddress(inv, p, rest); !f.empty()) return f;
  const TableInfo& t = tableInfo(inv.table);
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
  if (inv.address + points > addressSpace) return pastTheEnd(inv, points);
  return "";
}

// --probe TABLE:ADDRESS; a holding register at 1 (wire 0) without it.
Failure takeProbe(ProbeOptions& inv, const std::string& probe) {
  inv.address = 0;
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

Failure finish(ScanOptions& inv, const Pending& p) {
  if (Failure f = takeProbe(inv, p.probe); !f.empty()) return f;
  for (const std::string& word : p.words)
    if (Failure f = takeUnits(inv.units, word); !f.empty()) return f;
  if (p.words.empty())
    for (std::size_t unit = 1; unit <= 247; ++unit) inv.units.set(unit);
  return "";
}

Failure finish(DetectOptions& inv, const Pending& p) {
  if (Failure f = takeProbe(inv, p.probe); !f.empty()) return f;
  if (!p.words.empty()) return "unexpected argument '" + p.words[0] + "'";
  if (inv.unitGiven && inv.unit == 0)
    return "unit 0 (broadcast) is for writes only: no slave answers it";
  if (inv.unitGiven && inv.quick) return "'--quick' is for a detect without '--unit'";
  return "";
}

bool asksHelp(const shell::Lexed& lexed) {
  for (const shell::Token& t : lexed.tokens)
    if (t.option != nullptr && t.option->id == shell::optHelp) return true;
  return false;
}

// The options of one verb from its tokens; --help stands whatever else is given.
template <typename Options>
Failure fill(Options& inv, const shell::Lexed& lexed) {
  if (asksHelp(lexed)) {
    inv.help = true;
    return "";
  }
  Pending pending;
  for (const shell::Token& t : lexed.tokens) {
    Failure f;
    if (t.option == nullptr)
      pending.words.push_back(t.value);
    else if (t.option->id < firstOwnOption)
      f = shell::takeShared(inv, *t.option, t.value);
    else
      f = takeOwn(inv, pending, *t.option, t.value);
    if (!f.empty()) return f;
  }
  return finish(inv, pending);
}

template <typename Options>
Parsed parseAs(const Invocation& start, const shell::Lexed& lexed) {
  Options inv = std::get<Options>(start);
  Failure error = fill(inv, lexed);
  return {std::move(inv), std::move(error)};
}

using ParseVerb = Parsed (*)(const Invocation&, const shell::Lexed&);
template <typename Options>
Invocation defaultsAs(Verb verb) {
  Options inv;
  inv.verb = verb;
  return inv;
}

// In the order of Verb.
constexpr Invocation (*defaults[])(Verb) = {defaultsAs<ReadOptions>, defaultsAs<WriteOptions>,
                                            defaultsAs<PollOptions>, defaultsAs<ScanOptions>,
                                            defaultsAs<DetectOptions>};
constexpr ParseVerb parsers[] = {parseAs<ReadOptions>, parseAs<WriteOptions>, parseAs<PollOptions>,
                                 parseAs<ScanOptions>, parseAs<DetectOptions>};

}  // namespace

int ReadOptions::registers() const {
  if (tableInfo(table).bits || type == ValueType::string) return static_cast<int>(count);
  return static_cast<int>(count) * registersPerValue(type);
}

const CommonOptions& commonOf(const Invocation& invocation) {
  return std::visit([](const auto& options) -> const CommonOptions& { return options; },
                    invocation);
}

std::optional<Verb> verbFromName(std::string_view name) {
  for (std::size_t i = 0; i < std::size(verbNames); ++i)
    if (name == verbNames[i]) return static_cast<Verb>(i);
  return std::nullopt;
}

const char* verbName(Verb verb) {
  return verbNames[static_cast<std::size_t>(verb)];
}

Invocation defaultsOf(Verb verb) {
  return defaults[static_cast<std::size_t>(verb)](verb);
}

Parsed parseInvocation(const std::vector<std::string>& words) {
  const std::optional<Verb> verb = words.empty() ? std::nullopt : verbFromName(words[0]);
  if (!verb) return {ReadOptions{}, "unknown subcommand"};
  return parseInvocation(words, defaultsOf(*verb));
}

Parsed parseInvocation(const std::vector<std::string>& words, const Invocation& start) {
  const std::optional<Verb> verb = words.empty() ? std::nullopt : verbFromName(words[0]);
  if (!verb || *verb != commonOf(start).verb) return {ReadOptions{}, "unknown subcommand"};
  const std::vector<shell::OptionSpec> specs = optionsOf(*verb);
  const shell::Lexed lexed = shell::lex(specs, std::span(words).subspan(1), verbName(*verb));
  if (!lexed.error.empty()) return {ReadOptions{}, lexed.error};
  return parsers[static_cast<std::size_t>(*verb)](start, lexed);
}

std::optional<std::string> takeOption(Invocation& inv, std::string_view longName,
                                      std::string_view value) {
  const std::vector<shell::OptionSpec> specs = optionsOf(commonOf(inv).verb);
  const auto spec = std::find_if(specs.begin(), specs.end(), [longName](const OptionSpec& o) {
    return longName == o.longName;
  });
  if (spec == specs.end() || spec->id == shell::optHelp) return std::nullopt;
  return std::visit(
      [&](auto& options) -> std::string {
        if (spec->id < firstOwnOption) return shell::takeShared(options, *spec, value);
        Pending pending;
        return takeOwn(options, pending, *spec, value);
      },
      inv);
}

std::vector<std::string> optionWords(Verb verb) {
  std::vector<std::string> words;
  for (const OptionSpec& o : optionsOf(verb)) {
    words.push_back(shell::optionName(o));
    if (o.shortName != 0) words.push_back(std::string(1, '-') + o.shortName);
  }
  return words;
}

Parsed parseInvocation(int argc, char** argv) {
  return parseInvocation(std::vector<std::string>(argv, argv + argc));
}

}  // namespace command
