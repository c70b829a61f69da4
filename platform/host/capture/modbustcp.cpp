#include "platform/host/capture/modbustcp.h"

#include <array>
#include <string_view>
#include <utility>

#include "mbascii/frame.h"

namespace platform::capture {
namespace {

using Address = std::array<uint8_t, 4>;
using Mac = std::array<uint8_t, 6>;

constexpr Address masterAddress{192, 0, 2, 1};
constexpr Address slaveAddress{192, 0, 2, 2};
constexpr Mac masterMac{0x00, 0x00, 0x5E, 0x00, 0x53, 0x01};
constexpr Mac slaveMac{0x00, 0x00, 0x5E, 0x00, 0x53, 0x02};
constexpr uint16_t etherTypeIpv4 = 0x0800;
constexpr uint8_t protocolTcp = 6;
constexpr std::size_t ipLength = 20;
constexpr std::size_t tcpLength = 20;
constexpr uint8_t tcpPshAck = 0x18;
constexpr uint16_t tcpWindow = 8192;

void put16(Bytes& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void put32(Bytes& out, uint32_t value) {
  put16(out, static_cast<uint16_t>(value >> 16));
  put16(out, static_cast<uint16_t>(value));
}

void set16(Bytes& out, std::size_t at, uint16_t value) {
  out[at] = static_cast<uint8_t>(value >> 8);
  out[at + 1] = static_cast<uint8_t>(value);
}

// The ones' complement sum of RFC 1071, not yet folded.
uint32_t sum16(std::span<const uint8_t> data, uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) sum += (data[i] << 8) | data[i + 1];
  // An odd last byte is the high half of a word whose low half is zero.
  if (data.size() % 2 != 0) sum += data.back() << 8;
  return sum;
}

// Carries are added back until the sum fits 16 bits, then it is inverted: 0x1FFFF folds to
// 0x10000, then to 1, and gives 0xFFFE.
uint16_t foldChecksum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void putEthernet(Direction direction, uint16_t etherType, Bytes& out) {
  const bool fromMaster = direction == Direction::sent;
  const Mac& to = fromMaster ? slaveMac : masterMac;
  const Mac& from = fromMaster ? masterMac : slaveMac;
  // Byte by byte: a range insert of the addresses into an empty buffer, inlined across units,
  // draws a false -Wstringop-overflow from GCC 12.
  for (const Mac* mac : {&to, &from})
    for (const uint8_t b : *mac) out.push_back(b);
  put16(out, etherType);
}

}  // namespace

std::optional<Bytes> decodeAsciiFrame(std::span<const uint8_t> wire) {
  const std::string_view line(reinterpret_cast<const char*>(wire.data()), wire.size());
  mbascii::CheckedLine checked = mbascii::checkLine(line);
  if (checked.fault != mbascii::LineFault::none) return std::nullopt;
  return std::move(checked.message);
}

// Pairs a reply with its request by order alone: the first received frame after a request takes
// that request's id, whatever its unit. If the last id was 7, a request gets 8, its reply 8 and a
// further reply 9. A broadcast gets no reply, so it leaves nothing waiting.
uint16_t Conversation::transactionFor(Direction direction, uint8_t unit) {
  constexpr uint8_t broadcast = 0;
  if (direction == Direction::received && awaitingReply_) {
    const uint16_t id = *awaitingReply_;
    awaitingReply_.reset();
    return id;
  }
  const uint16_t id = ++lastTransaction_;
  if (direction == Direction::sent && unit != broadcast) {
    awaitingReply_ = id;
  } else {
    awaitingReply_.reset();
  }
  return id;
}

// Appends one whole segment to out. Offsets are taken from where each header starts, since out may
// already hold bytes.
void Conversation::appendTcp(Direction direction, std::span<const uint8_t> payload, Bytes& out) {
  const bool fromMaster = direction == Direction::sent;
  Side& from = fromMaster ? master_ : slave_;
  const Side& to = fromMaster ? slave_ : master_;
  const Address& source = fromMaster ? masterAddress : slaveAddress;
  const Address& destination = fromMaster ? slaveAddress : masterAddress;

  putEthernet(direction, etherTypeIpv4, out);
  const std::size_t ip = out.size();
  const auto tcpTotal = static_cast<uint16_t>(tcpLength + payload.size());
  out.push_back(0x45);  // version 4, 5 words of header
  out.push_back(0);
  put16(out, static_cast<uint16_t>(ipLength + tcpTotal));
  put16(out, from.ipId++);
  put16(out, 0x4000);  // don't fragment
  out.push_back(64);   // time to live
  out.push_back(protocolTcp);
  put16(out, 0);  // checksum, below
  out.insert(out.end(), source.begin(), source.end());
  out.insert(out.end(), destination.begin(), destination.end());
  // The checksum field, at offset 10, must still be zero while the header is summed.
  set16(out, ip + 10, foldChecksum(sum16(std::span(out).subspan(ip, ipLength))));

  const std::size_t tcp = out.size();
  put16(out, fromMaster ? masterPort_ : modbusTcpPort);
  put16(out, fromMaster ? modbusTcpPort : masterPort_);
  put32(out, from.sequence);
  // The acknowledgement is the other side's next sequence number, as if all it sent had arrived.
  put32(out, to.sequence);
  out.push_back(static_cast<uint8_t>(tcpLength / 4) << 4);
  out.push_back(tcpPshAck);
  put16(out, tcpWindow);
  put16(out, 0);  // checksum, below
  put16(out, 0);  // urgent pointer
  out.insert(out.end(), payload.begin(), payload.end());
  // The pseudo-header: both addresses, the protocol and the TCP length.
  uint32_t sum = sum16(std::span(out).subspan(ip + 12, 8));
  sum += protocolTcp + tcpTotal;
  // The sum takes in the pseudo-header, the TCP header and the payload, so it has to wait until
  // the payload is appended.
  set16(out, tcp + 16, foldChecksum(sum16(std::span(out).subspan(tcp), sum)));
  // Advancing by exactly the payload keeps the stream free of gaps for an analyser that
  // reassembles it.
  from.sequence += static_cast<uint32_t>(payload.size());
}

void Conversation::appendRaw(Direction direction, std::span<const uint8_t> payload, Bytes& out) {
  putEthernet(direction, rawEtherType, out);
  const auto carried = payload.first(std::min(payload.size(), rawLimit));
  out.insert(out.end(), carried.begin(), carried.end());
}

bool Conversation::encode(const WireFrame& frame, Bytes& out) {
  const std::optional<Bytes> binary =
      frame.fault.empty() ? decodeAsciiFrame(frame.bytes) : std::nullopt;
  if (!binary) {
    appendRaw(frame.direction, frame.bytes, out);
    return false;
  }
  const uint8_t unit = binary->front();
  Bytes mbap;
  mbap.reserve(7 + binary->size());
  put16(mbap, transactionFor(frame.direction, unit));
  put16(mbap, 0);                                      // protocol: Modbus
  put16(mbap, static_cast<uint16_t>(binary->size()));  // the unit and the PDU
  mbap.insert(mbap.end(), binary->begin(), binary->end());
  appendTcp(frame.direction, mbap, out);
  return true;
}

// Gives an Ethernet header with no payload.
void Conversation::encodeEmpty(Bytes& out) {
  appendRaw(Direction::sent, {}, out);
}

}  // namespace platform::capture
