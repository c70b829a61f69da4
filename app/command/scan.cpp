#include "app/command/scan.h"

#include "app/output/livetable.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/startup.h"
#include "platform/host/lines/log/trafficlog.h"

namespace command {

namespace {

using F = LineFormat;

// Most devices ship at 9600 or 19200 with 7E1 or 8N1; then the rest of those two speeds, then
// the other speeds from the most used on, each with its formats from the most used on.
constexpr LineSetting settingsOrder[] = {
    {9600, F::f7e1},   {9600, F::f8n1},   {19200, F::f7e1},  {19200, F::f8n1},  {9600, F::f7n2},
    {9600, F::f8e1},   {9600, F::f7o1},   {9600, F::f8o1},   {9600, F::f8n2},   {19200, F::f7n2},
    {19200, F::f8e1},  {19200, F::f7o1},  {19200, F::f8o1},  {19200, F::f8n2},  {38400, F::f7e1},
    {38400, F::f8n1},  {38400, F::f7n2},  {38400, F::f8e1},  {38400, F::f7o1},  {38400, F::f8o1},
    {38400, F::f8n2},  {4800, F::f7e1},   {4800, F::f8n1},   {4800, F::f7n2},   {4800, F::f8e1},
    {4800, F::f7o1},   {4800, F::f8o1},   {4800, F::f8n2},   {115200, F::f7e1}, {115200, F::f8n1},
    {115200, F::f7n2}, {115200, F::f8e1}, {115200, F::f7o1}, {115200, F::f8o1}, {115200, F::f8n2},
    {57600, F::f7e1},  {57600, F::f8n1},  {57600, F::f7n2},  {57600, F::f8e1},  {57600, F::f7o1},
    {57600, F::f8o1},  {57600, F::f8n2},  {2400, F::f7e1},   {2400, F::f8n1},   {2400, F::f7n2},
    {2400, F::f8e1},   {2400, F::f7o1},   {2400, F::f8o1},   {2400, F::f8n2},   {1200, F::f7e1},
    {1200, F::f8n1},   {1200, F::f7n2},   {1200, F::f8e1},   {1200, F::f7o1},   {1200, F::f8o1},
    {1200, F::f8n2},
};

using SteadyClock = std::chrono::steady_clock;

bool isModbusAscii(char c) {
  return c == ':' || c == '\r' || c == '\n' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') ||
         (c >= 'a' && c <= 'f');
}

std::string milliseconds(int64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(us) / 1000.0);
  return text;
}

// "1:05".
std::string minutesAndSeconds(double seconds) {
  const auto whole = static_cast<long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  return text;
}

// A unit that answered a probe: a normal reply (code 0) or an exception reply.
struct Answer {
  uint8_t unit = 0;
  int code = 0;
  std::string reason;
  int64_t responseUs = 0;
  WallTime time;

  std::string what() const {
    return code == 0 ? "reply" : "exception " + std::to_string(code) + " (" + reason + ")";
  }
};

// What the probes at one setting heard besides an answer.
struct Hearing {
  int64_t characters = 0;
  int64_t foreign = 0;  // of them, no Modbus ASCII
  int invalid = 0;      // frames that failed their checks
  std::string lastInvalid;
  LineErrorCounts errors;

  bool silent() const {
    return characters == 0 && errors.parity == 0 && errors.framing == 0 && errors.overrun == 0;
  }
  // "silence", or "15 characters: 7 with parity errors, 2 no Modbus ASCII; 1 invalid reply (BAD
  // LRC)".
  std::string describe() const {
    if (silent()) return "silence";
    std::string text = std::to_string(characters) + " characters";
    std::vector<std::string> parts;
    const auto count = [&parts](int64_t n, const char* what) {
      if (n > 0) parts.push_back(std::to_string(n) + " " + what);
    };
    count(errors.parity, "with parity errors");
    count(errors.framing, "with framing errors");
    count(errors.overrun, "overrun");
    count(foreign, "no Modbus ASCII");
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? ": " : ", ") + parts[i];
    if (invalid > 0)
      text += "; " + std::to_string(invalid) + " invalid repl" + (invalid == 1 ? "y" : "ies") +
              " (" + lastInvalid + ")";
    return text;
  }
};

// Notes for the log and the capture: what detect tried, and what a frame heard with errors was.
void annotate(const std::string& text) {
  if (platform::TrafficLog* const log = platform::trafficLog()) log->annotate("COM1", text);
}

// One try at a setting: its units probed until one answers, with what the line brought.
struct Attempt {
  std::optional<Answer> answer;
  Hearing hearing;
  bool clean = true;         // no character heard with parity or framing errors
  int32_t guardDropped = 0;  // characters that came before the first probe, the line going quiet
  SteadyClock::time_point at;
  bool hit() const { return answer && clean; }
};

class ProbeRun {
 public:
  ProbeRun(const ProbeOptions& inv, Transport& transport, Pacer& pacer, const Streams& streams)
      : inv_(inv),
        transport_(transport),
        pacer_(pacer),
        streams_(streams),
        sink_(output::makeSink(sinkForm(inv.output), streams.out)) {}

  int scan(const ScanOptions& options);
  int detect(const DetectOptions& options, Port& port, std::optional<Detected>* found);
  Attempt tryAt(const LineSetting& s, std::size_t setting, const std::vector<uint8_t>& units,
                int32_t timeoutMs, Port& port);

 private:
  // Probes the units in turn until one answers (all of them with `toTheEnd`); what they brought
  // goes into `hearing`, every answer to `onAnswer`.
  template <typename OnAnswer, typename OnProbe>
  bool probeUnits(const std::vector<uint8_t>& units, int32_t timeoutMs, bool toTheEnd,
                  Hearing& hearing, OnAnswer onAnswer, OnProbe onProbe);
  Result probe(uint8_t unit, int32_t timeoutMs);
  template <typename OnAnswer>
  int findLateUnits(int32_t timeoutMs, bool listen, OnAnswer onAnswer);
  int32_t timeoutFor(int32_t baud, LineFormat format) const {
    return inv_.timeoutGiven ? inv_.timeoutMs : probeTimeoutMs(baud, format, inv_.table);
  }
  // What `probes` probes at each setting from `first` on take when nothing answers.
  double silentSeconds(std::size_t probes, std::size_t first = 0) const;
  void tellTheCost(std::size_t units);

  void showAnswer(const Answer& a);
  void showAttempt(const LineSetting& s, const std::optional<Answer>& a, const Hearing& h,
                   bool clean);
  void progress(const std::string& text);
  void endProgress() { progress(""); }
  // The status of a run that came to `status`, after its output: a failed output has its own.
  int ended(int status);
  void note(const std::string& text) {
    endProgress();
    std::fprintf(streams_.err, "%s: %s: %s\n", shell::messagePrefix, verbName(inv_.verb),
                 text.c_str());
  }

  const ProbeOptions& inv_;
  Transport& transport_;
  Pacer& pacer_;
  const Streams& streams_;
  std::unique_ptr<output::Sink> sink_;
  std::vector<LateReply> late_;     // late replies, as the units they name were credited
  int32_t firstGuardDropped_ = -1;  // what the first probe at a setting dropped; -1: none yet
  bool pauseFirst_ = false;  // the last probe was answered: the slave gets --delay to turn round
  bool interrupted_ = false;
  bool progressShown_ = false;
};

Result ProbeRun::probe(uint8_t unit, int32_t timeoutMs) {
  const int32_t pause = inv_.delayMs - transport_.pauseAfterMs();
  if (pauseFirst_ && pause > 0) pacer_.wait(pause);
  uint16_t point = 0;
  Exchange request;
  request.unit = unit;
  request.function = tableInfo(inv_.table).readFunction;
  request.address = inv_.address;
  request.count = 1;
  request.results = &point;
  request.timeoutMs = timeoutMs;
  Result result = transport_.exchange(request);
  if (firstGuardDropped_ < 0) firstGuardDropped_ = result.guardDropped;
  // After a time-out the line has been quiet for the whole of it: no pause is needed.
  pauseFirst_ = result.outcome != Outcome::timedOut;
  return result;
}

template <typename OnAnswer, typename OnProbe>
bool ProbeRun::probeUnits(const std::vector<uint8_t>& units, int32_t timeoutMs, bool toTheEnd,
                          Hearing& hearing, OnAnswer onAnswer, OnProbe onProbe) {
  bool answered = false;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (pacer_.stopAsked() || !sink_->writing()) {
      interrupted_ = true;
      break;
    }
    const Result r = probe(units[i], timeoutMs);
    if (r.lateUnit >= 0) late_.push_back({static_cast<uint8_t>(r.lateUnit), r.lateUs});
    for (const char c : transport_.received()) {
      ++hearing.characters;
      if (!isModbusAscii(c)) ++hearing.foreign;
    }
    if (r.outcome == Outcome::answered || r.outcome == Outcome::exception) {
      answered = true;
      onAnswer(Answer{units[i], r.code, r.reason, r.responseUs, streams_.now()});
      if (!toTheEnd) break;
    } else if (r.outcome == Outcome::invalidReply) {
      ++hearing.invalid;
      hearing.lastInvalid = r.reason;
    }
    onProbe(i + 1, units.size());
  }
  return answered;
}

// A time-out that covers a late reply heard after `us`: half as much again, and room for the
// slave's turnaround.
int32_t coveringTimeoutMs(int64_t us) {
  return static_cast<int32_t>(std::min<int64_t>(us * 3 / 2000 + probeTurnaroundMs, 60'000));
}

// The units whose replies came after their probe's time-out, as the replies named them (in a
// later probe's wait, or heard once the pass was done, up to a second after the last probe):
// each is told, probed again with a time-out that covers its reply, and handed to `onAnswer`
// when it answers so. Gives how many did.
template <typename OnAnswer>
int ProbeRun::findLateUnits(int32_t timeoutMs, bool listen, OnAnswer onAnswer) {
  if (listen)
    for (const LateReply& heard : transport_.listenLate(lateWindowMs)) late_.push_back(heard);
  int found = 0;
  for (const LateReply& late : std::exchange(late_, {})) {
    if (pacer_.stopAsked() || !sink_->writing()) {
      interrupted_ = true;
      break;
    }
    const int32_t covering = coveringTimeoutMs(late.us);
    note("unit " + std::to_string(late.unit) + " answered late, " + milliseconds(late.us) +
         " ms after its probe (time-out " + std::to_string(timeoutMs) +
         " ms): asked again with -t " + std::to_string(covering));
    const Result r = probe(late.unit, covering);
    if (r.outcome != Outcome::answered && r.outcome != Outcome::exception) continue;
    ++found;
    onAnswer(Answer{late.unit, r.code, r.reason, r.responseUs, streams_.now()});
  }
  return found;
}

// On the error stream when it is a terminal: one line, redrawn; "" clears it.
void ProbeRun::progress(const std::string& text) {
  if (!streams_.progress || (text.empty() && !progressShown_)) return;
  const int columns = streams_.progressColumns ? streams_.progressColumns() : 0;
  const std::string shown(output::cutToWidth(text, columns));
  std::fprintf(streams_.err, "\r%s\x1b[K", shown.c_str());
  std::fflush(streams_.err);
  progressShown_ = !text.empty();
}

// One unit found, on the data stream as it is found (a scan that is broken off has shown it).
void ProbeRun::showAnswer(const Answer& a) {
  endProgress();
  const std::string ms = milliseconds(a.responseUs);
  const std::string time = output::isoTime(a.time);
  const bool reply = a.code == 0;
  sink_->put({
      .text =
          [&] {
            char row[96];
            std::snprintf(row, sizeof row, "%3u  %8s ms  ", a.unit, ms.c_str());
            return row + a.what() + "\n";
          },
      .csv =
          [&](output::CsvRow& row) {
            row.add(time).add(a.unit).add(reply ? "reply" : "exception");
            if (reply)
              row.empty();
            else
              row.add(a.code);
            row.add(ms);
          },
      .json =
          [&](output::JsonObject& o) {
            o.text("time", time).integer("unit", a.unit);
            if (reply)
              o.text("answer", "reply");
            else
              o.text("answer", "exception").integer("exception", a.code).text("reason", a.reason);
            o.number("response_ms", static_cast<double>(a.responseUs) / 1000.0, 1);
          },
  });
}

// A closed pipe ends a scan or a detect as a break does.
int ProbeRun::ended(int status) {
  sink_->finish();
  if (sink_->state() == output::OutputState::failed) {
    note("standard output: " + sink_->failure());
    return exitOutputFailed;
  }
  return status;
}

int ProbeRun::scan(const ScanOptions& options) {
  std::vector<uint8_t> units;
  for (std::size_t unit = 1; unit < options.units.size(); ++unit)
    if (options.units.test(unit)) units.push_back(static_cast<uint8_t>(unit));
  const int32_t timeoutMs = timeoutFor(inv_.line.baud, inv_.line.format);
  sink_->header(
      output::CsvRow().add("time").add("unit").add("answer").add("exception").add("response_ms"));
  const SteadyClock::time_point started = SteadyClock::now();
  const auto seconds = [started] {
    return std::chrono::duration<double>(SteadyClock::now() - started).count();
  };
  int found = 0;
  std::size_t probed = 0;
  Hearing hearing;
  probeUnits(
      units, timeoutMs, true, hearing,
      [&](const Answer& a) {
        ++found;
        showAnswer(a);
      },
      [&](std::size_t done, std::size_t total) {
        probed = done;
        const double left =
            seconds() / static_cast<double>(done) * static_cast<double>(total - done);
        progress("scan: " + std::to_string(done) + "/" + std::to_string(total) + " units, " +
                 std::to_string(found) + " found, about " + minutesAndSeconds(left) + " left");
      });
  if (!interrupted_)
    findLateUnits(timeoutMs, true, [&](const Answer& a) {
      ++found;
      showAnswer(a);
    });
  char took[32];
  std::snprintf(took, sizeof took, "%.1f s", seconds());
  const std::string heard = hearing.invalid > 0 ? "; " + hearing.describe() : "";
  if (!sink_->writing()) return ended(exitInterrupted);  // the output ended the scan
  if (interrupted_) {
    note("interrupted after " + std::to_string(probed) + " of " + std::to_string(units.size()) +
         " units: " + std::to_string(found) + " answered" + heard);
    return ended(exitInterrupted);
  }
  note(std::to_string(found) + " of " + std::to_string(units.size()) + " units answered at " +
       std::to_string(inv_.line.baud) + " " + lineFormatName(inv_.line.format) + " (time-out " +
       std::to_string(timeoutMs) + " ms, " + took + ")" + heard);
  return ended(found > 0 ? exitOk : exitTimedOut);
}

std::string optionsOf(const LineSetting& s, uint8_t unit) {
  return "--baud " + std::to_string(s.baud) + " --format " + lineFormatName(s.format) + " --unit " +
         std::to_string(unit);
}

// Every setting tried: text on the error stream (the data stream has the options to use),
// csv and JSON one row an attempt.
void ProbeRun::showAttempt(const LineSetting& s, const std::optional<Answer>& found,
                           const Hearing& h, bool clean) {
  std::string evidence = h.describe();
  if (found)
    evidence = "unit " + std::to_string(found->unit) + ": " + found->what() + ", " +
               milliseconds(found->responseUs) + " ms" + (clean ? "" : ", but " + evidence);
  const std::optional<Answer> a = clean ? found : std::nullopt;
  const std::string time = output::isoTime(streams_.now());
  const char* format = lineFormatName(s.format);
  const char* answer = a ? (a->code == 0 ? "reply" : "exception") : "";
  sink_->put({
      .text =
          [&] {
            endProgress();
            std::fprintf(streams_.err, "%6d %s  %s\n", s.baud, format, evidence.c_str());
            return std::string();
          },
      .csv =
          [&](output::CsvRow& row) {
            row.add(time).add(s.baud).add(format);
            if (a)
              row.add(a->unit);
            else
              row.empty();
            row.add(answer).add(h.characters).add(h.errors.parity).add(h.errors.framing);
            row.add(h.foreign).add(h.invalid).add(evidence).add(a ? optionsOf(s, a->unit) : "");
          },
      .json =
          [&](output::JsonObject& o) {
            o.text("time", time)
                .integer("baud", s.baud)
                .text("format", format)
                .integer("characters", h.characters)
                .integer("parity_errors", h.errors.parity)
                .integer("framing_errors", h.errors.framing)
                .integer("overruns", h.errors.overrun)
                .integer("foreign", h.foreign)
                .integer("invalid_replies", h.invalid)
                .text("evidence", evidence);
            if (a)
              o.integer("unit", a->unit)
                  .text("answer", answer)
                  .number("response_ms", static_cast<double>(a->responseUs) / 1000.0, 1)
                  .text("options", optionsOf(s, a->unit));
          },
  });
}

Attempt ProbeRun::tryAt(const LineSetting& s, std::size_t setting,
                        const std::vector<uint8_t>& units, int32_t timeoutMs, Port& port) {
  port.setup(s.baud, s.format);
  pauseFirst_ = false;
  firstGuardDropped_ = -1;
  const std::string at = std::to_string(s.baud) + " " + lineFormatName(s.format);
  annotate("detect: trying " + at + ", time-out " + std::to_string(timeoutMs) + " ms");
  Attempt attempt;
  probeUnits(
      units, timeoutMs, false, attempt.hearing, [&attempt](const Answer& a) { attempt.answer = a; },
      [&](std::size_t done, std::size_t total) {
        // At most: the rest of this setting's units and all of the later settings silent.
        const double left = timeoutMs / 1000.0 * static_cast<double>(total - done) +
                            silentSeconds(units.size(), setting + 1);
        progress("detect: setting " + std::to_string(setting + 1) + " of " +
                 std::to_string(std::size(settingsOrder)) + " (" + at + "), unit " +
                 std::to_string(units[done - 1]) + ", about " + minutesAndSeconds(left) + " left");
      });
  attempt.hearing.errors = port.lineErrors();
  // A frame heard with parity or framing errors came at another setting than the port's: the
  // data bits happen to agree (an 8N1 reply to a 7E1 port), the line does not.
  attempt.clean = attempt.hearing.errors.parity == 0 && attempt.hearing.errors.framing == 0;
  if (!attempt.clean)
    annotate("detect: at " + at + " heard with " + std::to_string(attempt.hearing.errors.parity) +
             " parity and " + std::to_string(attempt.hearing.errors.framing) +
             " framing errors: not this setting");
  attempt.guardDropped = std::max(firstGuardDropped_, 0);
  attempt.at = SteadyClock::now();
  return attempt;
}

double ProbeRun::silentSeconds(std::size_t probes, std::size_t first) const {
  double ms = 0;
  for (std::size_t k = first; k < std::size(settingsOrder); ++k)
    ms += static_cast<double>(timeoutFor(settingsOrder[k].baud, settingsOrder[k].format));
  return ms * static_cast<double>(probes) / 1000.0;
}

// Without --unit every setting probes the units in turn: said first, with what shortens it.
void ProbeRun::tellTheCost(std::size_t units) {
  note("without --unit each of the " + std::to_string(std::size(settingsOrder)) +
       " settings probes " + std::to_string(units) + " units: up to " +
       minutesAndSeconds(silentSeconds(units)) + " if none answers; --quick takes up to " +
       minutesAndSeconds(silentSeconds(2)) + ", --unit N up to " +
       minutesAndSeconds(silentSeconds(1)));
}

// A reply is late when it comes after its probe's time-out, and a late reply names no setting:
// detect asks one unit at each setting in turn, so a late one would be taken for a later
// setting's. Each setting's first probe waits for a quiet line after a failure, dropping what
// came. Characters dropped so, or heard at a setting that brought no answer, send detect back to
// the settings that failed within the late window, tried again with it for a time-out. With one
// unit, an answer that follows such failures is believed only when it comes again after a second
// of quiet; otherwise those settings are tried again in the same way. With several, a late reply
// names its unit, which is asked again at the setting of its probe.
int ProbeRun::detect(const DetectOptions& options, Port& port, std::optional<Detected>* found) {
  std::vector<uint8_t> units;
  if (options.unitGiven)
    units.push_back(options.unit);
  else if (options.quick)
    units = {1, 247};
  else
    for (int unit = 1; unit <= 247; ++unit) units.push_back(static_cast<uint8_t>(unit));
  output::CsvRow columns;
  for (const char* name :
       {"time", "baud", "format", "unit", "answer", "characters", "parity_errors", "framing_errors",
        "foreign", "invalid_replies", "evidence", "options"})
    columns.add(name);
  if (!options.unitGiven && !options.quick) tellTheCost(units.size());
  sink_->header(columns);
  std::vector<std::string> hits;
  const std::span<const LineSetting> settings = detectOrder();
  struct Failure {
    std::size_t setting;
    SteadyClock::time_point at;
  };
  std::vector<Failure> recentFailures;  // settings tried within the late window, no answer
  const auto credit = [&](std::size_t i, const Attempt& a) {
    showAttempt(settings[i], a.answer, a.hearing, a.clean);
    if (!a.hit()) return false;
    if (hits.empty() && found != nullptr) *found = Detected{settings[i], a.answer->unit};
    hits.push_back(optionsOf(settings[i], a.answer->unit));
    return true;
  };
  // The settings that failed within the late window, each once, with the late window for a
  // time-out, until one answers: the earliest first, as a slow device's first reply answers the
  // first probe it heard.
  const auto retryRecent = [&] {
    bool answered = false;
    for (std::size_t k = 0; k < recentFailures.size() && !answered; ++k) {
      const std::size_t j = recentFailures[k].setting;
      answered = credit(j, tryAt(settings[j], j, units, lateWindowMs, port));
    }
    recentFailures.clear();
    return answered;
  };
  for (std::size_t i = 0; i < settings.size(); ++i) {
    if (pacer_.stopAsked() || !sink_->writing()) {
      interrupted_ = true;
      break;
    }
    const LineSetting& s = settings[i];
    Attempt attempt = tryAt(s, i, units, timeoutFor(s.baud, s.format), port);
    if (interrupted_ && !attempt.answer) break;
    // Characters heard at a setting that brought no answer, or dropped before its first probe,
    // may be the late reply to a setting tried within the late window: those are tried again.
    if (!attempt.answer && (attempt.guardDropped > 0 || !attempt.hearing.silent()) &&
        !recentFailures.empty()) {
      note(
          "characters came after probes timed out: trying the settings of the last second "
          "again with -t " +
          std::to_string(lateWindowMs));
      if (retryRecent() && !options.all) break;
      attempt = tryAt(s, i, units, timeoutFor(s.baud, s.format), port);
    }
    if (attempt.hit() && units.size() == 1 && !recentFailures.empty()) {
      pacer_.wait(lateWindowMs);
      const Attempt again = tryAt(s, i, units, timeoutFor(s.baud, s.format), port);
      if (!again.hit()) {
        note("the answer at " + std::to_string(s.baud) + " " + lineFormatName(s.format) +
             " did not come again: it was an earlier setting's, late");
        if (retryRecent() && !options.all) break;
        attempt = again;
      }
    }
    if (credit(i, attempt)) {
      recentFailures.clear();
      if (!options.all) break;
      continue;
    }
    // Only the settings whose late replies could still come stay recent.
    recentFailures.push_back({i, attempt.at});
    std::erase_if(recentFailures, [&](const Failure& f) {
      return attempt.at - f.at > std::chrono::milliseconds(lateWindowMs);
    });
  }
  endProgress();
  std::string hitLines;
  for (const std::string& hit : hits) hitLines += hit + "\n";
  output::Entry hitEntry;
  hitEntry.text = [&hitLines] { return hitLines; };
  sink_->put(hitEntry);
  if (!sink_->writing()) return ended(exitInterrupted);  // the output ended the detect
  if (interrupted_) note("interrupted");
  if (!hits.empty()) return ended(exitOk);
  if (!interrupted_) note("no device answered at any setting");
  return ended(interrupted_ ? exitInterrupted : exitTimedOut);
}

}  // namespace

int probeReplyCharacters(Table table) {
  return tableInfo(table).bits ? 13 : 15;
}

int32_t probeTimeoutMs(int32_t baud, LineFormat format, Table table) {
  const int64_t bits =
      int64_t{probeRequestCharacters + probeReplyCharacters(table)} * bitsPerCharacter(format);
  return probeTurnaroundMs + static_cast<int32_t>((bits * 1000 + baud - 1) / baud);
}

std::span<const LineSetting> detectOrder() {
  return settingsOrder;
}

int runScan(const ScanOptions& inv, Transport& transport, Pacer& pacer, const Streams& streams) {
  return ProbeRun(inv, transport, pacer, streams).scan(inv);
}

int runDetect(const DetectOptions& inv, Transport& transport, Port& port, Pacer& pacer,
              const Streams& streams, std::optional<Detected>* found) {
  return ProbeRun(inv, transport, pacer, streams).detect(inv, port, found);
}

}  // namespace command
