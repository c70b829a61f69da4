// Times of day as the output forms show them.
#pragma once

#include <chrono>
#include <string>

namespace output {

using WallTime = std::chrono::system_clock::time_point;

// "2026-12-25T18:46:01.123+01:00" (local time with its offset).
std::string isoTime(WallTime time);
// "18:46:01.123".
std::string clockTime(WallTime time);

}  // namespace output
