// The pcapng blocks byte for byte, and the Modbus/TCP encapsulation of frames.
#include "platform/host/capture/pcapng.h"

#include <gtest/gtest.h>

#include <bit>
#include <optional>

#include "platform/host/capture/modbustcp.h"
#include "tests/platform/host/capture/asciiframe.h"

namespace platform::capture {
namespace {

using testing_frames::asciiFrame;
using testing_frames::bytesOf;

// Holds the capture encoders to exact bytes. The block tests append one pcapng block to an empty
// buffer and compare it with literal little-endian arrays or with fields at fixed offsets. The
// decoder test turns wire text into binary or a refusal. The encapsulation tests push frames
// through a Conversation by way of encode() and read the result with word() and dword(), which are
// big-endian as network headers are. A Conversation carries transaction ids and TCP sequence
// numbers from one frame to the next, so the order of encode() calls within a test matters.
static_assert(std::endian::native == std::endian::little, "the literal blocks are little-endian");

// The total length counts the whole block and stands at both ends: 24 fixed bytes, 12 for the name
// option (4 + 6 + 2 padding), 4 for the end of options and 4 for the closing length make 44.
TEST(PcapngBlocks, section_header_carries_magic_version_unknown_length_and_application) {
  pcapng::Bytes out;
  pcapng::appendSectionHeader(out, "VORTEN");
  const pcapng::Bytes expected = {
      0x0A, 0x0D, 0x0D, 0x0A, 44,   0,    0,    0,     // type, total length
      0x4D, 0x3C, 0x2B, 0x1A, 1,    0,    0,    0,     // byte-order magic, version 1.0
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // section length: not given
      4,    0,    6,    0,    'V',  'O',  'R',  'T',   // shb_userappl
      'E',  'N',  0,    0,    0,    0,    0,    0,     // padding, opt_endofopt
      44,   0,    0,    0};
  EXPECT_EQ(out, expected);
}

// An option's length leaves out its padding: "COM12" gives 5 and takes 8 bytes, the resolution
// gives 1 and takes 4. A name whose length is not a multiple of four is what shows this.
TEST(PcapngBlocks, interface_names_the_port_and_stamps_in_nanoseconds) {
  pcapng::Bytes out;
  pcapng::appendInterface(out, pcapng::linkTypeEthernet, "COM12");
  const pcapng::Bytes expected = {
      1,   0, 0, 0, 44,   0,    0,   0,    // type, total length
      1,   0, 0, 0, 0xFF, 0xFF, 0,   0,    // Ethernet, reserved, snap length 65535
      2,   0, 5, 0, 'C',  'O',  'M', '1',  // if_name, padded
      '2', 0, 0, 0, 9,    0,    1,   0,    // if_tsresol: 10^-9
      9,   0, 0, 0, 0,    0,    0,   0,    // opt_endofopt
      44,  0, 0, 0};
  EXPECT_EQ(out, expected);
}

// The time's two halves differ (1 and 2), so swapped words would show. The original length 7
// exceeds the 3 bytes given, as for a packet that was cut.
TEST(PcapngBlocks, packet_carries_time_lengths_padded_data_comment_and_direction) {
  pcapng::Bytes out;
  const uint8_t data[] = {0xAA, 0xBB, 0xCC};
  pcapng::appendPacket(out,
                       {3, 0x0000000100000002, data, 7, pcapng::PacketDirection::inbound, "x"});
  const pcapng::Bytes expected = {6,    0,    0,    0, 56,  0, 0, 0,  // type, total length
                                  3,    0,    0,    0,                // interface
                                  1,    0,    0,    0, 2,   0, 0, 0,  // time: high word, low word
                                  3,    0,    0,    0, 7,   0, 0, 0,  // captured, original (cut)
                                  0xAA, 0xBB, 0xCC, 0,                // data, padded
                                  1,    0,    1,    0, 'x', 0, 0, 0,  // opt_comment
                                  2,    0,    4,    0, 1,   0, 0, 0,  // epb_flags: inbound
                                  0,    0,    0,    0,                // opt_endofopt
                                  56,   0,    0,    0};
  EXPECT_EQ(out, expected);
}

// An original length of 0 stands for "not cut" and is replaced by the data's size, here 4. Unknown
// direction and an empty comment each leave their option out, and with no option the end marker
// goes too.
TEST(PcapngBlocks, packet_without_options_has_no_end_of_options) {
  pcapng::Bytes out;
  const uint8_t data[] = {1, 2, 3, 4};
  pcapng::appendPacket(out, {0, 5, data, 0, pcapng::PacketDirection::unknown, ""});
  // 28 bytes of header and 4 of data need no padding; the closing length adds 4. The assertion
  // must stop the test here, since the lines below index up to byte 32.
  ASSERT_EQ(out.size(), 32u + 4u);
  EXPECT_EQ(out[24], 4);  // original length: the data's
  EXPECT_EQ(out[4], 36);
  EXPECT_EQ(out[32], 36);
}

TEST(AsciiFrameDecode, takes_good_frames_and_refuses_all_else) {
  // An empty optional means that the decoder must refuse the wire text.
  struct Case {
    std::string wire;
    std::optional<Bytes> binary;
  };
  // Takes the text by value, so the caller's frame stays good for the next case.
  const auto changed = [](std::string text, std::size_t at, char c) {
    text[at] = c;
    return text;
  };
  // The bytes add up to 0x10, so the LRC is F0 and the frame is 17 characters: ':' at 0, digits at
  // 1 to 12, LRC at 13 and 14, CR at 15, LF at 16. The cases below damage it by these positions.
  const std::string good = asciiFrame("0103000A0002");
  // The replacement depends on the digit found, so the LRC is sure to change: here 'F' becomes '0'
  // and F0 turns into 00.
  const std::string badLrc = changed(good, 13, good[13] == '0' ? '1' : '0');
  // Positions 11 and 12 are the two digits of the last data byte, FF. The value stays the same, so
  // the LRC still fits and lower case alone is tested.
  const std::string lower = changed(changed(asciiFrame("0106000A00FF"), 11, 'f'), 12, 'f');
  const Case cases[] = {
      {good, Bytes{0x01, 0x03, 0x00, 0x0A, 0x00, 0x02}},
      {lower, Bytes{0x01, 0x06, 0x00, 0x0A, 0x00, 0xFF}},
      {badLrc, std::nullopt},
      {changed(good, good.size() - 2, '\n'), std::nullopt},  // no CR
      {changed(good, good.size() - 1, '\r'), std::nullopt},  // no LF
      {":0103000A0002F\r\n", std::nullopt},                  // odd number of digits
      {changed(good, 3, 'G'), std::nullopt},                 // not hex
      {changed(good, 0, 'x'), std::nullopt},                 // no ':'
      {asciiFrame("01"), std::nullopt},                      // unit and LRC only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(decodeAsciiFrame(bytesOf(c.wire)), c.binary);
  }
}

// Offsets into an encapsulated frame.
constexpr std::size_t ipAt = 14;
// The fixed 20 bytes hold only while the IP header carries no options; the same goes for the TCP
// header in the next line. With the 14 bytes of Ethernet, TCP starts at 34 and the payload at 54.
constexpr std::size_t tcpAt = ipAt + 20;
constexpr std::size_t mbapAt = tcpAt + 20;

// Reads two bytes in network order. There is no bounds check: at + 1 must lie inside the frame.
uint16_t word(const Bytes& b, std::size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
// The cast comes before the shift because a uint16_t would be promoted to int, and a high word of
// 0x8000 or more would run into its sign bit.
uint32_t dword(const Bytes& b, std::size_t at) {
  return static_cast<uint32_t>(word(b, at)) << 16 | word(b, at + 2);
}

// The Internet checksum's sum over [from, to), without the final complement. Run over data that
// includes its own correct checksum field it gives 0xFFFF. An odd last byte counts as the high
// half of a word padded with zero. The sum parameter lets a pseudo-header be added in first.
uint16_t onesComplementSum(const Bytes& b, std::size_t from, std::size_t to, uint32_t sum = 0) {
  for (std::size_t i = from; i < to; i += 2) {
    sum += i + 1 < to ? word(b, i) : static_cast<uint32_t>(b[i] << 8);
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // Carries were folded back until none was left, for example 0x1FFFE to 0xFFFF, so the cast loses
  // nothing.
  return static_cast<uint16_t>(sum);
}

// The result of one encode() call: whether the frame went out as Modbus/TCP (false: raw), and the
// packet's bytes from the Ethernet header on.
struct Encoded {
  bool decoded;
  Bytes bytes;
};

// Wraps one frame as a packet on COM1 with both times zero. A fault that is not empty sends the
// frame raw even when it would decode.
Encoded encode(Conversation& conversation, Direction direction, const std::string& wire,
               std::string_view fault = {}) {
  Encoded encoded;
  encoded.decoded =
      conversation.encode({direction, "COM1", bytesOf(wire), 0, 0, fault}, encoded.bytes);
  return encoded;
}

TEST(ModbusTcpEncapsulation, request_is_mbap_and_pdu_without_lrc_to_port_502) {
  Conversation conversation(49152);
  const Encoded e = encode(conversation, Direction::sent, asciiFrame("0103000A0002"));
  ASSERT_TRUE(e.decoded);
  const Bytes head(e.bytes.begin(), e.bytes.begin() + 14);
  const Bytes ethernet = {0x00, 0x00, 0x5E, 0x00, 0x53, 0x02, 0x00,
                          0x00, 0x5E, 0x00, 0x53, 0x01, 0x08, 0x00};
  EXPECT_EQ(head, ethernet);
  const Bytes mbap(e.bytes.begin() + mbapAt, e.bytes.end());
  // The length field, 6, counts from the unit id on: unit, function and four data bytes. The LRC
  // is gone.
  EXPECT_EQ(mbap, (Bytes{0, 1, 0, 0, 0, 6, 0x01, 0x03, 0x00, 0x0A, 0x00, 0x02}));
  // 12 bytes of payload and two headers of 20 make 52, in a packet of 66.
  EXPECT_EQ(word(e.bytes, ipAt + 2), e.bytes.size() - ipAt);  // IP total length
  EXPECT_EQ(e.bytes[ipAt + 9], 6);                            // TCP
  EXPECT_EQ(Bytes(e.bytes.begin() + ipAt + 12, e.bytes.begin() + ipAt + 20),
            (Bytes{192, 0, 2, 1, 192, 0, 2, 2}));
  EXPECT_EQ(word(e.bytes, tcpAt), 49152);
  EXPECT_EQ(word(e.bytes, tcpAt + 2), 502);
}

TEST(ModbusTcpEncapsulation, checksums_of_ip_and_tcp_add_up) {
  Conversation conversation(49153);
  // The second frame has 7 binary bytes, which with 6 bytes of header before them make an odd TCP
  // length, so the padding rule of the checksum is covered too.
  for (const std::string hex : {"0103000A0002", "01030401020304", "0110000100020400"}) {
    SCOPED_TRACE(hex);
    const Encoded e = encode(conversation, Direction::sent, asciiFrame(hex));
    EXPECT_EQ(onesComplementSum(e.bytes, ipAt, tcpAt), 0xFFFF);
    const auto tcpLength = static_cast<uint32_t>(e.bytes.size() - tcpAt);
    // TCP's checksum also covers a pseudo-header: both addresses, the protocol number 6 and the
    // TCP length. The additions may pass 16 bits; the next call folds them.
    const uint32_t pseudo = onesComplementSum(e.bytes, ipAt + 12, ipAt + 20) + 6 + tcpLength;
    EXPECT_EQ(onesComplementSum(e.bytes, tcpAt, e.bytes.size(), pseudo), 0xFFFF);
  }
}

TEST(ModbusTcpEncapsulation, reply_takes_its_requests_transaction_and_streams_stay_in_step) {
  Conversation conversation(49152);
  const Encoded request = encode(conversation, Direction::sent, asciiFrame("0103000A0002"));
  const Encoded reply = encode(conversation, Direction::received, asciiFrame("01030400010002"));
  const Encoded next = encode(conversation, Direction::sent, asciiFrame("0106000A0003"));
  EXPECT_EQ(word(reply.bytes, tcpAt), 502);
  EXPECT_EQ(word(reply.bytes, mbapAt), 1);
  EXPECT_EQ(word(next.bytes, mbapAt), 2);
  // The bytes by which a packet moves its own side's sequence number: 12 for the request here, 13
  // for the reply.
  const auto payload = [](const Encoded& e) {
    return static_cast<uint32_t>(e.bytes.size() - mbapAt);
  };
  // The reply acknowledges the request; the next request follows the first and acknowledges the
  // reply.
  EXPECT_EQ(dword(reply.bytes, tcpAt + 8), dword(request.bytes, tcpAt + 4) + payload(request));
  EXPECT_EQ(dword(next.bytes, tcpAt + 4), dword(request.bytes, tcpAt + 4) + payload(request));
  EXPECT_EQ(dword(next.bytes, tcpAt + 8), dword(reply.bytes, tcpAt + 4) + payload(reply));
}

// Unit 0 addresses all units and none answers, so the broadcast must not stay open as a request. A
// frame received after it takes a new id, 2, and not the broadcast's 1.
TEST(ModbusTcpEncapsulation, broadcast_waits_for_no_reply) {
  Conversation conversation(49152);
  const Encoded broadcast = encode(conversation, Direction::sent, asciiFrame("0006000A0003"));
  const Encoded stray = encode(conversation, Direction::received, asciiFrame("0106000A0003"));
  EXPECT_EQ(word(broadcast.bytes, mbapAt), 1);
  EXPECT_EQ(word(stray.bytes, mbapAt), 2);
}

TEST(ModbusTcpEncapsulation, refused_or_undecodable_frame_goes_raw_as_it_was) {
  Conversation conversation(49152);
  const std::string good = asciiFrame("01030400010002");
  // The first frame is good and goes raw for its fault alone; the second has no fault given but
  // cannot be decoded.
  for (const auto& [wire, fault] :
       {std::pair<std::string, std::string_view>{good, "bad LRC"}, {"\x01\xFE:0", ""}}) {
    const Encoded e = encode(conversation, Direction::received, wire, fault);
    EXPECT_FALSE(e.decoded);
    EXPECT_EQ(word(e.bytes, 12), rawEtherType);
    EXPECT_EQ(Bytes(e.bytes.begin() + 14, e.bytes.end()), Bytes(wire.begin(), wire.end()));
  }
  // The stream's numbers are not moved by raw frames: the next request still has id 1.
  EXPECT_EQ(word(encode(conversation, Direction::sent, asciiFrame("0103000A0002")).bytes, mbapAt),
            1);
}

}  // namespace
}  // namespace platform::capture
