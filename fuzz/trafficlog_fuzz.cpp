// The traffic log fed what two lines send and receive, in runs of any bytes, with time-outs,
// refused replies and notices between, on a fake clock, into a memory stream. The log shows the
// first frames after each request in full and counts the rest as stale, with a sample, so what
// it shows of a flood depends on the rate; what holds whatever the rate is checked:
// - every line is whole, printable, and has its fields in place;
// - each frame sent is logged once, as a small model of the rule has it: at the time its first
//   byte left, when its LF leaves or when it reaches the frame limit ("no LF yet");
// - each time-out, refused reply and notice is one line of its kind (a time-out belongs to the
//   line that sent last);
// - at the end every byte received is counted in a received, late or stale line, but for the
//   frame still under way (less than a frame's limit).
#include <fuzzer/FuzzedDataProvider.h>

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/lines/log/trafficlog.h"

namespace {

using platform::shownText;
using platform::TrafficLog;

[[noreturn]] void fail(const char* what, std::string_view line = {}) {
  std::fprintf(stderr, "trafficlog_fuzz: %s\n  %.*s\n", what, static_cast<int>(line.size()),
               line.data());
  std::abort();
}

void check(bool holds, const char* what, std::string_view line = {}) {
  if (!holds) fail(what, line);
}

constexpr int64_t epochNs = 1'766'620'800'000'000'000;  // a wall clock, an hour or so
constexpr std::size_t limit = TrafficLog::frameLimit;

class FuzzClock final : public platform::LogClock {
 public:
  int64_t monotonicNs() override { return now; }
  int64_t realtimeNs() override { return epochNs + now; }
  int64_t now = 1'000'000'000;
};

struct Expected {
  int64_t atNs;
  std::string port;
  std::string event;
  std::string text;
};

// One port as the log's rules have it.
struct LineModel {
  std::string name;
  std::string sending;
  int64_t sendingNs = 0;
  int64_t sentNs = 0;
  std::string allReceived;
};

class Model {
 public:
  explicit Model(int64_t startNs) : startNs_(startNs) {}

  LineModel lines[2] = {{.name = "COM1"}, {.name = "COM2"}};
  std::vector<Expected> expected;

  void sent(LineModel& line, std::string_view bytes, int64_t now) {
    for (const char c : bytes) {
      if (line.sending.empty()) {
        line.sendingNs = now;
        line.sentNs = now;
        lastSender_ = &line;
      }
      line.sending.push_back(c);
      if (c == '\n' || line.sending.size() == limit) {
        expected.push_back({line.sendingNs, line.name, "sent",
                            shownText(line.sending) + (c == '\n' ? "" : "  (no LF yet)")});
        line.sending.clear();
      }
    }
  }

  void received(LineModel& line, std::string_view bytes) { line.allReceived += bytes; }

  void timeOut(int64_t now) {
    expected.push_back({now, lastSender_ ? lastSender_->name : "-", "time-out", ""});
  }

  void refused(std::string_view reason, int64_t now) {
    expected.push_back(
        {now, lastSender_ ? lastSender_->name : "-", "refused", std::string(reason)});
  }

  int64_t startNs() const { return startNs_; }

 private:
  int64_t startNs_;
  LineModel* lastSender_ = nullptr;
};

// "2025-12-24 13:45:01.123456 +0000": digits where the pattern has '9'.
bool wallShaped(std::string_view wall) {
  constexpr std::string_view pattern = "9999-99-99 99:99:99.999999 +9999";
  if (wall.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const bool digit = wall[i] >= '0' && wall[i] <= '9';
    if (pattern[i] == '9' ? !digit : wall[i] != pattern[i]) return false;
  }
  return true;
}

std::string secondsText(int64_t ns) {
  const int64_t us = ns / 1000;
  const int64_t magnitude = us < 0 ? -us : us;
  char text[32];
  std::snprintf(text, sizeof text, "%s%" PRId64 ".%06" PRId64, us < 0 ? "-" : "",
                magnitude / 1000000, magnitude % 1000000);
  return text;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text);
}

struct Fields {
  std::string_view seconds;
  std::string port;
  std::string event;
  std::string_view text;
};

// One line of the log: wall time, seconds, port (5 wide), event (9 wide), text.
Fields fieldsOf(std::string_view line) {
  for (const char c : line) check(c >= 0x20 && c < 0x7F, "a character the log may not show", line);
  constexpr std::size_t wallSize = 32;
  check(line.size() > wallSize + 1 && wallShaped(line.substr(0, wallSize)), "no wall time", line);
  std::string_view rest = line.substr(wallSize);
  const std::size_t secondsAt = rest.find_first_not_of(' ');
  check(secondsAt != std::string_view::npos, "no seconds", line);
  rest.remove_prefix(secondsAt);
  const std::size_t secondsEnd = rest.find(' ');
  check(secondsEnd != std::string_view::npos && rest.size() >= secondsEnd + 2 + 5 + 1 + 9 + 1,
        "a line cut short", line);
  Fields fields;
  fields.seconds = rest.substr(0, secondsEnd);
  rest.remove_prefix(secondsEnd + 2);
  check(rest[5] == ' ' && rest[15] == ' ', "the fields are out of place", line);
  fields.port = trimmed(rest.substr(0, 5));
  fields.event = trimmed(rest.substr(6, 9));
  fields.text = rest.substr(16);
  return fields;
}

void checkLine(const Fields& fields, std::string_view line, const Expected& want, int64_t startNs) {
  check(fields.seconds == secondsText(want.atNs - startNs), "the seconds are wrong", line);
  check(fields.port == want.port, "the port is wrong", line);
  check(fields.event == want.event, "the event is wrong", line);
  if (want.event != "time-out") check(fields.text == want.text, "the text is wrong", line);
}

// The lines of received frames: how much of a flood they show depends on the rate.
bool aboutReceived(std::string_view event) {
  return event == "received" || event == "late" || event == "stale";
}

// The lines written since the last look, each compared with what the model expects.
class Reader {
 public:
  Reader(std::FILE* out, char*& buffer, std::size_t& size)
      : out_(out), buffer_(buffer), size_(size) {}

  void checkNew(Model& model) {
    std::fflush(out_);
    const std::string_view fresh(buffer_ + read_, size_ - read_);
    read_ = size_;
    check(fresh.empty() || fresh.back() == '\n', "a line left unfinished", fresh);
    std::size_t at = 0;
    std::size_t index = 0;
    while (at < fresh.size()) {
      const std::size_t end = fresh.find('\n', at);
      const std::string_view line = fresh.substr(at, end - at);
      at = end + 1;
      const Fields fields = fieldsOf(line);
      if (aboutReceived(fields.event)) continue;
      check(index < model.expected.size(), "a line the model has not", line);
      checkLine(fields, line, model.expected[index++], model.startNs());
    }
    check(index == model.expected.size(), "a line missing");
    model.expected.clear();
  }

  std::string_view all() const { return {buffer_, size_}; }

 private:
  std::FILE* out_;
  char*& buffer_;
  std::size_t& size_;
  std::size_t read_ = 0;
};

// Every byte received on `line` is counted in a received, late or stale line of the log (each
// ends with its count: "(15 chars in ...", "(4096 chars in 37 runs dropped)"); but for the frame
// still under way, which is shorter than a frame's limit.
void checkAccounted(std::string_view log, const LineModel& line) {
  std::size_t counted = 0;
  std::size_t at = 0;
  while (at < log.size()) {
    const std::size_t end = log.find('\n', at);
    const Fields fields = fieldsOf(log.substr(at, end - at));
    at = end + 1;
    if (fields.port != line.name || !aboutReceived(fields.event)) continue;
    const std::size_t note = fields.text.rfind("  (");
    check(note != std::string_view::npos, "a frame without its count", fields.text);
    counted += std::strtoul(std::string(fields.text.substr(note + 3)).c_str(), nullptr, 10);
  }
  const std::size_t all = line.allReceived.size();
  check(counted <= all, "more bytes logged than were received");
  check(all - counted < limit, "received bytes missing from the log");
}

constexpr const char* reasons[] = {"bad LRC", "wrong unit address", "exception 2"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  char* buffer = nullptr;
  std::size_t bufferSize = 0;
  std::FILE* out = open_memstream(&buffer, &bufferSize);
  if (out == nullptr) fail("no memory stream");
  FuzzClock clock;
  {
    TrafficLog log(out, clock);
    Model model(clock.now);
    Reader reader(out, buffer, bufferSize);
    platform::LineLog* lines[] = {&log.line("COM1"), &log.line("COM2")};
    constexpr int maxSteps = 200;
    for (int step = 0; step < maxSteps && input.remaining_bytes() > 0; ++step) {
      const uint8_t op = input.ConsumeIntegral<uint8_t>();
      const int port = (op >> 3) & 1;
      clock.now += input.ConsumeIntegralInRange<int64_t>(0, op & 0x80 ? 5'000'000'000 : 2'000'000);
      switch (op & 7) {
        case 0:
        case 1: {
          // Mostly short runs; now and then one past the frame limit.
          const std::size_t most = op & 0x40 ? limit + 64 : 40;
          const std::string run =
              input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, most));
          const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(run.data()),
                                               run.size());
          if (op & 1) {
            model.received(model.lines[port], run);
            lines[port]->received(bytes, clock.now);
          } else {
            model.sent(model.lines[port], run, clock.now);
            lines[port]->sent(bytes);
          }
          break;
        }
        case 2:
          model.timeOut(clock.now);
          log.timeOut();
          break;
        case 3: {
          const char* reason = reasons[(op >> 4) % std::size(reasons)];
          model.refused(reason, clock.now);
          log.refused(reason);
          break;
        }
        case 4:
          model.expected.push_back({clock.now, model.lines[port].name, "notice", "hung up"});
          lines[port]->notice("hung up");
          break;
        case 5:
          model.expected.push_back({clock.now, "-", "notice", "started"});
          log.notice("started");
          break;
        default:
          break;  // only time passes
      }
      reader.checkNew(model);
    }
    log.finish(0);  // what the lines still hold back as stale
    reader.checkNew(model);
    for (const LineModel& line : model.lines) checkAccounted(reader.all(), line);
  }
  std::fclose(out);
  std::free(buffer);
  return 0;
}
