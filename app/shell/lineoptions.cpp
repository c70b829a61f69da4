#include "app/shell/lineoptions.h"

#include <array>
#include <cctype>
#include <utility>

namespace shell {

namespace {

constexpr OptionSpec sharedOptions[] = {
    {optDevice, "device", 'd', true}, {optCom1, "com1", 0, true},
    {optBaud, "baud", 'b', true},     {optFormat, "format", 0, true},
    {optRs485, "rs485", 0, false},    {optEcho, "echo", 0, false},
    {optLog, "log", 0, true},         {optPcap, "pcap", 0, true},
    {optOutput, "output", 'o', true}, {optHelp, "help", 'h', false},
};

constexpr const char* formatNames[] = {"7E1", "7O1", "7N2", "8N1", "8E1", "8O1", "8N2"};

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string takeBaud(LineOptions& line, const OptionSpec& o, std::string_view value) {
  const std::optional<uint32_t> n = parseUnsigned(value);
  for (const int32_t speed : lineSpeeds) {
    if (n && *n == static_cast<uint32_t>(speed)) {
      line.baud = speed;
      return "";
    }
  }
  return badValue(o, value, "1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200");
}

std::string takeFormat(LineOptions& line, const OptionSpec& o, std::string_view value) {
  for (std::size_t i = 0; i < std::size(formatNames); ++i) {
    if (sameIgnoringCase(value, formatNames[i])) {
      line.format = static_cast<LineFormat>(i);
      return "";
    }
  }
  return badValue(o, value, "7E1, 7O1, 7N2, 8N1, 8E1, 8O1 or 8N2");
}

std::string takeOutput(OutputForm& output, const OptionSpec& o, std::string_view value) {
  constexpr std::array<std::pair<const char*, OutputForm>, 3> forms{
      {{"text", OutputForm::text}, {"csv", OutputForm::csv}, {"json", OutputForm::json}}};
  for (const auto& [name, form] : forms) {
    if (value == name) {
      output = form;
      return "";
    }
  }
  return badValue(o, value, "text, csv or json");
}

// A path option: anything but empty.
std::string takePath(std::string& target, const OptionSpec& o, std::string_view value,
                     std::string_view wanted) {
  if (value.empty()) return badValue(o, value, wanted);
  target = value;
  return "";
}

}  // namespace

const OptionSpec& sharedOption(SharedOption id) {
  return sharedOptions[static_cast<std::size_t>(id)];
}

std::string takeShared(ShellOptions& options, const OptionSpec& o, std::string_view value) {
  LineOptions& line = options.line;
  switch (static_cast<SharedOption>(o.id)) {
    case optDevice:
    case optCom1:
      return takePath(line.device, o, value, "a device path");
    case optBaud:
      return takeBaud(line, o, value);
    case optFormat:
      return takeFormat(line, o, value);
    case optRs485:
      line.rs485 = true;
      return "";
    case optEcho:
      line.echo = true;
      return "";
    case optLog:
      return takePath(line.logPath, o, value, "a file name");
    case optPcap:
      return takePath(line.capturePath, o, value, "a file name");
    case optOutput:
      return takeOutput(options.output, o, value);
    case optHelp:
      options.help = true;
      return "";
    case firstOwnOption:
      break;
  }
  return "unknown option '" + optionName(o) + "'";
}

std::string badValue(const OptionSpec& o, std::string_view value, std::string_view wanted) {
  return "bad value '" + std::string(value) + "' for '" + optionName(o) +
         "': " + std::string(wanted);
}

const char* lineFormatName(LineFormat format) {
  return formatNames[static_cast<std::size_t>(format)];
}

int bitsPerCharacter(LineFormat format) {
  const bool longFrame =
      format == LineFormat::f8e1 || format == LineFormat::f8o1 || format == LineFormat::f8n2;
  return longFrame ? 11 : 10;
}

}  // namespace shell
