#include "app/monitor/monitoroptions.h"

#include <optional>

#include "app/shell/lexer.h"

namespace monitor {

namespace {

using shell::OptionSpec;

enum Own : int { optTimeout = shell::firstOwnOption, optCount };

const OptionSpec& shared(shell::SharedOption id) {
  return shell::sharedOption(id);
}

// The shared line options but RS-485 and the echo (a line only listened to sends nothing).
const OptionSpec options[] = {
    shared(shell::optDevice), shared(shell::optCom1),         shared(shell::optBaud),
    shared(shell::optFormat), shared(shell::optLog),          {optTimeout, "timeout", 't', true},
    shared(shell::optOutput), {optCount, "count", 'c', true}, shared(shell::optPcap),
    shared(shell::optHelp),
};

using Failure = std::string;

Failure takeOwn(Settings& s, const OptionSpec& o, std::string_view value) {
  if (o.id == optTimeout)
    return shell::takeNumber(s.replyTimeoutMs, o, value, 1, 600000, "1 to 600000 ms");
  return shell::takeNumber(s.frameCount, o, value, 1, 0xFFFFFFFF, "1 or more");
}

// Every token in turn, --help first: it stands whatever else is given.
Failure take(const shell::Lexed& lexed, Settings& settings) {
  shell::ShellOptions shared;
  for (const shell::Token& t : lexed.tokens) {
    if (t.option != nullptr && t.option->id == shell::optHelp) {
      settings.help = true;
      return "";
    }
  }
  for (const shell::Token& t : lexed.tokens) {
    Failure f;
    if (t.option == nullptr)
      f = "unexpected argument '" + t.value + "'";
    else if (t.option->id < shell::firstOwnOption)
      f = shell::takeShared(shared, *t.option, t.value);
    else
      f = takeOwn(settings, *t.option, t.value);
    if (!f.empty()) return f;
  }
  settings.line = shared.line;
  settings.output = shared.output;
  // The monitor writes its own capture of the frames it decodes, not the line's.
  settings.pcapPath = std::move(settings.line.capturePath);
  settings.line.capturePath.clear();
  return "";
}

}  // namespace

ParsedSettings parseSettings(const std::vector<std::string>& words) {
  ParsedSettings parsed;
  const shell::Lexed lexed =
      shell::lex(options, std::span(words).subspan(words.empty() ? 0 : 1), "monitor");
  parsed.error = lexed.error.empty() ? take(lexed, parsed.settings) : lexed.error;
  return parsed;
}

std::string monitorUsage() {
  return "Usage: vorten monitor [OPTION]...\n"
         "Watches the Modbus ASCII traffic between another master and its slaves on COM1,\n"
         "without ever sending: each frame, its check and its role, requests paired with\n"
         "their replies, and statistics per unit. Ends after --count frames, on Ctrl-C,\n"
         "SIGTERM or q and Enter typed on its terminal, with a summary; other input is\n"
         "never read.\n"
         "\n"
         "The line (COM1; the monitor never drives TX and leaves DTR and RTS off):\n"
         "  -d, --device DEV  the host device, tcp://HOST:PORT or rfc2217://HOST:PORT\n"
         "                    (also --com1; default $VORTEN_COM1, else /dev/ttyS0)\n"
         "  -b, --baud N      1200 2400 4800 9600 (default) 19200 38400 57600 115200\n"
         "      --format FMT  7N2 (default), 7E1, 7O1, 8N1, 8E1, 8O1, 8N2\n"
         "      --log FILE    append a timed log of the traffic on the line to FILE\n"
         "\n"
         "What is shown:\n"
         "  -t, --timeout MS  a request not answered within MS has no reply (default 1000)\n"
         "  -o, --output F    text (default), csv or json (one object a line), a record a\n"
         "                    frame; on a terminal, text is a live view redrawn in place\n"
         "      --pcap FILE   also write the frames to FILE as a pcapng capture\n"
         "  -c, --count N     stop after N frames\n"
         "  -h, --help        show this text\n"
         "\n"
         "Exit status: 0 a normal end, 1 the log or the capture cannot be opened, 2 bad\n"
         "command line, 7 the line cannot be opened or is in use.\n";
}

}  // namespace monitor
