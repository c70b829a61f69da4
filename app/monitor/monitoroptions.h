// The command line of vorten monitor [OPTION]...: the line options as the subcommands take them
// (the shell's, through the same lexer: the same values, the same messages), the output form, a
// frame count and a capture file. Pure: words in, settings or one line of error out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/shell/lineoptions.h"

namespace monitor {

struct Settings {
  shell::LineOptions line;
  int32_t replyTimeoutMs = 1000;  // -t: a request not answered within it is unanswered
  shell::OutputForm output = shell::OutputForm::text;
  std::string pcapPath;    // empty: no capture
  int64_t frameCount = 0;  // 0: until stopped
  bool help = false;
};

struct ParsedSettings {
  Settings settings;
  std::string error;  // empty: the settings stand
};

// words[0] is the subcommand's name ("monitor").
ParsedSettings parseSettings(const std::vector<std::string>& words);

std::string monitorUsage();

}  // namespace monitor
