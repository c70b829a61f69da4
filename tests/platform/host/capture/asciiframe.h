// Modbus ASCII frames for tests: hex digits in, ':' digits LRC CR LF out.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace testing_frames {

inline std::string asciiFrame(std::string_view hex) {
  unsigned sum = 0;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    sum += std::stoul(std::string(hex.substr(i, 2)), nullptr, 16);
  }
  static constexpr char digits[] = "0123456789ABCDEF";
  const unsigned lrc = (0x100 - (sum & 0xFF)) & 0xFF;
  std::string frame(1, ':');
  frame.append(hex);
  frame.push_back(digits[lrc >> 4]);
  frame.push_back(digits[lrc & 0xF]);
  frame.append("\r\n");
  return frame;
}

inline std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace testing_frames
