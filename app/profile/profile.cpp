/*
 * Reads, edits and stores a text of [NAME] sections that hold KEY = VALUE lines, with comments
 * from '#' on. readBook() and withSettings() both take the text apart with splitLines() and
 * classify(), but only readBook() checks keys, values and repeats. Disk access is kept apart from
 * this: bookPath() gives the place, readFile() the text, and writeFileAtomically() puts a new file
 * in the old one's place. The helpers give a fault as text, empty when there is none.
 */
#include "app/profile/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace profile {

namespace {

// A profiles file is a few lines; anything much larger is not one.
constexpr std::size_t largestFile = 1 << 20;
constexpr std::size_t longestName = 64;

std::string_view trimmed(std::string_view s) {
  // '\r' counts as blank, so a file with CRLF line ends reads the same.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

enum class Kind : uint8_t { blank, head, entry, bad };

// One line as it reads: its kind, the name or key and value it holds, or what is wrong with it.
struct Line {
  // The views point into the line that was classified and hold only as long as its text does.
  Kind kind = Kind::blank;
  std::string_view name;  // head: the section's name; entry: the key
  std::string_view value;
  std::string_view comment;  // from '#' on, as written
  const char* fault = "";
};

Line classify(std::string_view text) {
  Line line;
  // The first '#' starts the comment wherever it stands; there is no quoting, so a value cannot
  // hold one.
  const std::size_t hash = text.find('#');
  if (hash != std::string_view::npos) {
    line.comment = text.substr(hash);
    text = text.substr(0, hash);
  }
  text = trimmed(text);
  if (text.empty()) return line;
  if (text.front() == '[') {
    // Bad until the name has passed, so both early returns below carry the right kind.
    line.kind = Kind::bad;
    // This also stops a lone "[", for which size() - 2 below would wrap round.
    if (text.back() != ']') {
      line.fault = "a section head without its ']'";
      return line;
    }
    line.name = trimmed(text.substr(1, text.size() - 2));
    if (!validName(line.name)) {
      line.fault = "a profile name is 1 to 64 letters, digits, '-', '_' or '.'";
      return line;
    }
    line.kind = Kind::head;
    return line;
  }
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    line.kind = Kind::bad;
    line.fault = "neither [NAME] nor KEY = VALUE";
    return line;
  }
  line.kind = Kind::entry;
  line.name = trimmed(text.substr(0, equals));
  line.value = trimmed(text.substr(equals + 1));
  return line;
}

// "[name]", as a section head reads.
std::string bracketed(std::string_view name) {
  std::string text(1, '[');
  text.append(name);
  text.push_back(']');
  return text;
}

bool knownKey(std::string_view key) {
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

std::string keyList() {
  std::string list;
  for (const std::string_view key : keys) list += (list.empty() ? "" : ", ") + std::string(key);
  return list;
}

// The fault of an entry line, or "".
std::string entryFault(const Line& line, const Section* section) {
  const std::string key(line.name);
  // Must come first: the repeat check below reads the section.
  if (section == nullptr) return "'" + key + "' stands before any [NAME]";
  if (key.empty()) return "no key before '='";
  if (!knownKey(key)) return "unknown key '" + key + "': " + keyList();
  for (const Entry& e : section->entries)
    if (e.key == key)
      return "'" + key + "' is set twice in " + bracketed(section->name) + " (first on line " +
             std::to_string(e.line) + ")";
  if (line.value.empty()) return "'" + key + "' has no value";
  if (isFlagKey(key) && !flagValue(line.value))
    return "bad value '" + std::string(line.value) + "' for '" + key + "': yes or no";
  return "";
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final LF adds no empty line: "a\nb\n" gives two lines, "a\n\nb" three.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

// Two spaces set a kept comment off: echo, yes and "# test" give "echo = yes  # test".
std::string entryText(const Setting& s, std::string_view comment = {}) {
  std::string text = s.first + " = " + s.second;
  if (!comment.empty()) text += "  " + std::string(comment);
  return text;
}

std::string systemFault(const std::string& what, const std::string& path) {
  return "cannot " + what + " " + path + ": " + std::strerror(errno);
}

// Makes each missing directory of `dir` (0700, as a user's configuration is kept).
std::string makeDirectories(const std::string& dir) {
  // The search starts at 1 to pass over a leading '/'. For "/a/b" it makes "/a", then "/a/b" when
  // no slash is left. A directory already there (EEXIST) is no fault.
  for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string part = dir.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return systemFault("make the directory", part);
    if (slash == std::string::npos) return "";
  }
}

std::string writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes is taken as an I/O error, as trying again could loop for ever.
    if (n <= 0) return std::strerror(n < 0 ? errno : EIO);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data is flushed to disk before the caller renames the file into place.
  return ::fsync(fd) == 0 ? "" : std::strerror(errno);
}

}  // namespace

bool isFlagKey(std::string_view key) {
  return key == "rs485" || key == "echo";
}

// The words are matched exactly, case included: "Yes" gives no value.
std::optional<bool> flagValue(std::string_view value) {
  constexpr std::pair<std::string_view, bool> words[] = {
      {"yes", true}, {"true", true},   {"on", true},   {"1", true},
      {"no", false}, {"false", false}, {"off", false}, {"0", false}};
  for (const auto& [word, flag] : words)
    if (value == word) return flag;
  return std::nullopt;
}

bool validName(std::string_view name) {
  const auto allowed = [](char c) {
    // isalnum() is undefined for a negative char, hence the cast.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
  };
  return !name.empty() && name.size() <= longestName &&
         std::all_of(name.begin(), name.end(), allowed);
}

// The pointer given leads into `sections` and may dangle once that vector grows.
const Section* Book::find(std::string_view name) const {
  for (const Section& s : sections)
    if (s.name == name) return &s;
  return nullptr;
}

// Stops at the first fault; the book then still holds what was read before it.
ReadResult readBook(std::string_view text) {
  ReadResult result;
  if (text.find('\0') != std::string_view::npos) {
    result.fault = Fault{0, "not a text file (it holds a NUL byte)"};
    return result;
  }
  const std::vector<std::string_view> lines = splitLines(text);
  Section* current = nullptr;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const int number = static_cast<int>(i) + 1;
    const Line line = classify(lines[i]);
    switch (line.kind) {
      case Kind::blank:
        break;
      case Kind::bad:
        result.fault = Fault{number, line.fault};
        return result;
      case Kind::head:
        if (const Section* earlier = result.book.find(line.name)) {
          result.fault = Fault{number, bracketed(line.name) + " is named twice (first on line " +
                                           std::to_string(earlier->line) + ")"};
          return result;
        }
        // Adding a section may move the earlier ones, but `current` is set anew in the same step
        // and points to the last section.
        current = &result.book.sections.emplace_back(Section{std::string(line.name), number, {}});
        break;
      case Kind::entry:
        // An entry before any head is refused here, so `current` is not null when the entry is
        // added below.
        if (std::string fault = entryFault(line, current); !fault.empty()) {
          result.fault = Fault{number, std::move(fault)};
          return result;
        }
        current->entries.push_back(Entry{std::string(line.name), std::string(line.value), number});
        break;
    }
  }
  return result;
}

std::string withSettings(std::string_view text, std::string_view name,
                         std::span<const Setting> settings) {
  std::vector<std::string> out;
  for (const std::string_view line : splitLines(text)) out.emplace_back(line);
  // The section's head and the line after its last entry (its end when it has none).
  std::optional<std::size_t> head;
  // Without the section, the new lines go at the end of the text.
  std::size_t insertAt = out.size();
  std::vector<bool> done(settings.size(), false);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Line line = classify(out[i]);
    if (line.kind == Kind::head) {
      // The next head ends the section; nothing after it is looked at.
      if (head) break;
      if (line.name == name) head = i, insertAt = i + 1;
      continue;
    }
    if (!head || line.kind != Kind::entry) continue;
    // Added entries thus follow the section's last entry, ahead of any blank lines or comments
    // that trail it.
    insertAt = i + 1;
    for (std::size_t k = 0; k < settings.size(); ++k) {
      if (line.name != settings[k].first) continue;
      out[i] = entryText(settings[k], line.comment);
      done[k] = true;
    }
  }
  std::vector<std::string> added;
  if (!head) {
    // A blank line parts the new section from what precedes it, unless the text is empty or
    // already ends with one.
    if (!out.empty() && !trimmed(out.back()).empty()) added.emplace_back();
    added.push_back(bracketed(name));
  }
  for (std::size_t k = 0; k < settings.size(); ++k)
    if (!done[k]) added.push_back(entryText(settings[k]));
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(insertAt), added.begin(), added.end());
  std::string result;
  // Each line gets an LF, also a last one that had none.
  for (const std::string& line : out) result += line + "\n";
  return result;
}

std::string bookPath(const char* xdgConfigHome, const char* home) {
  // A relative XDG_CONFIG_HOME is passed over, as the XDG specification asks, and the home
  // directory is tried next. With neither usable the path is empty.
  if (xdgConfigHome != nullptr && xdgConfigHome[0] == '/')
    return std::string(xdgConfigHome) + "/vorten/profiles";
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.config/vorten/profiles";
  return "";
}

FileText readFile(const std::string& path) {
  FileText file;
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. Both would be opened before the check below can
  // refuse them.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // A missing file is no error: `exists` stays false and `error` empty.
    if (errno != ENOENT) file.error = systemFault("read", path);
    return file;
  }
  file.exists = true;
  struct stat st {};
  // Asked of the open descriptor, so the file checked is the one that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    file.error = "cannot read " + path + ": not a regular file";
  } else {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) file.error = systemFault("read", path);
      if (n <= 0) break;
      file.text.append(buffer, static_cast<std::size_t>(n));
      // Tested after each block, so the text can pass the limit by less than one buffer before
      // reading stops. Exactly 1 MiB is still accepted.
      if (file.text.size() > largestFile) {
        file.error = "cannot read " + path + ": larger than 1 MiB, not a profiles file";
        break;
      }
    }
  }
  ::close(fd);
  return file;
}

std::string writeFileAtomically(const std::string& path, std::string_view text) {
  // For "/profiles" the slash is at 0, and the minimum length of 1 keeps the directory as "/"
  // instead of an empty string.
  const std::size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : path.substr(0, std::max<std::size_t>(slash, 1));
  if (std::string fault = makeDirectories(dir); !fault.empty()) return fault;
  // For a new file; one that is replaced passes on its own permission bits.
  mode_t mode = 0600;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode))
      return "cannot write " + path + ": a symbolic link, not written through";
    if (!S_ISREG(st.st_mode)) return "cannot write " + path + ": not a regular file";
    mode = st.st_mode & 07777;
  }
  // mkostemp creates the name exclusively: a link planted under it makes it fail, not follow.
  std::string temporary = dir + "/.profiles.XXXXXX";
  // The temporary file lies in the target's directory, because rename() cannot cross file systems.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return systemFault("write a new file in", dir);
  // mkostemp() creates the file as 0600, so the mode to keep has to be set explicitly.
  std::string fault = ::fchmod(fd, mode) == 0 ? writeAll(fd, text) : std::strerror(errno);
  // A failed close counts as a failed write, but does not replace an earlier fault.
  if (::close(fd) != 0 && fault.empty()) fault = std::strerror(errno);
  // rename() swaps the file in one step: a reader opening the path finds the old text or the new,
  // not a part. It is reached only once the whole text is written.
  if (fault.empty() && ::rename(temporary.c_str(), path.c_str()) != 0) fault = std::strerror(errno);
  if (fault.empty()) return "";
  ::unlink(temporary.c_str());
  // The reason was saved as text beforehand, since unlink() may change errno.
  return "cannot write " + path + ": " + fault;
}

}  // namespace profile
