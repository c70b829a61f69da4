#include "platform/host/board/portlist.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/host/board/linekinds.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

std::string portLine(const HostOptions& options, int com, int64_t probeNs) {
  const ComDevice device = comDevice(options, com);
  return "COM" + std::to_string(com + 1) + "  " + device.path + "  (" +
         sourceName(com, device.source) +
         "): " + lineAvailability(parseLineName(device.path), {.probeNs = probeNs}).said + "\n";
}

// "NAME -> TARGET" for each link in the directory, sorted; TARGET resolved when it can be.
std::vector<std::string> byIdLinks(const std::string& dir) {
  std::vector<std::string> links;
  std::error_code ec;
  // With the error code passed, a directory that can't be opened yields no entries, and the
  // listing then says there are no devices.
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    std::error_code linkEc;
    const fs::path target = fs::read_symlink(entry.path(), linkEc);
    std::string line = entry.path().filename().string();
    if (linkEc) {
      links.push_back(line);
      continue;
    }
    line += " -> " + target.string();
    // The link's own target is often relative: ../../ttyUSB0 gets (/dev/ttyUSB0) added. A dangling
    // link can't be resolved and keeps just its target.
    const fs::path resolved = fs::canonical(entry.path(), linkEc);
    if (!linkEc && resolved != target) line += " (" + resolved.string() + ")";
    links.push_back(line);
  }
  std::sort(links.begin(), links.end());
  return links;
}

}  // namespace

std::string portList(const HostOptions& options, const std::string& byIdDir, int64_t probeNs) {
  std::string text;
  for (int com = 0; com < comPorts; ++com) text += portLine(options, com, probeNs);
  const std::vector<std::string> links = byIdLinks(byIdDir);
  if (links.empty()) return text + "No serial devices in " + byIdDir + ".\n";
  text += "Serial devices in " + byIdDir + ":\n";
  for (const std::string& link : links) text += "  " + link + "\n";
  return text;
}

}  // namespace platform
