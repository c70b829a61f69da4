// The MBAP decoder and encoder: frames whole and in pieces, pipelined frames, the edges of the
// length, and each malformed header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/gateway/mbap.h"

namespace {

using gateway::MbapDecoder;
using gateway::MbapFault;
using Bytes = std::vector<uint8_t>;
using Step = MbapDecoder::Step;

// Each field goes out high byte first; the casts keep the low eight bits. The length is written as
// given and not checked against anything, so a case can state a wrong one: header(1, 0, 6, 1)
// gives 00 01 00 00 00 06 01.
Bytes header(uint16_t transaction, uint16_t protocol, uint16_t length, uint8_t unit) {
  return {static_cast<uint8_t>(transaction >> 8),
          static_cast<uint8_t>(transaction),
          static_cast<uint8_t>(protocol >> 8),
          static_cast<uint8_t>(protocol),
          static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length),
          unit};
}

// The length field counts the unit byte as well as the PDU, hence the + 1: a PDU of 5 bytes has
// length 6 and makes a frame of 12.
Bytes frameOf(uint16_t transaction, uint8_t unit, const Bytes& pdu) {
  Bytes f = header(transaction, 0, static_cast<uint16_t>(pdu.size() + 1), unit);
  for (const uint8_t b : pdu) f.push_back(b);
  return f;
}

// Works on its own copy. `bytes` must not be empty, since pop_back() on an empty vector is
// undefined.
Bytes withoutLast(Bytes bytes) {
  bytes.pop_back();
  return bytes;
}

// Feeds `bytes` in pieces of `piece`; the frames decoded and how the stream ended.
struct Fed {
  std::vector<gateway::MbapFrame> frames;
  Step last = Step::incomplete;
};

Fed feed(MbapDecoder& decoder, const Bytes& bytes, std::size_t piece) {
  Fed fed;
  for (std::size_t at = 0; at < bytes.size() && fed.last != Step::malformed;) {
    const std::size_t size = std::min(piece, bytes.size() - at);
    std::size_t offset = 0;
    // One piece can hold the end of one frame and the start of the next, so take() is called again
    // from where it stopped. The loop ends only if each call takes something or reports malformed.
    while (offset < size) {
      std::size_t taken = 0;
      fed.last = decoder.take(bytes.data() + at + offset, size - offset, taken);
      offset += taken;
      if (fed.last == Step::frame) fed.frames.push_back(decoder.frame());
      // This leaves only the inner loop; the outer condition sees the same `last` and drops the
      // rest of the stream.
      if (fed.last == Step::malformed) break;
    }
    at += size;
  }
  return fed;
}

TEST(MbapDecoder, frames_whole_in_pieces_and_pipelined) {
  const Bytes read = {0x03, 0x00, 0x10, 0x00, 0x7D};
  // 253 bytes is the longest PDU: with the unit the length is 254, and the next test has 255
  // refused.
  Bytes longest(253, 0x42);
  longest[0] = 0x10;
  Bytes stream = frameOf(0x0102, 1, read);
  for (const uint8_t b : frameOf(0xFFFF, 247, longest)) stream.push_back(b);
  for (const uint8_t b : frameOf(0, 0, {0x11})) stream.push_back(b);
  // The stream is 12 + 260 + 8 = 280 bytes. Pieces of 7 split the first frame right after its
  // header and then bring its PDU with 2 bytes of the next frame; the last size brings all three
  // frames in one call.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    MbapDecoder decoder;
    const Fed fed = feed(decoder, stream, piece);
    ASSERT_EQ(fed.frames.size(), 3u);
    EXPECT_EQ(fed.frames[0].transaction, 0x0102);
    EXPECT_EQ(fed.frames[0].unit, 1);
    EXPECT_EQ(Bytes(fed.frames[0].pdu, fed.frames[0].pdu + fed.frames[0].pduLength), read);
    EXPECT_EQ(fed.frames[1].transaction, 0xFFFF);
    EXPECT_EQ(fed.frames[1].unit, 247);
    EXPECT_EQ(Bytes(fed.frames[1].pdu, fed.frames[1].pdu + fed.frames[1].pduLength), longest);
    EXPECT_EQ(fed.frames[2].pduLength, 1u);
    EXPECT_FALSE(decoder.midFrame());
    EXPECT_EQ(decoder.end(), Step::incomplete) << "a connection may end between frames";
  }
}

TEST(MbapDecoder, malformed_headers_and_frames_cut_short) {
  // `atEnd` is what the last take() returned, before end() is called; `fault` is read after it.
  const struct {
    const char* name;
    Bytes bytes;
    Step atEnd;
    MbapFault fault;
  } cases[] = {
      {"protocol_1", header(1, 1, 6, 1), Step::malformed, MbapFault::protocolId},
      {"protocol_ffff", header(1, 0xFFFF, 6, 1), Step::malformed, MbapFault::protocolId},
      {"length_0", header(1, 0, 0, 1), Step::malformed, MbapFault::length},
      {"length_1", header(1, 0, 1, 1), Step::malformed, MbapFault::length},
      {"length_255", header(1, 0, 255, 1), Step::malformed, MbapFault::length},
      {"length_65535", header(1, 0, 0xFFFF, 1), Step::malformed, MbapFault::length},
      {"half_a_header", {0, 1, 0}, Step::incomplete, MbapFault::cutShort},
      {"header_without_pdu", header(1, 0, 6, 1), Step::incomplete, MbapFault::cutShort},
      {"pdu_short_by_one", withoutLast(frameOf(1, 1, {3, 0, 0, 0, 1})), Step::incomplete,
       MbapFault::cutShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MbapDecoder decoder;
    const Fed fed = feed(decoder, c.bytes, 1);
    EXPECT_TRUE(fed.frames.empty());
    // end() turns a frame cut short from incomplete into malformed, so it has to come before
    // fault() is read.
    const Step ended = decoder.end();
    EXPECT_EQ(ended, Step::malformed);
    EXPECT_EQ(decoder.fault(), c.fault);
    EXPECT_EQ(fed.last, c.atEnd);
    std::size_t taken = 0;
    // A complete frame with length 2, unit 1 and function 3, so only the earlier fault can make
    // take() refuse it.
    const uint8_t more[] = {0, 0, 0, 0, 0, 2, 1, 3};
    EXPECT_EQ(decoder.take(more, sizeof more, taken), Step::malformed) << "malformed stays so";
  }
}

TEST(MbapEncoder, the_reply_carries_the_transaction_and_unit) {
  const uint8_t pdu[] = {0x83, 0x02};
  uint8_t out[gateway::mbapFrameMax];
  const std::size_t n = gateway::encodeMbap(0xBEEF, 17, pdu, sizeof pdu, out);
  // Length 3 is the unit and two PDU bytes; the returned size covers all 9.
  EXPECT_EQ(Bytes(out, out + n), (Bytes{0xBE, 0xEF, 0, 0, 0, 3, 17, 0x83, 0x02}));
  Bytes longest(253, 7);
  const std::size_t m = gateway::encodeMbap(1, 1, longest.data(), longest.size(), out);
  EXPECT_EQ(m, gateway::mbapFrameMax);
  EXPECT_EQ(out[4] << 8 | out[5], 254);
}

}  // namespace
