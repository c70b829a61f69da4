// Profiles for the subcommands (app/profile/profile.h): --profile NAME, else $VORTEN_PROFILE,
// starts the command line from the profile's settings, and the words given win over them;
// detect --save NAME keeps what it found; vorten profiles lists them.
//
// Every value in the file is checked by the command line's own option rules (takeOption), in
// every section, before any is used: a file that is wrong anywhere is refused with one line,
// "FILE:LINE: what is wrong", and status 2. A profile's key that the subcommand takes no option
// for (baud for detect, order for scan) is passed over.
#pragma once

#include <string>
#include <vector>

#include "app/command/cmdline.h"
#include "app/command/scan.h"
#include "app/profile/profile.h"

namespace command {

// When a profile is named: `parsed` parsed again over its settings (its own error, if any, is the
// command line's). Gives the profile's error line, or "".
std::string applyProfile(const std::vector<std::string>& words, Parsed& parsed);

// The settings of profile `name` (else of $VORTEN_PROFILE; none when neither names one), for a
// command line with an option table of its own (the monitor). Gives the profile's error line, or
// "".
std::string profileEntries(const std::string& name, std::vector<profile::Entry>& entries);

// detect --save NAME, before the detection: the name and the file must be fit to take it, so that
// a long run does not end in a refusal. Gives the error line, or "".
std::string checkSaveTarget(const DetectOptions& inv);

// Writes the setting detect found (device, speed, format, unit) into the profile `inv` names.
// Gives the error line, or "" (and tells on standard error where it went).
std::string saveDetected(const DetectOptions& inv, int32_t baud, LineFormat format, uint8_t unit);

// After detect: with --save, what it found kept (or a word that nothing was). Gives the run's
// status, or exitLogFailed when the file cannot be written.
int keepDetected(const DetectOptions& inv, const std::optional<Detected>& found, int status);

// vorten profiles: argv[0] is "profiles".
bool isProfiles(const char* word);
int runProfiles(int argc, char** argv);

}  // namespace command

using command::isProfiles;
using command::runProfiles;
