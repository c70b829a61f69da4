// The Telnet codec of a network line. The first byte of the input picks one of three checks; the
// rest drives it.
//
// stream: the bytes are what a server sends. The parser is fed them whole, one byte at a time,
//   and in pieces the input chooses (empty pieces too); every way must give the same data, the
//   same events at the same places in the data, and the same answers from the negotiation.
//   Bounds: a feed adds no more data than it was given, a sub-negotiation's payload fits
//   maxSubnegotiation, an answer is one negotiation (IAC verb option, about the option asked)
//   and of the polarity of the state it leaves. Input without IAC is data as it is (less the NUL
//   after a CR when not binary).
// roundTrip: data escaped by appendData, a COM-PORT-OPTION command built by appendComCommand and
//   more data, parsed in binary mode, give back the data and the command's payload; a payload
//   past maxSubnegotiation is dropped at its limit and what follows is data. A server's reply to
//   the command, parsed by parseComReply, gives back its command and value.
// negotiate: two ends of this codec on one connection; the input schedules which end opens when,
//   how many bytes each direction carries at a time, and when the connection starts afresh.
//   Then the bytes in flight are delivered until none are left; that must take a few exchanges
//   at most, and the options end settled the same way whatever the schedule was.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <tuple>
#include <vector>

#include "platform/host/lines/net/telnet.h"

namespace {

namespace tn = platform::telnet;
using tn::Bytes;
using tn::OptionState;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "telnet_fuzz: %s\n", what);
  std::abort();
}

void check(bool holds, const char* what) {
  if (!holds) fail(what);
}

enum class Kind : uint8_t { negotiation, subnegotiation, command, dropped };

// One event and how much data had come before it.
struct Event {
  Kind kind;
  std::size_t dataBefore;
  uint8_t a;
  uint8_t b;
  Bytes payload;
  bool operator==(const Event&) const = default;
};

// Records what the parser reports and answers negotiations as a network line does.
class Recorder final : public tn::Receiver {
 public:
  explicit Recorder(const Bytes& data) : data_(data) { negotiation_.reset(); }

  void negotiation(uint8_t verb, uint8_t option) override {
    events.push_back({Kind::negotiation, data_.size(), verb, option, {}});
    const std::size_t before = answers.size();
    negotiation_.receive(verb, option, answers);
    checkAnswer(std::span<const uint8_t>(answers).subspan(before), verb, option);
  }
  void subnegotiation(uint8_t option, std::span<const uint8_t> payload) override {
    check(payload.size() + 1 <= tn::maxSubnegotiation, "a sub-negotiation past its limit");
    events.push_back(
        {Kind::subnegotiation, data_.size(), option, 0, {payload.begin(), payload.end()}});
  }
  void command(uint8_t command) override {
    check(command != tn::IAC && command != tn::SB && command < tn::WILL, "a command that is none");
    events.push_back({Kind::command, data_.size(), command, 0, {}});
  }
  void dropped(tn::Dropped why) override {
    events.push_back({Kind::dropped, data_.size(), static_cast<uint8_t>(why), 0, {}});
  }

  std::vector<Event> events;
  Bytes answers;

 private:
  void checkAnswer(std::span<const uint8_t> answer, uint8_t verb, uint8_t option) const {
    if (answer.empty()) return;
    check(answer.size() == 3 && answer[0] == tn::IAC && answer[2] == option,
          "an answer that is not one negotiation about the option");
    const bool aboutOurs = verb == tn::DO || verb == tn::DONT;
    const uint8_t positive = aboutOurs ? tn::WILL : tn::DO;
    const uint8_t negative = aboutOurs ? tn::WONT : tn::DONT;
    const OptionState now = aboutOurs ? negotiation_.ours(option) : negotiation_.theirs(option);
    check(answer[1] == (now == OptionState::yes ? positive : negative),
          "an answer that does not say the state it leaves");
  }

  const Bytes& data_;
  tn::Negotiation negotiation_;
};

struct Parsed {
  Bytes data;
  std::vector<Event> events;
  Bytes answers;
  bool operator==(const Parsed&) const = default;
};

// Feeds `in` in pieces of the sizes given (cycled; a size past the end takes the rest).
Parsed parseInPieces(std::span<const uint8_t> in, bool binary, std::span<const uint8_t> sizes) {
  Parsed parsed;
  Recorder recorder(parsed.data);
  tn::Parser parser;
  parser.setBinary(binary);
  std::size_t at = 0;
  for (std::size_t i = 0; at < in.size(); ++i) {
    const std::size_t size =
        sizes.empty() ? in.size() : std::min<std::size_t>(sizes[i % sizes.size()], in.size() - at);
    const std::size_t before = parsed.data.size();
    parser.feed(in.subspan(at, size), parsed.data, recorder);
    check(parsed.data.size() - before <= size, "a feed gave more data than it took");
    at += size;
    // Empty pieces change nothing; where they are most of the sizes, the rest goes in whole once
    // there were a few for every byte.
    if (i > 4 * in.size() + 8) {
      parser.feed(in.subspan(at), parsed.data, recorder);
      at = in.size();
    }
  }
  parsed.events = std::move(recorder.events);
  parsed.answers = std::move(recorder.answers);
  return parsed;
}

Bytes withoutNulAfterCr(std::span<const uint8_t> in) {
  Bytes out;
  bool afterCr = false;
  for (const uint8_t byte : in) {
    if (afterCr && byte == 0) {
      afterCr = false;
    } else {
      afterCr = byte == '\r';
      out.push_back(byte);
    }
  }
  return out;
}

void checkStream(FuzzedDataProvider& input) {
  const bool binary = input.ConsumeBool();
  const Bytes sizes = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 16));
  const Bytes stream = input.ConsumeRemainingBytes<uint8_t>();
  const Parsed whole = parseInPieces(stream, binary, {});
  const uint8_t one[] = {1};
  check(parseInPieces(stream, binary, one) == whole, "one byte at a time parsed otherwise");
  check(parseInPieces(stream, binary, sizes) == whole, "parsed otherwise in pieces");
  check(whole.data.size() + whole.events.size() <= stream.size(), "more out than in");
  if (std::find(stream.begin(), stream.end(), tn::IAC) == stream.end()) {
    check(whole.events.empty(), "an event without IAC");
    check(whole.data == (binary ? stream : withoutNulAfterCr(stream)), "plain data changed");
  }
}

void checkRoundTrip(FuzzedDataProvider& input) {
  const auto command = static_cast<tn::ComCommand>(input.ConsumeIntegralInRange<uint8_t>(0, 12));
  const Bytes before = input.ConsumeBytes<uint8_t>(input.ConsumeIntegral<uint8_t>());
  const Bytes payload = input.ConsumeBytes<uint8_t>(input.ConsumeIntegral<uint8_t>());
  const Bytes after = input.ConsumeRemainingBytes<uint8_t>();

  Bytes wire;
  for (const uint8_t byte : before) tn::appendData(wire, byte);
  tn::appendComCommand(wire, command, payload);
  for (const uint8_t byte : after) tn::appendData(wire, byte);
  const Parsed parsed = parseInPieces(wire, true, {});

  // Option, command and payload are collected up to the limit.
  const std::size_t fits = tn::maxSubnegotiation - 2;
  Bytes data = before;
  std::vector<Event> events;
  if (payload.size() <= fits) {
    Bytes sub{static_cast<uint8_t>(command)};
    sub.insert(sub.end(), payload.begin(), payload.end());
    events.push_back({Kind::subnegotiation, before.size(), tn::optionComPort, 0, sub});
  } else {
    events.push_back(
        {Kind::dropped, before.size(), static_cast<uint8_t>(tn::Dropped::tooLong), 0, {}});
    data.insert(data.end(), payload.begin() + fits, payload.end());
    events.push_back({Kind::command, data.size(), tn::SE, 0, {}});
  }
  data.insert(data.end(), after.begin(), after.end());
  check(parsed.data == data, "escaped data came back otherwise");
  check(parsed.events == events, "the command came back otherwise");

  // The server's answer: the command plus 100 and its value.
  Bytes reply{static_cast<uint8_t>(static_cast<uint8_t>(command) + tn::serverReplyOffset)};
  std::size_t valueBytes = 1;
  if (command == tn::ComCommand::setBaudRate) valueBytes = 4;
  if (command == tn::ComCommand::flowControlSuspend || command == tn::ComCommand::flowControlResume)
    valueBytes = 0;
  if (command == tn::ComCommand::signature) valueBytes = std::min<std::size_t>(payload.size(), 8);
  uint32_t value = 0;
  for (std::size_t i = 0; i < valueBytes; ++i) {
    const uint8_t byte = i < payload.size() ? payload[i] : 0;
    reply.push_back(byte);
    value = value << 8 | byte;
  }
  if (command == tn::ComCommand::signature) value = 0;
  const auto parsedReply = tn::parseComReply(reply);
  check(parsedReply && *parsedReply == (tn::ComReply{command, value}), "a reply parsed otherwise");
  reply.push_back(0);
  if (command != tn::ComCommand::signature)
    check(!tn::parseComReply(reply), "a reply of the wrong length taken");
  reply[0] = static_cast<uint8_t>(command);
  check(!tn::parseComReply(reply), "a client's command taken for a reply");
}

// One end of the connection: its negotiation, its parser and what it has sent, not yet read.
struct End {
  tn::Negotiation negotiation;
  tn::Parser parser;
  Bytes outgoing;
};

class Forwarder final : public tn::Receiver {
 public:
  explicit Forwarder(End& end) : end_(end) {}
  void negotiation(uint8_t verb, uint8_t option) override {
    end_.negotiation.receive(verb, option, end_.outgoing);
  }
  void subnegotiation(uint8_t, std::span<const uint8_t>) override {
    fail("a sub-negotiation between the ends");
  }
  void command(uint8_t) override { fail("a command between the ends"); }
  void dropped(tn::Dropped) override { fail("a sequence dropped between the ends"); }

 private:
  End& end_;
};

// Carries up to `limit` bytes of what `from` sent to `to`.
void deliver(End& from, End& to, std::size_t limit) {
  const std::size_t n = std::min(limit, from.outgoing.size());
  const Bytes bytes(from.outgoing.begin(), from.outgoing.begin() + static_cast<std::ptrdiff_t>(n));
  from.outgoing.erase(from.outgoing.begin(),
                      from.outgoing.begin() + static_cast<std::ptrdiff_t>(n));
  Bytes data;
  Forwarder forwarder(to);
  to.parser.feed(bytes, data, forwarder);
  check(data.empty(), "data between the ends");
}

void freshConnection(End& a, End& b) {
  for (End* end : {&a, &b}) {
    end->negotiation.reset();
    end->parser.reset();
    end->outgoing.clear();
  }
}

// What both ends come to once either has opened: both sides of BINARY and SUPPRESS-GO-AHEAD on.
// COM-PORT-OPTION stays off: each end offers it, and each refuses to let the other enable it.
OptionState settled(uint8_t option, bool opened) {
  const bool on = option == tn::optionBinary || option == tn::optionSuppressGoAhead;
  return opened && on ? OptionState::yes : OptionState::no;
}

void checkNegotiation(FuzzedDataProvider& input) {
  End a;
  End b;
  freshConnection(a, b);
  bool opened = false;
  constexpr int maxSteps = 256;
  for (int step = 0; step < maxSteps && input.remaining_bytes() > 0; ++step) {
    const uint8_t op = input.ConsumeIntegral<uint8_t>();
    const std::size_t size = (op >> 2) % 16 + 1;
    switch (op & 3) {
      case 0:
        if (op == 0xFC) {
          freshConnection(a, b);
          opened = false;
        } else {
          (op & 4 ? b : a).negotiation.start((op & 4 ? b : a).outgoing);
          opened = true;
        }
        break;
      case 1:
        deliver(a, b, size);
        break;
      case 2:
        deliver(b, a, size);
        break;
      case 3:
        check(a.outgoing.size() + b.outgoing.size() <= 4 * 3 * 5 * maxSteps,
              "negotiation runs away");
        break;
    }
  }
  // Each opening is five requests; every answer in flight is answered at most once more.
  constexpr int maxExchanges = 4;
  int exchanges = 0;
  while (!a.outgoing.empty() || !b.outgoing.empty()) {
    check(++exchanges <= maxExchanges, "the ends do not settle");
    deliver(a, b, a.outgoing.size());
    deliver(b, a, b.outgoing.size());
  }
  for (int option = 0; option < 256; ++option) {
    const auto o = static_cast<uint8_t>(option);
    check(a.negotiation.ours(o) == b.negotiation.theirs(o) &&
              a.negotiation.theirs(o) == b.negotiation.ours(o),
          "the ends disagree about an option");
    check(a.negotiation.ours(o) == settled(o, opened) &&
              a.negotiation.theirs(o) == settled(o, opened),
          "an option settled otherwise");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FuzzedDataProvider input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      checkStream(input);
      break;
    case 1:
      checkRoundTrip(input);
      break;
    default:
      checkNegotiation(input);
      break;
  }
  return 0;
}
