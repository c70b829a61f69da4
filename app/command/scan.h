// vorten scan and vorten detect: which units answer on the line, and at which speed and format a
// device answers. Each probe is a read of one point (a holding register at 1 unless --probe says
// otherwise); a normal reply and an exception reply both prove a device is there.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "app/command/cmdline.h"
#include "app/command/session.h"
#include "app/command/transport.h"

namespace command {

// A probe's default time-out: the slave's turnaround plus the time the request and the probe's
// longest reply (a normal reply of one point) take on the line at the speed and format.
inline constexpr int32_t probeTurnaroundMs = 50;
inline constexpr int probeRequestCharacters = 17;  // ":010300000001FB" CR LF
int probeReplyCharacters(Table table);             // 15 for registers, 13 for bits
int32_t probeTimeoutMs(int32_t baud, LineFormat format, Table table);

struct LineSetting {
  int32_t baud;
  LineFormat format;
};
// The settings detect tries, in its order: the most common first.
std::span<const LineSetting> detectOrder();

int runScan(const ScanOptions& inv, Transport& transport, Pacer& pacer, const Streams& streams);
// The first setting at which a device answered cleanly, and its unit.
struct Detected {
  LineSetting setting;
  uint8_t unit;
};
int runDetect(const DetectOptions& inv, Transport& transport, Port& port, Pacer& pacer,
              const Streams& streams, std::optional<Detected>* found = nullptr);

}  // namespace command
