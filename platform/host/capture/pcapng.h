// The blocks of a pcapng file, appended to a buffer in host byte order (the section header's
// byte-order magic tells a reader which): a section header, interface descriptions and enhanced
// packets. Pure: no descriptors, no clock.
//
// Every block is its type, its total length, its body padded to 4 bytes, its options and the
// total length again. Options are a code, a length and a value padded to 4 bytes, ended by
// opt_endofopt. Interfaces stamp in nanoseconds (if_tsresol 9); a packet may carry a comment
// (opt_comment) and its direction (epb_flags).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace platform::capture::pcapng {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t sectionHeaderBlock = 0x0A0D0D0A;
inline constexpr uint32_t interfaceDescriptionBlock = 1;
inline constexpr uint32_t enhancedPacketBlock = 6;
inline constexpr uint32_t byteOrderMagic = 0x1A2B3C4D;
inline constexpr uint16_t linkTypeEthernet = 1;
inline constexpr uint32_t snapLength = 65535;
// A comment longer than this is cut: every block of a frame stays far below PIPE_BUF.
inline constexpr std::size_t commentLimit = 256;

enum class PacketDirection : uint32_t { unknown = 0, inbound = 1, outbound = 2 };

struct Packet {
  uint32_t interface = 0;
  int64_t timeNs = 0;  // since the epoch
  std::span<const uint8_t> data;
  uint32_t wireLength = 0;  // when more than the data: the packet was cut to it
  PacketDirection direction = PacketDirection::unknown;
  std::string_view comment;  // none when empty
};

void appendSectionHeader(Bytes& out, std::string_view application);
void appendInterface(Bytes& out, uint16_t linkType, std::string_view name);
void appendPacket(Bytes& out, const Packet& packet);

}  // namespace platform::capture::pcapng
