#include "app/options.h"
#include "app/records.h"

#include <getopt.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "console/vorten.h"
#include "platform/host/board/board.h"
#include "platform/host/board/linekinds.h"
#include "platform/host/board/portlist.h"
#include "platform/host/capture/pcapngwriter.h"
#include "platform/host/lines/log/trafficlog.h"
#include "platform/host/process/exitpath.h"

#ifndef VORTEN_BUILD_VERSION
#define VORTEN_BUILD_VERSION "unknown"
#endif

const char usageText[] =
    "Usage: vorten [OPTION]...\n"
    "   or: vorten read|write|poll TABLE ADDRESS ... (see vorten read --help)\n"
    "A menu-driven Modbus ASCII master for one slave on a serial line. The port, the\n"
    "speed (4800, 9600, 19200 or 38400 baud in the menu; 1200 and 2400 only from the\n"
    "file) and the slave's address are chosen in its communication menu; port and\n"
    "speed are kept in VORTEN.CFG.\n"
    "\n"
    "  --com1 DEVICE ... --com4 DEVICE\n"
    "                  the host serial device of COM1 to COM4 (default: $VORTEN_COM1 to\n"
    "                  $VORTEN_COM4, else /dev/ttyS0 to /dev/ttyS3), or tcp://HOST:PORT or\n"
    "                  rfc2217://HOST:PORT for a serial device server; a device named for\n"
    "                  one port alone starts the run on that port\n"
    "  --format FMT    character format of the ports: 7N2 (default), 7E1 or 7O1\n"
    "  --log FILE      append a timed log of the traffic on the line to FILE\n"
    "  --pcap FILE     write every frame to FILE as a capture Wireshark decodes\n"
    "  --rs485         put the port into the kernel's 2-wire RS-485 mode (RTS on send)\n"
    "  --echo          the adapter echoes what is sent: drop the echo before the reply\n"
    "  --list          list the COM ports, their devices and the serial devices found\n"
    "  -h, --help      show this text\n"
    "  -V, --version   show the revision and the build's version\n"
    "\n"
    "Exit status: 0 normal end, 1 the log or the capture cannot be opened, 2 bad command line,\n"
    "3 VORTEN.CFG cannot be written.\n";

namespace {

enum Code : int {
  help = 'h',
  version = 'V',
  com1 = 256,  // com1 to com4 in a row
  format = com1 + platform::comPorts,
  log,
  pcap,
  list,
  rs485,
  echo,
};

const option longOptions[] = {
    {"com1", required_argument, nullptr, com1},
    {"com2", required_argument, nullptr, com1 + 1},
    {"com3", required_argument, nullptr, com1 + 2},
    {"com4", required_argument, nullptr, com1 + 3},
    {"format", required_argument, nullptr, format},
    {"log", required_argument, nullptr, log},
    {"pcap", required_argument, nullptr, pcap},
    {"list", no_argument, nullptr, list},
    {"rs485", no_argument, nullptr, rs485},
    {"echo", no_argument, nullptr, echo},
    {"help", no_argument, nullptr, help},
    {"version", no_argument, nullptr, version},
    {nullptr, 0, nullptr, 0},
};

// '+': stop at the first word that is no option; ':': tell a missing value from an unknown option.
constexpr const char shortOptions[] = "+:hV";

std::string optionName(int code) {
  for (const option& o : longOptions) {
    if (o.name != nullptr && o.val == code) return std::string("--") + o.name;
  }
  return std::string("-") + static_cast<char>(code);
}

struct Flags {
  bool help = false;
  bool version = false;
  bool list = false;
};

// Takes one option; the error text when its value is not acceptable.
std::string take(int code, const char* value, CommandLine& line, Flags& flags) {
  platform::HostOptions& host = line.host;
  const auto badValue = [code, value](const char* wanted) {
    return "bad value '" + platform::shownText(value) + "' for '" + optionName(code) +
           "': " + wanted;
  };
  if (code >= com1 && code < com1 + platform::comPorts) {
    if (*value == '\0') return badValue("a device path");
    if (const std::string why = platform::lineNameError(value); !why.empty())
      return badValue(why.c_str());
    host.comDevice[static_cast<std::size_t>(code - com1)] = value;
    return "";
  }
  switch (code) {
    case format: {
      const auto chosen = platform::formatFromName(value);
      if (!chosen) return badValue("7N2, 7E1 or 7O1");
      host.format = *chosen;
      return "";
    }
    case log:
      if (*value == '\0') return badValue("a file name");
      host.logPath = value;
      return "";
    case pcap:
      if (*value == '\0') return badValue("a file name");
      host.capturePath = value;
      return "";
    case list:
      flags.list = true;
      return "";
    case rs485:
      host.rs485 = true;
      return "";
    case echo:
      host.echo = true;
      return "";
    case help:
      flags.help = true;
      return "";
    case version:
      flags.version = true;
      return "";
    default:
      return "unknown option";
  }
}

// The message for what getopt_long refused: an unknown option, a missing value, or a value given
// to an option that takes none. optopt names the option when getopt_long knew it.
std::string refusal(int result, char** argv) {
  const std::string word = argv[optind - 1];
  if (result == ':') return "option '" + optionName(optopt) + "' needs a value";
  // argv[optind - 1] is the word refused, except inside a cluster of short options.
  if (optopt != 0 && word.starts_with("--") && word.find('=') != std::string::npos)
    return "option '" + optionName(optopt) + "' takes no value";
  if (optopt != 0) return "unknown option '-" + std::string(1, static_cast<char>(optopt)) + "'";
  return "unknown or ambiguous option '" + word.substr(0, word.find('=')) + "'";
}

CommandLine failed(std::string error) {
  CommandLine line;
  line.action = CommandAction::bad;
  line.error = std::move(error);
  return line;
}

}  // namespace

CommandLine parseCommandLine(int argc, char** argv) {
  CommandLine line;
  Flags flags;
  optind = 0;  // glibc: start afresh, whatever an earlier parse left
  opterr = 0;  // the messages are ours
  for (;;) {
    const int code = getopt_long(argc, argv, shortOptions, longOptions, nullptr);
    if (code == -1) break;
    if (code == '?' || code == ':') return failed(refusal(code, argv));
    const std::string error = take(code, optarg, line, flags);
    if (!error.empty()) return failed(error);
  }
  if (optind < argc) return failed("unexpected argument '" + std::string(argv[optind]) + "'");
  if (flags.help)
    line.action = CommandAction::help;
  else if (flags.version)
    line.action = CommandAction::version;
  else if (flags.list)
    line.action = CommandAction::list;
  return line;
}

std::string versionText() {
  char text[128];
  std::snprintf(text, sizeof text, "VORTEN revision %2.2f %s\nbuild %s\n", revisionNumber,
                revisionDate, VORTEN_BUILD_VERSION);
  return text;
}

namespace {

// The ports the command line named a device for, in order.
std::vector<int> namedPorts(const platform::HostOptions& host) {
  std::vector<int> named;
  for (int com = 0; com < platform::comPorts; ++com) {
    if (!host.comDevice[static_cast<std::size_t>(com)].empty()) named.push_back(com);
  }
  return named;
}

std::string comName(int com) {
  return "COM" + std::to_string(com + 1);
}

// The first line of the run's log: the program, each port's device and where it was named, and
// the choices that shape every line. The speed shows in each port's settings line when the
// system programs it, the unit address in each request (its first two digits).
std::string logHeader(const platform::HostOptions& host) {
  std::string text = versionText();
  text.pop_back();  // its last line's end
  std::replace(text.begin(), text.end(), '\n', ' ');
  for (int com = 0; com < platform::comPorts; ++com) {
    const platform::ComDevice device = platform::comDevice(host, com);
    text += "; " + comName(com) + " " + device.path + " (" +
            platform::sourceName(com, device.source) + ")";
  }
  text += std::string("; format ") + platform::formatName(host.format);
  text += host.rs485 ? "; RS-485" : "";
  text += host.echo ? "; echo dropped" : "";
  return text;
}

// This run's COM port, as the command line has it (console/vorten.h: chooseRunPort). A device
// named for exactly one port starts the run there; one named for a port the run does not start
// on is told once, on the console and in the log.
platform::HostOptions commandLineHost;

int16_t runPortFromCommandLine(int16_t filePort) {
  const std::vector<int> named = namedPorts(commandLineHost);
  const int16_t port = named.size() == 1 ? static_cast<int16_t>(named.front()) : filePort;
  for (const int com : named) {
    if (com == port) continue;
    tell("--com" + std::to_string(com + 1) + " names a device for " + comName(com) +
         ", but this run starts on " + comName(port) + " (VORTEN.CFG)");
  }
  platform::TrafficLog* const log = platform::trafficLog();
  if (port != filePort && log != nullptr) {
    log->notice("this run starts on " + comName(port) + " (--com" + std::to_string(port + 1) +
                "); VORTEN.CFG keeps " + comName(filePort));
  }
  return port;
}

}  // namespace

std::optional<int> takeCommandLine(int argc, char** argv) {
  const CommandLine line = parseCommandLine(argc, argv);
  switch (line.action) {
    case CommandAction::bad:
      std::fprintf(stderr, "vorten: %s\nTry 'vorten --help'.\n", line.error.c_str());
      return 2;
    case CommandAction::help:
      std::fputs(usageText, stdout);
      return 0;
    case CommandAction::version:
      std::fputs(versionText().c_str(), stdout);
      return 0;
    case CommandAction::list:
      std::fputs(platform::portList(line.host).c_str(), stdout);
      return 0;
    case CommandAction::run:
      break;
  }
  if (!openRecords(line.host, logHeader(line.host))) return 1;
  platform::configureBoard(line.host, platform::trafficLog());
  commandLineHost = line.host;
  chooseRunPort = runPortFromCommandLine;
  return std::nullopt;
}
