/*
 * Builds each block at the end of the caller's buffer: openBlock leaves a gap for the total
 * length, the body and options follow, and closeBlock fills the gap and repeats the length.
 * Nothing is kept between calls, so the caller has to append a section header first, then an
 * interface before the packets that refer to it. Earlier contents of the buffer stay as they are,
 * which lets several blocks go out in one write.
 */
#include "platform/host/capture/pcapng.h"

#include <algorithm>
#include <cstring>

namespace platform::capture::pcapng {
namespace {

constexpr uint16_t optEndOfOpt = 0;
constexpr uint16_t optComment = 1;
constexpr uint16_t shbUserApplication = 4;
constexpr uint16_t ifName = 2;
constexpr uint16_t ifTimestampResolution = 9;
constexpr uint16_t epbFlags = 2;
constexpr uint8_t nanoseconds = 9;

// The explicit type at each call sets the field's width: put<uint16_t>(out, 1) adds two bytes
// although the literal is an int.
template <typename T>
void put(Bytes& out, T value) {
  uint8_t raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  out.insert(out.end(), raw, raw + sizeof(T));
}

// Five bytes get (4 - 1) % 4 = 3 zeros; the outer % 4 keeps a multiple of four from gaining four
// more.
void putPadded(Bytes& out, std::span<const uint8_t> data) {
  out.insert(out.end(), data.begin(), data.end());
  out.resize(out.size() + (4 - data.size() % 4) % 4, 0);
}

std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The length field holds the unpadded size, so a reader can tell value from padding.
void putOption(Bytes& out, uint16_t code, std::span<const uint8_t> value) {
  put<uint16_t>(out, code);
  put<uint16_t>(out, static_cast<uint16_t>(value.size()));
  putPadded(out, value);
}

void putTextOption(Bytes& out, uint16_t code, std::string_view text) {
  if (!text.empty()) putOption(out, code, bytesOf(text.substr(0, commentLimit)));
}

void putEndOfOptions(Bytes& out) {
  putOption(out, optEndOfOpt, {});
}

// Opens a block whose total length is filled in by closeBlock.
std::size_t openBlock(Bytes& out, uint32_t type) {
  // An offset, not a pointer, because the buffer may reallocate as the block grows.
  const std::size_t start = out.size();
  put<uint32_t>(out, type);
  put<uint32_t>(out, 0);
  return start;
}

void closeBlock(Bytes& out, std::size_t start) {
  // The 4 counts the trailing length not yet appended. With "VORTEN" as application, 40 bytes
  // stand before it, giving 44.
  const auto length = static_cast<uint32_t>(out.size() + 4 - start);
  std::memcpy(out.data() + start + 4, &length, 4);
  put<uint32_t>(out, length);
}

}  // namespace

void appendSectionHeader(Bytes& out, std::string_view application) {
  const std::size_t start = openBlock(out, sectionHeaderBlock);
  put<uint32_t>(out, byteOrderMagic);
  put<uint16_t>(out, 1);  // version 1.0
  put<uint16_t>(out, 0);
  put<int64_t>(out, -1);  // section length not given: the file grows as it is written
  putTextOption(out, shbUserApplication, application);
  putEndOfOptions(out);
  closeBlock(out, start);
}

// The block holds no interface number: packets refer to interfaces by their order in the section,
// from 0.
void appendInterface(Bytes& out, uint16_t linkType, std::string_view name) {
  const std::size_t start = openBlock(out, interfaceDescriptionBlock);
  put<uint16_t>(out, linkType);
  put<uint16_t>(out, 0);
  put<uint32_t>(out, snapLength);
  putTextOption(out, ifName, name);
  putOption(out, ifTimestampResolution, std::span(&nanoseconds, 1));
  putEndOfOptions(out);
  closeBlock(out, start);
}

void appendPacket(Bytes& out, const Packet& packet) {
  const std::size_t start = openBlock(out, enhancedPacketBlock);
  const auto time = static_cast<uint64_t>(packet.timeNs < 0 ? 0 : packet.timeNs);
  const auto length = static_cast<uint32_t>(packet.data.size());
  put<uint32_t>(out, packet.interface);
  // The high half goes first whatever the host's byte order.
  put<uint32_t>(out, static_cast<uint32_t>(time >> 32));
  put<uint32_t>(out, static_cast<uint32_t>(time));
  put<uint32_t>(out, length);  // captured
  // A wireLength left at 0 means the packet is whole.
  put<uint32_t>(out, std::max(length, packet.wireLength));
  putPadded(out, packet.data);
  putTextOption(out, optComment, packet.comment);
  if (packet.direction != PacketDirection::unknown) {
    const auto flags = static_cast<uint32_t>(packet.direction);
    uint8_t raw[4];
    std::memcpy(raw, &flags, 4);
    putOption(out, epbFlags, raw);
  }
  // Must match the conditions under which an option was written above; a packet without options
  // gets no end marker.
  if (!packet.comment.empty() || packet.direction != PacketDirection::unknown) {
    putEndOfOptions(out);
  }
  closeBlock(out, start);
}

}  // namespace platform::capture::pcapng
