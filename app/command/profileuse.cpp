/*
 * Loads the profiles file and lays a named profile's settings under a command line. loadBook
 * finds, reads, parses and checks the file; findProfile picks the section, and applyProfile and
 * profileEntries build on it. For detect, checkSaveTarget runs before the search and keepDetected
 * after it, writing through saveDetected. No copy of the file is kept between calls: each one that
 * needs it loads it afresh. Errors travel as one-line strings, where empty means success.
 */
#include "app/command/profileuse.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <variant>

#include "app/command/session.h"
#include "app/shell/exitstatus.h"
#include "app/shell/line.h"
#include "app/shell/startup.h"
#include "platform/host/board/hostoptions.h"

namespace command {

namespace {

// An absent file is no error here: exists is false and error empty, and the caller decides.
// runProfiles then ends with status 0, while findProfile refuses the name.
struct LoadedBook {
  std::string path;
  bool exists = false;
  profile::Book book;
  std::string error;  // one line; empty: loaded (or absent)
};

std::string located(const std::string& path, int line, const std::string& what) {
  std::string text = path;
  if (line > 0) text += ':' + std::to_string(line);
  return text + ": " + what;
}

// Each value, taken as read would take it: read has an option for every key but the flags.
std::string checkValues(const std::string& path, const profile::Book& book) {
  for (const profile::Section& section : book.sections) {
    for (const profile::Entry& e : section.entries) {
      if (profile::isFlagKey(e.key)) continue;  // checked as the file was read
      // A fresh scratch for each entry, thrown away afterwards, so that no setting affects the
      // check of another.
      Invocation scratch = defaultsOf(Verb::read);
      const std::optional<std::string> fault = takeOption(scratch, e.key, e.value);
      if (fault && !fault->empty()) return located(path, e.line, *fault);
    }
  }
  return "";
}

LoadedBook loadBook() {
  LoadedBook loaded;
  loaded.path = profile::bookPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  if (loaded.path.empty()) {
    loaded.error = "no profiles file: neither $XDG_CONFIG_HOME nor $HOME is set";
    return loaded;
  }
  const profile::FileText file = profile::readFile(loaded.path);
  loaded.exists = file.exists;
  if (!file.error.empty()) {
    loaded.error = file.error;
    return loaded;
  }
  profile::ReadResult read = profile::readBook(file.text);
  if (read.fault) {
    loaded.error = located(loaded.path, read.fault->line, read.fault->what);
    return loaded;
  }
  loaded.book = std::move(read.book);
  // Checked in its new place, as read.book has been moved from. A bad value leaves the book filled
  // beside the error, so callers must test error first.
  loaded.error = checkValues(loaded.path, loaded.book);
  return loaded;
}

// The profile's settings over the defaults, for the subcommand `verb`.
Invocation startFrom(Verb verb, const profile::Section& section, const std::string& path,
                     std::string& error) {
  Invocation start = defaultsOf(verb);
  for (const profile::Entry& e : section.entries) {
    if (profile::isFlagKey(e.key)) {
      const bool on = profile::flagValue(e.value).value_or(false);
      // The invocation is a variant, and each alternative needs a line with rs485 and echo for
      // this to compile. A flag key other than rs485 sets echo, so a new flag needs a branch of
      // its own here.
      std::visit([&e, on](auto& o) { (e.key == "rs485" ? o.line.rs485 : o.line.echo) = on; },
                 start);
      continue;
    }
    const std::optional<std::string> fault = takeOption(start, e.key, e.value);
    // The first fault is kept: the loop runs on, but later ones do not replace it.
    if (fault && !fault->empty() && error.empty()) error = located(path, e.line, *fault);
  }
  return start;
}

std::string nameList(const profile::Book& book) {
  std::string list;
  for (const profile::Section& s : book.sections) list += (list.empty() ? "" : ", ") + s.name;
  return list.empty() ? "none" : list;
}

// Each option brings its own leading space, which also parts it from a long name in the listing. A
// flag that is off is left out: baud 9600 with rs485 on and echo off gives " --baud 9600 --rs485".
std::string optionsOf(const profile::Section& section) {
  std::string text;
  for (const profile::Entry& e : section.entries) {
    if (profile::isFlagKey(e.key)) {
      if (profile::flagValue(e.value).value_or(false)) text += " --" + e.key;
    } else {
      text += " --" + e.key + " " + e.value;
    }
  }
  return text;
}

constexpr const char* profilesUsage =
    "Usage: vorten profiles\n"
    "Lists the profiles in $XDG_CONFIG_HOME/vorten/profiles (default\n"
    "~/.config/vorten/profiles) with the options each stands for. A subcommand takes one with\n"
    "--profile NAME (or $VORTEN_PROFILE); detect --save NAME writes one.\n"
    "\n"
    "Exit status: 0 listed (or no file), 2 bad command line or a malformed file.\n";

}  // namespace

namespace {

// The profile named, else $VORTEN_PROFILE's: the section, or why there is none to use.
struct Found {
  LoadedBook loaded;
  // Points into loaded.book, so it is good only while that book lives.
  const profile::Section* section = nullptr;
  std::string error;
};

// When neither source names a profile, named is false, error is empty and section is null; callers
// must test named before they use the section.
Found findProfile(const std::string& given, bool& named) {
  Found found;
  std::string name = given;
  const char* fromEnvironment = std::getenv("VORTEN_PROFILE");
  // The name given wins, and an empty $VORTEN_PROFILE counts as unset.
  if (name.empty() && fromEnvironment != nullptr) name = fromEnvironment;
  named = !name.empty();
  if (!named) return found;
  found.loaded = loadBook();
  const LoadedBook& loaded = found.loaded;
  const std::string source = given.empty() ? " ($VORTEN_PROFILE)" : "";
  // The lookup comes last, so with a name and no error the section is never null; applyProfile and
  // profileEntries dereference it on that ground.
  if (!loaded.error.empty())
    found.error = loaded.error;
  else if (!loaded.exists)
    found.error = located(loaded.path, 0, "no such file, so no profile " + name + source);
  else if ((found.section = loaded.book.find(name)) == nullptr)
    found.error = located(
        loaded.path, 0,
        "no profile [" + name + "]" + source + " (profiles: " + nameList(loaded.book) + ")");
  return found;
}

}  // namespace

std::string applyProfile(const std::vector<std::string>& words, Parsed& parsed) {
  // A reference into parsed, so it must not be used once parsed is assigned below.
  const CommonOptions& common = commonOf(parsed.invocation);
  // Help is given without touching the file, so a malformed one cannot block it.
  if (common.help) return "";
  bool named = false;
  const Found found = findProfile(common.profile, named);
  if (!named || !found.error.empty()) return found.error;
  std::string error;
  const Invocation start = startFrom(common.verb, *found.section, found.loaded.path, error);
  if (!error.empty()) return error;
  // The same words are parsed a second time, now from the profile's values: with baud 19200 in the
  // profile, --baud 9600 still gives 9600.
  parsed = parseInvocation(words, start);
  return "";
}

std::string profileEntries(const std::string& name, std::vector<profile::Entry>& entries) {
  bool named = false;
  const Found found = findProfile(name, named);
  // With no profile named, or on an error, the caller's entries stay as they were.
  if (named && found.error.empty()) entries = found.section->entries;
  return found.error;
}

std::string checkSaveTarget(const DetectOptions& inv) {
  if (inv.saveProfile.empty()) return "";
  if (!profile::validName(inv.saveProfile))
    return "bad value '" + inv.saveProfile +
           "' for '--save': 1 to 64 letters, digits, '-', '_' or '.'";
  // An absent file passes, as loadBook reports no error for it.
  return loadBook().error;
}

std::string saveDetected(const DetectOptions& inv, int32_t baud, LineFormat format, uint8_t unit) {
  // Loaded again although checkSaveTarget has done so: the detection ran in between, and the file
  // may have changed.
  const LoadedBook loaded = loadBook();
  if (!loaded.error.empty()) return loaded.error;
  // withSettings works on the file's text, which LoadedBook does not keep.
  const profile::FileText file = profile::readFile(loaded.path);
  // Saved as the board resolves it, which need not be the text given in inv.line.
  const std::string device = platform::comDevice(shell::hostOptionsOf(inv.line), 0).path;
  const profile::Setting settings[] = {{"device", device},
                                       {"baud", std::to_string(baud)},
                                       {"format", lineFormatName(format)},
                                       {"unit", std::to_string(unit)}};
  const std::string text = profile::withSettings(file.text, inv.saveProfile, settings);
  if (std::string fault = profile::writeFileAtomically(loaded.path, text); !fault.empty())
    return fault;
  std::fprintf(stderr, "saved as profile %s in %s\n", inv.saveProfile.c_str(), loaded.path.c_str());
  return "";
}

int keepDetected(const DetectOptions& inv, const std::optional<Detected>& found, int status) {
  if (inv.saveProfile.empty()) return status;
  // With nothing found the file is not written, so a profile already saved under this name keeps
  // its settings.
  if (!found) {
    std::fprintf(stderr, "vorten detect: nothing found: profile %s not saved\n",
                 inv.saveProfile.c_str());
    return status;
  }
  const std::string why =
      saveDetected(inv, found->setting.baud, found->setting.format, found->unit);
  if (why.empty()) return status;
  shell::complain(why);
  return exitLogFailed;
}

bool isProfiles(const char* word) {
  return word != nullptr && std::string_view(word) == "profiles";
}

int runProfiles(int argc, char** argv) {
  // The first argument decides and the loop never reaches a second: "profiles x --help" is refused
  // for x.
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "-h" || word == "--help") {
      std::fputs(profilesUsage, stdout);
      return exitOk;
    }
    std::fprintf(stderr,
                 "vorten profiles: unexpected argument '%s'\nTry 'vorten profiles --help'.\n",
                 argv[i]);
    return exitBadCommandLine;
  }
  const LoadedBook loaded = loadBook();
  if (!loaded.error.empty()) {
    shell::complain(loaded.error);
    return exitBadCommandLine;
  }
  if (!loaded.exists) {
    std::printf("No profiles: %s does not exist (detect --save NAME writes one).\n",
                loaded.path.c_str());
    return exitOk;
  }
  std::printf("Profiles in %s:\n", loaded.path.c_str());
  for (const profile::Section& s : loaded.book.sections)
    std::printf("  %-12s%s\n", s.name.c_str(), optionsOf(s).c_str());
  return exitOk;
}

}  // namespace command
