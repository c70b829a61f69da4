#include "app/output/walltime.h"

#include <cstdio>
#include <ctime>

namespace output {

namespace {

std::tm localTm(WallTime time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  return parts;
}

int millisecondsOf(WallTime time) {
  const auto sinceEpoch = time.time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000;
  return static_cast<int>(ms < 0 ? ms + 1000 : ms);
}

}  // namespace

std::string isoTime(WallTime time) {
  const std::tm parts = localTm(time);
  char date[40];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &parts);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &parts);  // +hhmm
  char text[64];
  std::snprintf(text, sizeof text, "%s.%03d%.3s:%.2s", date, millisecondsOf(time), zone, zone + 3);
  return text;
}

std::string clockTime(WallTime time) {
  const std::tm parts = localTm(time);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", parts.tm_hour, parts.tm_min, parts.tm_sec,
                millisecondsOf(time));
  return text;
}

}  // namespace output
