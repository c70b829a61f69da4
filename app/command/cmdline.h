// The command lines of the subcommands: vorten read|write|poll TABLE ADDRESS ..., vorten scan
// [UNITS] and vorten detect, each parsed into its own options (pure: words in, settings or one
// line of error out) through the shell's lexer (app/shell/lexer.h), and their usage texts.
//
// Options may stand before, between or after the words; "--" ends them. "-0" is the flag
// --zero-based; any other word that reads as a negative number ("-5", "-inf") is a value.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/command/codec.h"
#include "app/command/tables.h"
#include "app/shell/lineoptions.h"

namespace command {

using shell::LineFormat;
using shell::lineFormatName;
using shell::LineOptions;
using shell::OutputForm;

enum class Verb : uint8_t { read, write, poll, scan, detect };

// What every subcommand takes: the line, the output form and --help (the shell's part), the
// unit, the reply's time-out, the pause between requests, and the point the requests start at.
struct CommonOptions : shell::ShellOptions {
  Verb verb = Verb::read;
  uint8_t unit = 1;
  int32_t timeoutMs = 1000;
  int32_t delayMs = 2;
  bool zeroBased = false;
  Table table = Table::holdingRegisters;
  uint16_t address = 0;  // the first point on the wire
  std::string profile;   // --profile: the settings to start from (profileuse.h)

  uint32_t shownAddress(uint32_t wire) const { return wire + (zeroBased ? 0 : 1); }
};

// vorten read (and, with the options of its own, poll).
struct ReadOptions : CommonOptions {
  uint32_t count = 1;  // values (strings: registers)
  ValueType type = ValueType::uint16;
  WordOrder order = WordOrder::abcd;
  int retries = 0;
  int maxPerRequest = 0;   // 0: the table's read limit
  std::bitset<248> units;  // -u with a list ("1,5,10-12"): the units read; none: `unit` alone

  int registers() const;  // points on the wire in all
};

struct PollOptions : ReadOptions {
  int32_t intervalMs = 1000;
  int64_t pollCount = 0;  // 0: until stopped
};

struct WriteOptions : CommonOptions {
  std::vector<uint16_t> values;  // the points, as they go on the wire
  ValueType type = ValueType::uint16;
  WordOrder order = WordOrder::abcd;
  bool multiple = false;
  bool verify = false;  // the points read back after the write, and compared
};

// scan and detect: the probe is a read of one point of `table` at `address`.
struct ProbeOptions : CommonOptions {
  bool timeoutGiven = false;  // -t instead of what the speed needs
};

struct ScanOptions : ProbeOptions {
  std::bitset<248> units;  // the units to probe (1 to 247)
};

struct DetectOptions : ProbeOptions {
  bool unitGiven = false;   // -u names the unit, no scan at each setting
  bool quick = false;       // without -u: units 1 and 247 only
  bool all = false;         // every setting, not just up to the first that answers
  std::string saveProfile;  // --save: keep what was found as this profile
};

// One of them, in the order of Verb.
using Invocation = std::variant<ReadOptions, WriteOptions, PollOptions, ScanOptions, DetectOptions>;
const CommonOptions& commonOf(const Invocation& invocation);

struct Parsed {
  Invocation invocation;
  std::string error;  // empty: the invocation stands
};

// argv[0] is the subcommand's name.
Parsed parseInvocation(int argc, char** argv);
Parsed parseInvocation(const std::vector<std::string>& words);
// The same over `start` in place of the defaults (a profile's settings): the words win. `start`
// holds the options of the words' verb.
Parsed parseInvocation(const std::vector<std::string>& words, const Invocation& start);

// Sets one option by its long name as the verb's command line would ("" for a flag). Gives
// nullopt when the verb of `inv` takes no such option, else the failure's text ("": taken).
std::optional<std::string> takeOption(Invocation& inv, std::string_view longName,
                                      std::string_view value);

// The option words `verb` takes, from its option table: "--device", "-d", ...
std::vector<std::string> optionWords(Verb verb);
// The options before any is given: the verb's defaults.
Invocation defaultsOf(Verb verb);

std::optional<Verb> verbFromName(std::string_view name);
const char* verbName(Verb verb);
std::string usageOf(Verb verb);

using shell::bitsPerCharacter;
using shell::lineSpeeds;

}  // namespace command
