// Modbus ASCII frames as the Ethernet frames of a Modbus/TCP conversation, which a protocol
// analyser decodes with its default settings (there is no dissector for Modbus ASCII itself).
//
// How it works
// - Each port is one TCP connection between two documentation addresses: the master 192.0.2.1
//   (from its own port) and the slave 192.0.2.2 on port 502, the Modbus/TCP port, by which the
//   analyser tells requests (to 502) from replies (from 502). MAC addresses are from the
//   documentation block 00:00:5E:00:53:xx.
// - A frame that passed its checks is decoded from its hex digits: the MBAP header carries a
//   transaction id, protocol 0, the length and the unit; the PDU follows, without the LRC. A
//   request takes the next transaction id, its reply the same one, so the analyser pairs them;
//   a broadcast (unit 0) expects no reply.
// - Sequence and acknowledgement numbers grow with the payload of each direction, and the IPv4
//   and TCP checksums are valid, so the analyser sees one clean stream.
// - A frame that failed its checks (or does not decode, or is longer than the 513 characters that
//   carry a PDU of 253 bytes) is carried as it was on the wire, up to rawLimit bytes, in an
//   Ethernet frame of the local experimental EtherType 0x88B5, for which no dissector exists:
//   the analyser shows its bytes as data. Its reason goes into the packet's comment.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/host/capture/framesink.h"

namespace platform::capture {

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t modbusTcpPort = 502;
inline constexpr uint16_t rawEtherType = 0x88B5;
// Longest run of wire bytes carried raw; the rest is cut (an ASCII frame is 513 at most).
inline constexpr std::size_t rawLimit = 1024;

// The binary of a Modbus ASCII frame (':', pairs of hex digits, CR LF) whose LRC is right,
// without the LRC; nullopt when the bytes are not such a frame, hold less than unit and
// function, or more than unit and a PDU of 253 bytes (513 characters).
std::optional<Bytes> decodeAsciiFrame(std::span<const uint8_t> wire);

// One port's connection.
class Conversation {
 public:
  // `firstSequence`: where the master's sequence numbers start (the slave's 0x10000000 on).
  explicit Conversation(uint16_t masterPort, uint32_t firstSequence = 0x10000000)
      : masterPort_(masterPort), master_{firstSequence}, slave_{firstSequence + 0x10000000u} {}

  // Appends the Ethernet frame that carries `frame` to `out`; true when it went as Modbus/TCP,
  // false when raw.
  bool encode(const WireFrame& frame, Bytes& out);
  // Appends an empty raw Ethernet frame from the master (a packet that only carries a note).
  void encodeEmpty(Bytes& out);

 private:
  struct Side {
    uint32_t sequence;
    uint16_t ipId = 0;
  };
  uint16_t transactionFor(Direction direction, uint8_t unit);
  void appendTcp(Direction direction, std::span<const uint8_t> payload, Bytes& out);
  void appendRaw(Direction direction, std::span<const uint8_t> payload, Bytes& out);

  uint16_t masterPort_;
  Side master_;
  Side slave_;
  uint16_t lastTransaction_ = 0;
  std::optional<uint16_t> awaitingReply_;
};

}  // namespace platform::capture
