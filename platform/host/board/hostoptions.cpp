/*
 * Settles which host device stands behind a COM port and remembers which source named it, so that
 * a listing can show the matching option or variable. Ports are indexed from 0 but named from 1.
 */
#include "platform/host/board/hostoptions.h"

#include <cstdlib>

namespace platform {

namespace {

std::string portNumber(int com) {
  return std::to_string(com + 1);
}

}  // namespace

ComDevice comDevice(const HostOptions& options, int com) {
  const std::string& given = options.comDevice.at(static_cast<std::size_t>(com));
  if (!given.empty()) return {given, DeviceSource::option};
  const char* named = std::getenv(("VORTEN_COM" + portNumber(com)).c_str());
  // A variable set to nothing counts as not given, like an empty option.
  if (named != nullptr && *named != '\0') return {named, DeviceSource::environment};
  return {"/dev/ttyS" + std::to_string(com), DeviceSource::builtIn};
}

std::string sourceName(int com, DeviceSource source) {
  switch (source) {
    case DeviceSource::option:
      return "--com" + portNumber(com);
    case DeviceSource::environment:
      return "VORTEN_COM" + portNumber(com);
    case DeviceSource::builtIn:
      break;
  }
  return "default";
}

}  // namespace platform
