#include "app/monitor/monitoroptions.h"

#include <optional>

#include "app/command/profileuse.h"

namespace monitor {

namespace {

// An option the monitor shares with `vorten poll` is handed to the subcommands' own parser, as a
// poll of one register would take it, so that its values and messages stay theirs.
enum class Kind : uint8_t { shared, pcap, help };

struct OptionInfo {
  const char* longName;
  char shortName;  // 0: none
  Kind kind;
};

constexpr OptionInfo options[] = {
    {"device", 'd', Kind::shared}, {"com1", 0, Kind::shared},    {"baud", 'b', Kind::shared},
    {"format", 0, Kind::shared},   {"log", 0, Kind::shared},     {"timeout", 't', Kind::shared},
    {"output", 'o', Kind::shared}, {"count", 'c', Kind::shared}, {"pcap", 0, Kind::pcap},
    {"profile", 0, Kind::shared},  {"help", 'h', Kind::help},
};

const OptionInfo* findLong(std::string_view name) {
  for (const OptionInfo& o : options)
    if (name == o.longName) return &o;
  return nullptr;
}

const OptionInfo* findShort(char name) {
  for (const OptionInfo& o : options)
    if (o.shortName != 0 && name == o.shortName) return &o;
  return nullptr;
}

struct Builder {
  Settings settings;
  std::vector<std::string> shared{"poll", "holding-registers", "1"};
};

using Failure = std::string;

Failure take(Builder& b, const OptionInfo& o, std::string_view value) {
  switch (o.kind) {
    case Kind::shared:
      b.shared.push_back(std::string("--") + o.longName + "=" + std::string(value));
      return "";
    case Kind::pcap:
      if (value.empty()) return "bad value '' for '--pcap': a file name";
      b.settings.pcapPath = value;
      return "";
    case Kind::help:
      b.settings.help = true;
      return "";
  }
  return "unknown option";
}

bool takesValue(const OptionInfo& o) {
  return o.kind != Kind::help;
}

// "--name=value", "--name value" or the flag "--name".
Failure takeLong(Builder& b, const std::vector<std::string>& words, std::size_t& i) {
  const std::string& word = words[i];
  const std::size_t equals = word.find('=');
  const std::string name =
      word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
  const OptionInfo* o = findLong(name);
  if (o == nullptr) return "unknown option '--" + name + "' for monitor";
  if (!takesValue(*o)) {
    if (equals != std::string::npos) return "option '--" + name + "' takes no value";
    return take(b, *o, "");
  }
  if (equals != std::string::npos) return take(b, *o, std::string_view(word).substr(equals + 1));
  if (i + 1 >= words.size()) return "option '--" + name + "' needs a value";
  return take(b, *o, words[++i]);
}

// "-h", "-d PATH", "-dPATH", "-hd PATH".
Failure takeShort(Builder& b, const std::vector<std::string>& words, std::size_t& i) {
  const std::string& word = words[i];
  for (std::size_t k = 1; k < word.size(); ++k) {
    const OptionInfo* o = findShort(word[k]);
    if (o == nullptr) return "unknown option '-" + std::string(1, word[k]) + "' for monitor";
    if (!takesValue(*o)) {
      if (Failure f = take(b, *o, ""); !f.empty()) return f;
      continue;
    }
    if (k + 1 < word.size()) return take(b, *o, std::string_view(word).substr(k + 1));
    if (i + 1 >= words.size()) return "option '--" + std::string(o->longName) + "' needs a value";
    return take(b, *o, words[++i]);
  }
  return "";
}

Failure collect(Builder& b, const std::vector<std::string>& words) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") {
      if (i + 1 < words.size()) return "unexpected argument '" + words[i + 1] + "'";
    } else if (word.size() < 2 || word[0] != '-') {
      return "unexpected argument '" + word + "'";
    } else {
      const Failure f = word.starts_with("--") ? takeLong(b, words, i) : takeShort(b, words, i);
      if (!f.empty()) return f;
    }
  }
  return "";
}

Failure takeShared(Builder& b) {
  command::Parsed parsed = command::parseInvocation(b.shared);
  if (!parsed.error.empty()) return parsed.error;
  if (std::string why = command::applyProfile(b.shared, parsed); !why.empty()) return why;
  if (!parsed.error.empty()) return parsed.error;
  const command::Invocation& inv = parsed.invocation;
  b.settings.line = inv.line;
  b.settings.replyTimeoutMs = inv.timeoutMs;
  b.settings.output = inv.output;
  b.settings.frameCount = inv.pollCount;
  return "";
}

}  // namespace

ParsedSettings parseSettings(const std::vector<std::string>& words) {
  Builder b;
  ParsedSettings parsed;
  parsed.error = collect(b, words);
  if (parsed.error.empty() && !b.settings.help) parsed.error = takeShared(b);
  parsed.settings = std::move(b.settings);
  return parsed;
}

std::vector<std::string> optionWords() {
  std::vector<std::string> words;
  for (const OptionInfo& o : options) {
    words.push_back(std::string("--") + o.longName);
    if (o.shortName != 0) words.push_back(std::string(1, '-') + o.shortName);
  }
  return words;
}

std::string monitorUsage() {
  return "Usage: vorten monitor [OPTION]...\n"
         "Watches the Modbus ASCII traffic between another master and its slaves on COM1,\n"
         "without ever sending: each frame, its check and its role, requests paired with\n"
         "their replies, and statistics per unit. Ends after --count frames, on Ctrl-C or\n"
         "SIGTERM, or at the end of the input when it is a pipe, with a summary.\n"
         "\n"
         "The line (COM1; the monitor never drives TX and leaves DTR and RTS off):\n"
         "  -d, --device DEV  the host device, tcp://HOST:PORT or rfc2217://HOST:PORT\n"
         "                    (also --com1; default $VORTEN_COM1, else /dev/ttyS0)\n"
         "  -b, --baud N      1200 2400 4800 9600 (default) 19200 38400 57600 115200\n"
         "      --format FMT  7N2 (default), 7E1, 7O1, 8N1, 8E1, 8O1, 8N2\n"
         "      --log FILE    append a timed log of the traffic on the line to FILE\n"
         "      --profile NAME  the device, speed and format of a profile (vorten profiles)\n"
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
