// Profiles: named sets of line settings kept in one INI-style file, so that a device's speed,
// format and unit are typed once.
//
//   # the bench supply
//   [bench]
//   device = /dev/ttyUSB0
//   baud = 19200
//   format = 7E1
//   unit = 17
//
// How it works
// - A line is blank, a comment ('#' to its end, anywhere on a line), a section head "[NAME]" or
//   "KEY = VALUE" inside a section. The keys are the long options' names (`keys`); their values
//   are checked by whoever applies them (the command line's own option rules), so that a profile
//   takes exactly what the option takes.
// - The first fault ends the read: its line and what is wrong, so that one line can name both.
// - A profile is saved by editing the text: the keys of its section are set where they stand,
//   the missing ones go after its last key, a new section goes at the end; every other line
//   (comments, other sections) is kept as it was. The file is then replaced in one rename.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace profile {

// The keys a profile may set, as the long options name them.
inline constexpr std::string_view keys[] = {"device",  "baud",  "format", "unit",
                                            "timeout", "rs485", "echo",   "order"};
// Keys of flags: their value is yes or no (also true/false, on/off, 1/0).
bool isFlagKey(std::string_view key);
std::optional<bool> flagValue(std::string_view value);

struct Entry {
  std::string key;
  std::string value;
  int line;  // from 1
};

struct Section {
  std::string name;
  int line;
  std::vector<Entry> entries;
};

struct Fault {
  int line;  // 0: the file as a whole
  std::string what;
};

struct Book {
  std::vector<Section> sections;
  const Section* find(std::string_view name) const;
};

struct ReadResult {
  Book book;
  std::optional<Fault> fault;
};
ReadResult readBook(std::string_view text);

using Setting = std::pair<std::string, std::string>;  // key, value
// `text` with the section `name` holding `settings` (as above). `text` must read without fault.
std::string withSettings(std::string_view text, std::string_view name,
                         std::span<const Setting> settings);

// Whether `name` may head a section: letters, digits, '-', '_' and '.'; 1 to 64 of them.
bool validName(std::string_view name);

// The file: $XDG_CONFIG_HOME/vorten/profiles when that is an absolute path, else
// $HOME/.config/vorten/profiles; empty when neither is set.
std::string bookPath(const char* xdgConfigHome, const char* home);

struct FileText {
  bool exists = false;
  std::string text;
  std::string error;  // empty: read (or absent)
};
FileText readFile(const std::string& path);

// Replaces the file at `path` with `text`: a new file beside it (created exclusively, never
// through a link), written and synced, then renamed over it; the directory is made if missing.
// An existing file keeps its mode; a symbolic link in its place is not written through. Gives
// the error, or "".
std::string writeFileAtomically(const std::string& path, std::string_view text);

}  // namespace profile
