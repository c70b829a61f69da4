#include "app/command/scan.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/startup.h"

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
      : inv_(inv), transport_(transport), pacer_(pacer), streams_(streams) {}

  int scan(const ScanOptions& options);
  int detect(const DetectOptions& options, Port& port);
  Attempt tryAt(const LineSetting& s, const std::vector<uint8_t>& units, int32_t timeoutMs,
                Port& port);

 private:
  // Probes the units in turn until one answers (all of them with `toTheEnd`); what they brought
  // goes into `hearing`, every answer to `onAnswer`.
  template <typename OnAnswer, typename OnProbe>
  bool probeUnits(const std::vector<uint8_t>& units, int32_t timeoutMs, bool toTheEnd,
                  Hearing& hearing, OnAnswer onAnswer, OnProbe onProbe);
  Result probe(uint8_t unit, int32_t timeoutMs);
  template <typename OnAnswer>
  int findLateUnits(int32_t timeoutMs, OnAnswer onAnswer);
  int32_t timeoutFor(int32_t baud, LineFormat format) const {
    return inv_.timeoutGiven ? inv_.timeoutMs : probeTimeoutMs(baud, format, inv_.table);
  }

  void showAnswer(const Answer& a);
  void showAttempt(const LineSetting& s, const std::optional<Answer>& a, const Hearing& h,
                   bool clean);
  void progress(const std::string& text);
  void endProgress() { progress(""); }
  void put(const std::string& text) const {
    std::fputs(text.c_str(), streams_.out);
    std::fflush(streams_.out);
  }
  void note(const std::string& text) {
    endProgress();
    std::fprintf(streams_.err, "%s: %s: %s\n", shell::messagePrefix, verbName(inv_.verb),
                 text.c_str());
  }

  const ProbeOptions& inv_;
  Transport& transport_;
  Pacer& pacer_;
  const Streams& streams_;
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
    if (pacer_.stopAsked()) {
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
int ProbeRun::findLateUnits(int32_t timeoutMs, OnAnswer onAnswer) {
  for (const LateReply& heard : transport_.listenLate(lateWindowMs)) late_.push_back(heard);
  int found = 0;
  for (const LateReply& late : std::exchange(late_, {})) {
    if (pacer_.stopAsked()) {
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
  std::fprintf(streams_.err, "\r%s\x1b[K", text.c_str());
  std::fflush(streams_.err);
  progressShown_ = !text.empty();
}

// One unit found, on the data stream as it is found (a scan that is broken off has shown it).
void ProbeRun::showAnswer(const Answer& a) {
  endProgress();
  const std::string ms = milliseconds(a.responseUs);
  const std::string time = isoTime(a.time);
  switch (inv_.output) {
    case OutputForm::text: {
      char row[96];
      std::snprintf(row, sizeof row, "%3u  %8s ms  ", a.unit, ms.c_str());
      put(row + a.what() + "\n");
      break;
    }
    case OutputForm::csv:
      put(time + "," + std::to_string(a.unit) + "," + (a.code == 0 ? "reply," : "exception,") +
          (a.code == 0 ? "" : std::to_string(a.code)) + "," + ms + "\n");
      break;
    case OutputForm::json: {
      std::string text = "{\"time\":" + jsonString(time) + ",\"unit\":" + std::to_string(a.unit);
      if (a.code == 0)
        text += ",\"answer\":\"reply\"";
      else
        text += ",\"answer\":\"exception\",\"exception\":" + std::to_string(a.code) +
                ",\"reason\":" + jsonString(a.reason);
      put(text + ",\"response_ms\":" + ms + "}\n");
      break;
    }
  }
}

int ProbeRun::scan(const ScanOptions& options) {
  std::vector<uint8_t> units;
  for (std::size_t unit = 1; unit < options.units.size(); ++unit)
    if (options.units.test(unit)) units.push_back(static_cast<uint8_t>(unit));
  const int32_t timeoutMs = timeoutFor(inv_.line.baud, inv_.line.format);
  if (inv_.output == OutputForm::csv) put("time,unit,answer,exception,response_ms\n");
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
    findLateUnits(timeoutMs, [&](const Answer& a) {
      ++found;
      showAnswer(a);
    });
  char took[32];
  std::snprintf(took, sizeof took, "%.1f s", seconds());
  const std::string heard = hearing.invalid > 0 ? "; " + hearing.describe() : "";
  if (interrupted_) {
    note("interrupted after " + std::to_string(probed) + " of " + std::to_string(units.size()) +
         " units: " + std::to_string(found) + " answered" + heard);
    return exitInterrupted;
  }
  note(std::to_string(found) + " of " + std::to_string(units.size()) + " units answered at " +
       std::to_string(inv_.line.baud) + " " + lineFormatName(inv_.line.format) + " (time-out " +
       std::to_string(timeoutMs) + " ms, " + took + ")" + heard);
  return found > 0 ? exitOk : exitTimedOut;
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
  const std::string time = isoTime(streams_.now());
  switch (inv_.output) {
    case OutputForm::text: {
      endProgress();
      char head[32];
      std::snprintf(head, sizeof head, "%6d %s  ", s.baud, lineFormatName(s.format));
      std::fprintf(streams_.err, "%s%s\n", head, evidence.c_str());
      break;
    }
    case OutputForm::csv:
      put(time + "," + std::to_string(s.baud) + "," + lineFormatName(s.format) + "," +
          (a ? std::to_string(a->unit) : "") + "," +
          (a ? (a->code == 0 ? "reply" : "exception") : "") + "," + std::to_string(h.characters) +
          "," + std::to_string(h.errors.parity) + "," + std::to_string(h.errors.framing) + "," +
          std::to_string(h.foreign) + "," + std::to_string(h.invalid) + "," + csvField(evidence) +
          "," + (a ? optionsOf(s, a->unit) : "") + "\n");
      break;
    case OutputForm::json: {
      std::string text = "{\"time\":" + jsonString(time) + ",\"baud\":" + std::to_string(s.baud) +
                         ",\"format\":" + jsonString(lineFormatName(s.format)) +
                         ",\"characters\":" + std::to_string(h.characters) +
                         ",\"parity_errors\":" + std::to_string(h.errors.parity) +
                         ",\"framing_errors\":" + std::to_string(h.errors.framing) +
                         ",\"overruns\":" + std::to_string(h.errors.overrun) +
                         ",\"foreign\":" + std::to_string(h.foreign) +
                         ",\"invalid_replies\":" + std::to_string(h.invalid) +
                         ",\"evidence\":" + jsonString(evidence);
      if (a)
        text += ",\"unit\":" + std::to_string(a->unit) +
                ",\"answer\":" + jsonString(a->code == 0 ? "reply" : "exception") +
                ",\"response_ms\":" + milliseconds(a->responseUs) +
                ",\"options\":" + jsonString(optionsOf(s, a->unit));
      put(text + "}\n");
      break;
    }
  }
}

Attempt ProbeRun::tryAt(const LineSetting& s, const std::vector<uint8_t>& units, int32_t timeoutMs,
                        Port& port) {
  port.setup(s.baud, s.format);
  pauseFirst_ = false;
  firstGuardDropped_ = -1;
  const std::string at = std::to_string(s.baud) + " " + lineFormatName(s.format);
  Attempt attempt;
  probeUnits(
      units, timeoutMs, false, attempt.hearing, [&attempt](const Answer& a) { attempt.answer = a; },
      [&](std::size_t done, std::size_t total) {
        if (total > 1)
          progress("detect: " + at + ", " + std::to_string(done) + "/" + std::to_string(total) +
                   " units");
      });
  attempt.hearing.errors = port.lineErrors();
  // A frame heard with parity or framing errors came at another setting than the port's: the
  // data bits happen to agree (an 8N1 reply to a 7E1 port), the line does not.
  attempt.clean = attempt.hearing.errors.parity == 0 && attempt.hearing.errors.framing == 0;
  attempt.guardDropped = std::max(firstGuardDropped_, 0);
  attempt.at = SteadyClock::now();
  return attempt;
}

// A reply is late when it comes after its probe's time-out, and a late reply names no setting:
// detect asks one unit at each setting in turn, so a late one would be taken for a later
// setting's. Each setting's first probe waits for a quiet line after a failure, dropping what
// came. Characters dropped so, or heard at a setting that brought no answer, send detect back to
// the settings that failed within the late window, tried again with it for a time-out. An answer
// that follows such failures is believed only when it comes again after a second of quiet;
// otherwise those settings are tried again in the same way.
int ProbeRun::detect(const DetectOptions& options, Port& port) {
  std::vector<uint8_t> units;
  if (options.unitGiven)
    units.push_back(options.unit);
  else if (options.quick)
    units = {1, 247};
  else
    for (int unit = 1; unit <= 247; ++unit) units.push_back(static_cast<uint8_t>(unit));
  if (inv_.output == OutputForm::csv)
    put("time,baud,format,unit,answer,characters,parity_errors,framing_errors,foreign,"
        "invalid_replies,evidence,options\n");
  std::vector<std::string> hits;
  const std::span<const LineSetting> settings = detectOrder();
  struct Failure {
    std::size_t setting;
    SteadyClock::time_point at;
  };
  std::vector<Failure> recentFailures;  // settings tried within the late window, no answer
  const auto credit = [&](std::size_t i, const Attempt& a) {
    showAttempt(settings[i], a.answer, a.hearing, a.clean);
    if (a.hit()) hits.push_back(optionsOf(settings[i], a.answer->unit));
    return a.hit();
  };
  // The settings that failed within the late window, each once, with the late window for a
  // time-out, until one answers: the earliest first, as a slow device's first reply answers the
  // first probe it heard.
  const auto retryRecent = [&] {
    bool found = false;
    for (std::size_t k = 0; k < recentFailures.size() && !found; ++k) {
      const std::size_t j = recentFailures[k].setting;
      found = credit(j, tryAt(settings[j], units, lateWindowMs, port));
    }
    recentFailures.clear();
    return found;
  };
  for (std::size_t i = 0; i < settings.size(); ++i) {
    if (pacer_.stopAsked()) {
      interrupted_ = true;
      break;
    }
    const LineSetting& s = settings[i];
    Attempt attempt = tryAt(s, units, timeoutFor(s.baud, s.format), port);
    if (interrupted_ && !attempt.answer) break;
    // Characters heard at a setting that brought no answer, or dropped before its first probe,
    // may be the late reply to a setting tried within the late window: those are tried again.
    if (!attempt.hit() && (attempt.guardDropped > 0 || !attempt.hearing.silent()) &&
        !recentFailures.empty()) {
      note(
          "characters came after probes timed out: trying the settings of the last second "
          "again with -t " +
          std::to_string(lateWindowMs));
      if (retryRecent() && !options.all) break;
      attempt = tryAt(s, units, timeoutFor(s.baud, s.format), port);
    }
    if (attempt.hit() && !recentFailures.empty()) {
      pacer_.wait(lateWindowMs);
      const Attempt again = tryAt(s, units, timeoutFor(s.baud, s.format), port);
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
  if (inv_.output == OutputForm::text)
    for (const std::string& hit : hits) put(hit + "\n");
  if (interrupted_) note("interrupted");
  if (!hits.empty()) return exitOk;
  if (!interrupted_) note("no device answered at any setting");
  return interrupted_ ? exitInterrupted : exitTimedOut;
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
              const Streams& streams) {
  return ProbeRun(inv, transport, pacer, streams).detect(inv, port);
}

}  // namespace command
