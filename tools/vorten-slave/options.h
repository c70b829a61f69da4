// Command-line options of vorten-slave.
#pragma once

#include <bitset>
#include <string>
#include <string_view>

#include "datamodel.h"
#include "platform/host/lines/wire/wire.h"

namespace vslave {

// Misbehaviour on purpose, for testing a master. All off by default.
struct Faults {
  bool noReply = false;
  int delayMs = 0;  // before the reply
  int gapMs = 0;    // between the characters of the reply
  bool badLrc = false;
  bool lowerCase = false;
  std::string noise;  // sent before the ':'
  bool wrongUnit = false;
  int exception = 0;  // 0: none; otherwise every request gets this exception code
  bool endless = false;
  int lateMs = 0;  // extra wait before the reply
};

// Unit addresses, 1 to 255, as a set.
using UnitSet = std::bitset<256>;

struct Options {
  UnitSet units = UnitSet().set(1);
  std::string unitText = "1";  // as given, for the banner
  std::string link;            // symlink to the pty, when serving a pty
  std::string device;          // serve this device instead of a pty
  int baud = 9600;             // of a device, or of the slave's end in wire mode
  platform::wire::Format format = platform::wire::Format::f7N2;  // likewise
  bool formatGiven = false;
  bool wire = false;  // the pty in wire mode (see docs/slave.md)
  AddressRange range;
  std::string logPath;
  Faults faults;
  long faultCount = -1;  // the faults apply to this many requests; -1: to all
  bool help = false;
  bool version = false;
};

struct ParsedOptions {
  Options options;
  std::string error;  // empty when the command line was good
};

ParsedOptions parseOptions(int argc, char** argv);

// "N", "LO-HI" or a comma-separated list of them ("1,5,10-20"), each unit 1 to 255.
bool parseUnits(std::string_view text, UnitSet& units);

extern const char kUsage[];

// The default of --late: past the 1.1 s reply time-out of the master.
constexpr int kDefaultLateMs = 1500;

}  // namespace vslave
