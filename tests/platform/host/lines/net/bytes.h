// Byte strings for the network line tests: written as numbers or text, joined, shown as hex.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>

#include "platform/host/lines/net/telnet.h"

namespace netbytes {

using platform::telnet::Bytes;

inline Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

inline Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::string hex(const Bytes& b) {
  std::string out;
  char buf[4];
  for (uint8_t byte : b) {
    std::snprintf(buf, sizeof buf, "%02x ", byte);
    out += buf;
  }
  return out;
}

}  // namespace netbytes
