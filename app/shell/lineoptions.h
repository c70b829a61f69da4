// What every subcommand and the monitor share on their command lines: the line (COM1's device,
// speed, format, RS-485, echo, log, capture), the output form and --help, with the options that
// set them as the lexer takes them (lexer.h) and the messages for their bad values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/shell/lexer.h"
#include "app/shell/number.h"

namespace shell {

enum class LineFormat : uint8_t { f7e1, f7o1, f7n2, f8n1, f8e1, f8o1, f8n2 };
enum class OutputForm : uint8_t { text, csv, json };

// The defaults of the interactive program's line: 9600 baud, 7N2.
struct LineOptions {
  std::string device;  // COM1's host device; empty: $VORTEN_COM1, else /dev/ttyS0
  int32_t baud = 9600;
  LineFormat format = LineFormat::f7n2;
  bool rs485 = false;       // the kernel's 2-wire RS-485 mode (RTS on send)
  bool echo = false;        // the adapter echoes what is sent: the echo is dropped
  std::string logPath;      // empty: no log
  std::string capturePath;  // --pcap; empty: no capture
  bool readOnly = false;    // the monitor: the line is only listened to
};

// The shared part of a subcommand's command line.
struct ShellOptions {
  LineOptions line;
  OutputForm output = OutputForm::text;
  bool help = false;
};

// The ids of the shared options; a caller's own ids start at firstOwnOption.
enum SharedOption : int {
  optDevice,
  optCom1,
  optBaud,
  optFormat,
  optRs485,
  optEcho,
  optLog,
  optPcap,
  optOutput,
  optHelp,
  firstOwnOption = 32,
};

// The spelling of a shared option (its long and short names, whether it takes a value).
const OptionSpec& sharedOption(SharedOption id);

// Sets what a shared option names from its value; the message when the value is bad.
std::string takeShared(ShellOptions& options, const OptionSpec& option, std::string_view value);

// "bad value 'X' for '--name': wanted".
std::string badValue(const OptionSpec& option, std::string_view value, std::string_view wanted);

// Sets `target` from a number option in [low, high]; the message otherwise.
template <typename T>
std::string takeNumber(T& target, const OptionSpec& option, std::string_view value, int64_t low,
                       int64_t high, std::string_view wanted) {
  const std::optional<uint32_t> n = parseUnsigned(value);
  if (!n || *n < low || *n > high) return badValue(option, value, wanted);
  target = static_cast<T>(*n);
  return "";
}

const char* lineFormatName(LineFormat format);
// Bits a character of the format takes on the line, start and stop bits included: 10 or 11.
int bitsPerCharacter(LineFormat format);
// The wire's settings, as the command line names them.
inline constexpr int32_t lineSpeeds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

}  // namespace shell
