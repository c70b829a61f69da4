// The command lines of the subcommands: vorten read|write|poll TABLE ADDRESS ..., vorten scan
// [UNITS] and vorten detect, parsed into one Invocation (pure: words in, settings or one line of
// error out) and their usage texts.
//
// Options may stand before, between or after the words; "--" ends them. "-0" is the flag
// --zero-based; any other word that begins with '-' and a digit is a number (a negative value to
// write).
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command/codec.h"

namespace command {

enum class Verb : uint8_t { read, write, poll, scan, detect };
enum class Table : uint8_t { coils, discreteInputs, holdingRegisters, inputRegisters };
enum class OutputForm : uint8_t { text, csv, json };
enum class LineFormat : uint8_t { f7e1, f7o1, f7n2, f8n1, f8e1, f8o1, f8n2 };

// The defaults of the interactive program's line: 9600 baud, 7N2.
struct LineOptions {
  std::string device;  // COM1's host device; empty: $VORTEN_COM1, else /dev/ttyS0
  int32_t baud = 9600;
  LineFormat format = LineFormat::f7n2;
  std::string logPath;      // empty: no log
  std::string capturePath;  // --pcap; empty: no capture
  bool readOnly = false;    // the monitor: the line is only listened to
  bool rs485 = false;       // the kernel's 2-wire RS-485 mode
  bool echo = false;        // the adapter echoes what is sent
};

struct TableInfo {
  Table table;
  const char* name;
  const char* shortName;
  uint8_t readFunction;
  uint8_t writeSingle;    // 0: not writable
  uint8_t writeMultiple;  // 0: not writable
  bool bits;
  int readLimit;   // points a read request may take
  int writeLimit;  // points a multiple write may take
};
const TableInfo& tableInfo(Table table);
const char* lineFormatName(LineFormat format);

struct Invocation {
  Verb verb = Verb::read;
  bool help = false;
  LineOptions line;
  Table table = Table::holdingRegisters;
  uint16_t address = 0;          // the first point on the wire
  uint32_t count = 1;            // read: values (strings: registers)
  std::vector<uint16_t> values;  // write: the points, as they go on the wire
  uint8_t unit = 1;
  int32_t timeoutMs = 1000;
  int retries = 0;
  int32_t delayMs = 2;
  ValueType type = ValueType::uint16;
  WordOrder order = WordOrder::abcd;
  OutputForm output = OutputForm::text;
  bool zeroBased = false;
  bool multiple = false;
  int maxPerRequest = 0;  // 0: the table's read limit
  int32_t intervalMs = 1000;
  int64_t pollCount = 0;  // 0: until stopped
  // scan and detect: the probe is a read of one point of `table` at `address`.
  std::bitset<248> units;     // scan: the units to probe (1 to 247)
  bool unitGiven = false;     // detect: -u names the unit, no scan at each setting
  bool timeoutGiven = false;  // scan and detect: -t instead of what the speed needs
  bool quick = false;         // detect without -u: units 1 and 247 only
  bool all = false;           // detect: every setting, not just up to the first that answers
  std::string profile;        // --profile: the settings to start from (profileuse.h)
  std::string saveProfile;    // detect --save: keep what was found as this profile

  int registers() const;  // read: points on the wire in all
  uint32_t shownAddress(uint32_t wire) const { return wire + (zeroBased ? 0 : 1); }
};

struct Parsed {
  Invocation invocation;
  std::string error;  // empty: the invocation stands
};

// argv[0] is the subcommand's name.
Parsed parseInvocation(int argc, char** argv);
Parsed parseInvocation(const std::vector<std::string>& words);
// The same over `start` in place of the defaults (a profile's settings): the words win.
Parsed parseInvocation(const std::vector<std::string>& words, const Invocation& start);

// Sets one option by its long name as the command line would ("" for a flag). Gives nullopt when
// `inv`'s verb takes no such option, else the failure's text ("": taken).
std::optional<std::string> takeOption(Invocation& inv, std::string_view longName,
                                      std::string_view value);

// The option words `verb` takes, as the command line writes them: "--device", "-d", ...
std::vector<std::string> optionWords(Verb verb);

std::optional<Verb> verbFromName(std::string_view name);
const char* verbName(Verb verb);
std::string usageOf(Verb verb);

// The wire's settings, as the command line names them.
inline constexpr int32_t lineSpeeds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
// Bits a character of the format takes on the line, start and stop bits included: 10 or 11.
int bitsPerCharacter(LineFormat format);

}  // namespace command
