// The configuration loader, fed an arbitrary VORTEN.CFG: the input is written to the file in a
// private directory (the loader reads the current directory) and loaded from the initial
// settings.
//
// Properties:
// - the port and speed that come out always name a port (0 to 3) and a speed (0 to 5);
// - a first line that holds a port and a speed in range, as the program writes them, is taken;
// - a first line that does not begin with a number leaves both settings as they were;
// - the file is closed again: no stream or descriptor is left open.
//
// The loader reads at most 31 characters of the first line, parsed as "%d %d"; the reading here
// looks only at numbers of up to four digits, whose value no wrap-around can change.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "console/vorten.h"

namespace {

constexpr int16_t initialPort = COM1;
constexpr int16_t initialSpeed = _9600;
constexpr std::size_t lineLimit = 31;  // what the loader reads of the first line
constexpr std::size_t plainDigits = 4;

[[noreturn]] void finding(const char* what, const std::string& file) {
  std::fprintf(stderr, "config_fuzz: %s (port %d, speed %d, file of %zu bytes)\n", what, comport,
               comspeed, file.size());
  std::abort();
}

bool isPort(int v) {
  return v >= 0 && v <= 3;
}
bool isSpeed(int v) {
  return v >= 0 && v <= 5;
}

// A "%d" conversion at text[pos]: white space, an optional sign, digits. Empty when there is no
// number; plain is false for one of more than plainDigits digits.
struct Number {
  int value = 0;
  bool plain = true;
};
std::optional<Number> scanNumber(const std::string& text, std::size_t& pos) {
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
  const std::size_t first = pos;
  Number n;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
    if (pos - first < plainDigits) n.value = n.value * 10 + (text[pos] - '0');
    ++pos;
  }
  if (pos == first) return std::nullopt;
  n.plain = pos - first <= plainDigits;
  if (negative) n.value = -n.value;
  return n;
}

// The part of the file the loader looks at: the first line, up to its limit and its first NUL.
std::string firstLine(const std::string& file) {
  const std::size_t lineEnd = file.find('\n');
  const std::size_t length = lineEnd == std::string::npos ? file.size() : lineEnd + 1;
  const std::string line = file.substr(0, std::min(length, lineLimit));
  return line.substr(0, line.find('\0'));
}

void checkLoaded(const std::string& file) {
  if (!isPort(comport) || !isSpeed(comspeed)) finding("setting out of range", file);
  std::size_t pos = 0;
  const std::string line = firstLine(file);
  const std::optional<Number> port = scanNumber(line, pos);
  if (!port) {
    if (comport != initialPort || comspeed != initialSpeed)
      finding("settings from no number", file);
    return;
  }
  if (!port->plain) return;
  const std::optional<Number> speed = scanNumber(line, pos);
  const bool bothPlain = speed && speed->plain;
  if (bothPlain && isPort(port->value) && isSpeed(speed->value) &&
      (comport != port->value || comspeed != speed->value))
    finding("good settings not taken", file);
  if (!isPort(port->value) && comport != initialPort) finding("port from a bad code", file);
  if (isPort(port->value) && comport != port->value) finding("good port not taken", file);
  if (bothPlain && !isSpeed(speed->value) && comspeed != initialSpeed)
    finding("speed from a bad code", file);
  if (!speed && comspeed != initialSpeed) finding("speed from no number", file);
}

int lowestFreeDescriptor() {
  const int fd = open("/dev/null", O_RDONLY);
  close(fd);
  return fd;
}

}  // namespace

void leaveSignalsToLibFuzzer();  // sanitizer_options.cpp

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  leaveSignalsToLibFuzzer();
  char dir[] = "/tmp/vorten-config-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
    std::perror("config_fuzz: private directory");
    std::exit(1);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, std::size_t size) {
  const std::string file(reinterpret_cast<const char*>(in), size);
  std::FILE* f = std::fopen(cfgFileName, "wb");
  if (f == nullptr || std::fwrite(file.data(), 1, file.size(), f) != file.size() ||
      std::fclose(f) != 0) {
    std::perror("config_fuzz: writing VORTEN.CFG");
    std::exit(1);
  }
  comport = initialPort;
  comspeed = initialSpeed;
  // Taken here, not once at the start: libFuzzer itself may hold more files open by now (its
  // control file while it merges).
  const int firstFree = lowestFreeDescriptor();
  loadConfig();
  checkLoaded(file);
  if (cfgHandle != nullptr || lowestFreeDescriptor() != firstFree) finding("file left open", file);
  return 0;
}
