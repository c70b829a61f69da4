#include "app/output/walltime.h"

#include <cstdio>
#include <ctime>

namespace output {

namespace {

int millisecondsOf(WallTime time) {
  const auto sinceEpoch = time.time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000;
  return static_cast<int>(ms < 0 ? ms + 1000 : ms);
}

// The local time of one second, as both forms show it: a poll stamps many rows a second, and the
// time zone's rules are looked up once for each second rather than for each row.
struct LocalSecond {
  std::time_t seconds = -1;
  char date[40] = {};   // 2026-12-25T18:46:01
  char clock[16] = {};  // 18:46:01
  char offset[8] = {};  // +01:00
};

const LocalSecond& localSecond(WallTime time) {
  thread_local LocalSecond cached;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  if (seconds == cached.seconds) return cached;
  std::tm parts{};
  localtime_r(&seconds, &parts);
  std::strftime(cached.date, sizeof cached.date, "%Y-%m-%dT%H:%M:%S", &parts);
  std::strftime(cached.clock, sizeof cached.clock, "%H:%M:%S", &parts);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &parts);  // +hhmm
  std::snprintf(cached.offset, sizeof cached.offset, "%.3s:%.2s", zone, zone + 3);
  cached.seconds = seconds;
  return cached;
}

// "<second>.<ms><tail>"
std::string withMilliseconds(const char* second, int ms, const char* tail) {
  std::string text = second;
  text += '.';
  text += static_cast<char>('0' + ms / 100);
  text += static_cast<char>('0' + ms / 10 % 10);
  text += static_cast<char>('0' + ms % 10);
  return text += tail;
}

}  // namespace

std::string isoTime(WallTime time) {
  const LocalSecond& local = localSecond(time);
  return withMilliseconds(local.date, millisecondsOf(time), local.offset);
}

std::string clockTime(WallTime time) {
  return withMilliseconds(localSecond(time).clock, millisecondsOf(time), "");
}

}  // namespace output
