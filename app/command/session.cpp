#include "app/command/session.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "app/command/stats.h"
#include "app/output/livetable.h"
#include "app/shell/startup.h"

namespace command {

namespace {

struct OutcomeInfo {
  Outcome outcome;
  int status;
};

constexpr OutcomeInfo outcomeTable[] = {
    {Outcome::answered, exitOk},
    {Outcome::timedOut, exitTimedOut},
    {Outcome::exception, exitException},
    {Outcome::invalidReply, exitInvalidReply},
    {Outcome::tooLong, exitBadCommandLine},
};

const OutcomeInfo& infoOf(Outcome outcome) {
  return outcomeTable[static_cast<std::size_t>(outcome)];
}

// "time-out (no reply within 1000 ms) from unit 1 at 9600 7E1 on /dev/ttyUSB0: ...",
// "exception 2 (ILLEGAL DATA ADDRESS)", "invalid reply (BAD LRC)", "request too long (...)".
std::string describe(const Result& r, const CommonOptions& inv, const std::string& lineName) {
  switch (r.outcome) {
    case Outcome::answered:
      return "";
    case Outcome::timedOut:
      return "time-out (no reply within " + std::to_string(inv.timeoutMs) + " ms) from unit " +
             std::to_string(inv.unit) + " at " + std::to_string(inv.line.baud) + " " +
             lineFormatName(inv.line.format) + (lineName.empty() ? "" : " on " + lineName) +
             "; 'vorten detect' finds the speed and format a unit answers at";
    case Outcome::exception:
      return "exception " + std::to_string(r.code) + " (" + r.reason + ")";
    case Outcome::invalidReply:
      return "invalid reply (" + r.reason + ")";
    case Outcome::tooLong:
      return "request too long (more than this build's transaction takes)";
  }
  return "";
}

// "holding-registers 1-125 of unit 1".
std::string where(const CommonOptions& inv, uint16_t address, int count) {
  const uint32_t first = inv.shownAddress(address);
  std::string text = std::string(tableInfo(inv.table).name) + " " + std::to_string(first);
  if (count > 1) {
    text += '-';
    text += std::to_string(first + static_cast<uint32_t>(count) - 1);
  }
  return text + " of unit " + std::to_string(inv.unit);
}

// One class for the three transfers: each is instantiated for its own options (read and poll
// share the chunks and their retries).
template <typename Options>
class CommandRun {
 public:
  CommandRun(const Options& inv, Transport& transport, Pacer& pacer, const Streams& streams)
      : inv_(inv),
        transport_(transport),
        pacer_(pacer),
        streams_(streams),
        sink_(output::makeSink(sinkForm(inv.output), streams.out)) {}

  int read();
  int write();
  // The values of inv_.unit, put out after the csv header; `namesUnit`: one of several units.
  int readUnit(bool namesUnit);
  int poll();

 private:
  struct ChunkResult {
    Result result;
    std::string message;     // empty: answered, or abandoned
    bool abandoned = false;  // a break gave the request up: nothing to tell of it
  };
  // One chunk, sent again after a time-out or an invalid reply as --retries allows.
  ChunkResult readChunk(const Chunk& chunk, std::vector<uint16_t>& data);
  Result send(const Exchange& request, bool& abandoned);
  std::string verifyWrite(const Exchange& written);
  std::string lateReplyHint();
  int lastVerifyStatus_ = 0;
  bool nothingShown_ = false;  // the unit read last put out no rows
  void pauseBeforeNext();
  void complain(const std::string& text) const {
    std::fprintf(streams_.err, "%s: %s\n", shell::messagePrefix, text.c_str());
  }
  // The status of a run that came to `status`, after its output: a failed output has its own.
  int ended(int status);

  struct PollState;
  // One poll of inv_.unit into `s`: gives its status, or nullopt when a break gave it up.
  std::optional<int> pollUnit(PollState& s, std::vector<uint16_t>& data,
                              const std::vector<Chunk>& chunks, bool rows);
  // What a poll read into `s`: every item, or those whose registers all came.
  void takeWholePoll(PollState& s, const std::vector<uint16_t>& data, WallTime time);
  void takePartOfPoll(PollState& s, const std::vector<uint16_t>& data,
                      const std::vector<bool>& good, WallTime time, const std::string& error);
  void showPoll(const output::Entry& entry);
  void drawTable();
  std::vector<std::string> tableLines() const;
  std::string statisticsSummary() const;
  output::TerminalSize terminalSize() const;
  bool redraws() const;
  // The pause between two polls; a table on show is drawn again after a resize meanwhile.
  void pauseBetweenPolls(int32_t ms);

  Options inv_;  // a copy: several units are read one after the other through its `unit`
  Transport& transport_;
  Pacer& pacer_;
  const Streams& streams_;
  std::unique_ptr<output::Sink> sink_;
  Statistics stats_;                 // of every request
  Statistics* unitStats_ = nullptr;  // of the unit polled now, when several are
  bool sentOne_ = false;
  std::vector<PollState> polls_;  // a poll's units, in their order
  output::LiveTable table_;
};

template <typename Options>
void CommandRun<Options>::pauseBeforeNext() {
  const int32_t left = inv_.delayMs - transport_.pauseAfterMs();
  if (sentOne_ && left > 0) pacer_.wait(left);
  sentOne_ = true;
}

// A break gives up the request under way (its wait ends as a time-out would): it is not counted.
template <typename Options>
Result CommandRun<Options>::send(const Exchange& request, bool& abandoned) {
  pauseBeforeNext();
  Result result = transport_.exchange(request);
  abandoned = result.outcome == Outcome::timedOut && pacer_.stopAsked();
  if (!abandoned) stats_.record(result);
  if (!abandoned && unitStats_) unitStats_->record(result);
  return result;
}

template <typename Options>
typename CommandRun<Options>::ChunkResult CommandRun<Options>::readChunk(
    const Chunk& chunk, std::vector<uint16_t>& data) {
  Exchange request;
  request.unit = inv_.unit;
  request.function = tableInfo(inv_.table).readFunction;
  request.address = chunk.address;
  request.count = chunk.count;
  request.results = data.data() + chunk.offset;
  request.timeoutMs = inv_.timeoutMs;
  ChunkResult done;
  const std::string at = where(inv_, chunk.address, chunk.count);
  for (int attempt = 0;; ++attempt) {
    done.result = send(request, done.abandoned);
    if (done.abandoned) return done;
    const Outcome o = done.result.outcome;
    const bool again = o == Outcome::timedOut || o == Outcome::invalidReply;
    if (!again || attempt >= inv_.retries || pacer_.stopAsked()) break;
    complain(at + ": " + describe(done.result, inv_, streams_.lineName) + "; sent again (" +
             std::to_string(attempt + 1) + " of " + std::to_string(inv_.retries) + ")");
  }
  if (done.result.outcome != Outcome::answered)
    done.message = at + ": " + describe(done.result, inv_, streams_.lineName);
  return done;
}

template <typename Options>
int CommandRun<Options>::ended(int status) {
  sink_->finish();
  switch (sink_->state()) {
    case output::OutputState::writing:
      return status;
    case output::OutputState::closedPipe:
      return status;  // the reader has gone: there is no one to tell
    case output::OutputState::failed:
      complain("standard output: " + sink_->failure());
      return exitOutputFailed;
  }
  return status;
}

// What was read is shown even when a request failed or a break came: the values of the requests
// that were answered, the others as not read, and the failure.
// A read that timed out listens for the late window: a reply that comes in it names its unit
// and its time, and the time-out that would have covered it is told.
template <typename Options>
std::string CommandRun<Options>::lateReplyHint() {
  for (const LateReply& late : transport_.listenLate(lateWindowMs))
    if (late.unit == inv_.unit) {
      const int64_t coveringMs = late.us * 3 / 2000 + 50;
      return "; its reply came " + std::to_string((late.us + 500) / 1000) +
             " ms after the request: -t " + std::to_string(coveringMs) + " would cover it";
    }
  return "";
}

template <typename Options>
int CommandRun<Options>::readUnit(bool namesUnit) {
  std::vector<uint16_t> data(static_cast<std::size_t>(inv_.registers()));
  std::vector<bool> good(data.size(), false);
  std::string error;
  int status = exitOk;
  for (const Chunk& chunk : chunksOf(inv_)) {
    if (sentOne_ && pacer_.stopAsked()) {
      error = "interrupted";
      status = exitInterrupted;
      break;
    }
    const ChunkResult done = readChunk(chunk, data);
    if (done.abandoned) {
      complain("interrupted");
      nothingShown_ = true;
      return exitInterrupted;
    }
    if (!done.message.empty()) {
      error = done.message;
      status = exitStatusOf(done.result.outcome);
      if (done.result.outcome == Outcome::timedOut) error += lateReplyHint();
      break;
    }
    std::fill_n(good.begin() + chunk.offset, chunk.count, true);
  }
  if (!error.empty()) complain(error);
  nothingShown_ = status == exitBadCommandLine;
  if (nothingShown_) return status;  // nothing was asked
  std::vector<Item> items = itemsOf(inv_);
  setValues(inv_, data, items);
  std::vector<bool> fresh(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto first = good.begin() + items[i].firstRegister;
    fresh[i] = std::all_of(first, first + items[i].registers, [](bool b) { return b; });
  }
  const ItemsRead result{streams_.now(), inv_, items, fresh, error, status, namesUnit};
  if (!namesUnit) sink_->header(csvHeader(items));
  sink_->put(readEntry(result));
  return status;
}

// Several units are read in their order, each with its own rows; the status is the worst of
// theirs (the highest). A break, or a request too long for every unit, ends the read there.
template <typename Options>
int CommandRun<Options>::read() {
  if (inv_.units.none()) {
    const int status = readUnit(false);
    return nothingShown_ ? status : ended(status);
  }
  sink_->header(csvHeader(itemsOf(inv_), true));
  int worst = exitOk;
  for (std::size_t unit = 1; unit <= 247; ++unit) {
    if (!inv_.units.test(unit)) continue;
    inv_.unit = static_cast<uint8_t>(unit);
    const int status = readUnit(true);
    worst = std::max(worst, status);
    if (status == exitInterrupted || status == exitBadCommandLine || !sink_->writing()) break;
  }
  return ended(worst);
}

// --verify: the points written are read back and compared. A single write's echo reads as its
// reply; the read back tells a device that took the value from a line that only heard itself.
// Gives why the write is not verified, or "" when it is.
template <typename Options>
std::string CommandRun<Options>::verifyWrite(const Exchange& written) {
  if constexpr (std::is_same_v<Options, WriteOptions>) {
    std::vector<uint16_t> back(written.count);
    Exchange request;
    request.unit = written.unit;
    request.function = tableInfo(inv_.table).readFunction;
    request.address = written.address;
    request.count = written.count;
    request.results = back.data();
    request.timeoutMs = inv_.timeoutMs;
    bool abandoned = false;
    const Result result = send(request, abandoned);
    if (result.outcome != Outcome::answered) {
      lastVerifyStatus_ = abandoned ? exitInterrupted : exitStatusOf(result.outcome);
      return "written, but not read back to verify: " + describe(result, inv_, streams_.lineName);
    }
    for (std::size_t i = 0; i < back.size(); ++i)
      if (back[i] != inv_.values[i])
        return "read back " + std::to_string(back[i]) + " at " +
               std::to_string(inv_.shownAddress(static_cast<uint32_t>(written.address + i))) +
               " where " + std::to_string(inv_.values[i]) +
               " was written: not verified (a line that echoes what is sent? try --echo)";
  }
  return "";
}

template <typename Options>
int CommandRun<Options>::write() {
  Exchange request;
  request.unit = inv_.unit;
  request.function = writeFunction(inv_);
  request.address = inv_.address;
  request.count = static_cast<uint16_t>(inv_.values.size());
  request.values = inv_.values.data();
  request.timeoutMs = inv_.timeoutMs;
  bool abandoned = false;
  Result result = send(request, abandoned);
  if (abandoned && inv_.unit != 0) {
    complain("interrupted before the reply: the write may have been carried out");
    return exitInterrupted;
  }
  // A broadcast is answered by no slave: its wait is the slaves' time to carry it out.
  const bool broadcast = inv_.unit == 0;
  if (broadcast && result.outcome == Outcome::timedOut) result.outcome = Outcome::answered;
  const std::string at = where(inv_, inv_.address, static_cast<int>(inv_.values.size()));
  if (result.outcome != Outcome::answered) {
    complain(at + ": " + describe(result, inv_, streams_.lineName));
    return exitStatusOf(result.outcome);
  }
  if (inv_.verify && !broadcast) {
    if (const std::string differs = verifyWrite(request); !differs.empty()) {
      complain(at + ": " + differs);
      return differs.starts_with("read back") ? exitStatusOf(Outcome::invalidReply)
                                              : lastVerifyStatus_;
    }
  }
  const auto points = static_cast<int64_t>(inv_.values.size());
  const std::string time = output::isoTime(streams_.now());
  const char* table = tableInfo(inv_.table).name;
  const int64_t address = inv_.shownAddress(inv_.address);
  sink_->header(
      output::CsvRow().add("time").add("table").add("address").add("written").add("function"));
  sink_->put({
      .text =
          [&] {
            return at + ": " + std::to_string(points) + " written with function " +
                   std::to_string(request.function) + "\n";
          },
      .csv =
          [&](output::CsvRow& row) {
            row.add(time).add(table).add(address).add(points).add(request.function);
          },
      .json =
          [&](output::JsonObject& o) {
            o.text("time", time)
                .integer("unit", inv_.unit)
                .text("table", table)
                .integer("address", address)
                .integer("written", points)
                .integer("function", request.function);
          },
  });
  return ended(exitOk);
}

// ---- poll -------------------------------------------------------------------------------------

// An item's last good read before it has had one.
constexpr WallTime noTime = WallTime::min();

template <typename Options>
struct CommandRun<Options>::PollState {
  uint8_t unit = 1;
  std::vector<Item> items;
  std::vector<bool> fresh;             // read in this poll
  std::vector<WallTime> lastGood;      // the time each item was last read (never: noTime)
  std::vector<std::string> lastError;  // the last error with its time; a good read keeps it
  Statistics stats;                    // of this unit's requests, when several are polled
  int status = exitOk;                 // of its last poll that failed
};

// One unit: "ADDRESS  VALUE  LAST GOOD  LAST ERROR" and the statistics. Several: a UNIT column,
// their rows by unit, and a statistics line for each and one for all.
template <typename Options>
std::vector<std::string> CommandRun<Options>::tableLines() const {
  const bool several = polls_.size() > 1;
  std::size_t valueWidth = 5;
  std::vector<std::vector<std::string>> values;
  for (const PollState& s : polls_) {
    values.emplace_back();
    for (const Item& item : s.items) {
      values.back().push_back(shownValue(item));
      valueWidth = std::max(valueWidth, values.back().back().size());
    }
  }
  const int addressWidth =
      std::max<int>(7, static_cast<int>(std::to_string(polls_[0].items.back().address).size()));
  std::vector<std::string> lines;
  char row[160];
  std::snprintf(row, sizeof row, "%s%*s  %-*s  %-12s  %s", several ? "UNIT  " : "", addressWidth,
                "ADDRESS", static_cast<int>(valueWidth), "VALUE", "LAST GOOD", "LAST ERROR");
  lines.emplace_back(row);
  for (std::size_t u = 0; u < polls_.size(); ++u) {
    const PollState& s = polls_[u];
    for (std::size_t i = 0; i < s.items.size(); ++i) {
      std::string line;
      if (several) {
        std::snprintf(row, sizeof row, "%4u  ", s.unit);
        line = row;
      }
      std::snprintf(row, sizeof row, "%*u  ", addressWidth, s.items[i].address);
      line += row + values[u][i] + std::string(valueWidth - values[u][i].size(), ' ');
      const WallTime good = s.lastGood[i];
      std::snprintf(row, sizeof row, "  %-12s  ",
                    good == noTime ? "-" : output::clockTime(good).c_str());
      lines.push_back(line + row + s.lastError[i]);
    }
  }
  if (several)
    for (const PollState& s : polls_)
      lines.push_back("unit " + std::to_string(s.unit) + ": " + s.stats.statusLine());
  lines.push_back((several ? "all: " : "") + stats_.statusLine());
  return lines;
}

template <typename Options>
output::TerminalSize CommandRun<Options>::terminalSize() const {
  if (streams_.size) return streams_.size();
  return {streams_.terminalRows, streams_.terminalColumns};
}

// Back to the top of the table drawn last time; every line is cleared as it is drawn again.
template <typename Options>
void CommandRun<Options>::drawTable() {
  sink_->raw(table_.draw(tableLines(), terminalSize()));
}

// A table is redrawn in place where the cursor can go back to its top: on a terminal high enough
// for it, its header and its statistics.
template <typename Options>
bool CommandRun<Options>::redraws() const {
  std::size_t lines = 0;
  for (const PollState& s : polls_) lines += s.items.size() + (polls_.size() > 1 ? 1 : 0);
  const bool fits = terminalSize().rows <= 0 || lines + 2 <= output::tableRoom(terminalSize());
  return streams_.terminal && inv_.output == OutputForm::text && fits;
}

template <typename Options>
void CommandRun<Options>::showPoll(const output::Entry& entry) {
  if (table_.drawn() || redraws())
    drawTable();
  else
    sink_->put(entry);
}

template <typename Options>
void CommandRun<Options>::pauseBetweenPolls(int32_t ms) {
  if (!table_.drawn() || !streams_.resizes) return pacer_.wait(ms);
  constexpr int32_t slice = 100;  // a resize is drawn within it
  uint32_t resizes = streams_.resizes();
  for (int32_t left = ms; left > 0 && !pacer_.stopAsked(); left -= slice) {
    pacer_.wait(std::min(left, slice));
    if (streams_.resizes() == resizes) continue;
    resizes = streams_.resizes();
    drawTable();
  }
}

template <typename Options>
std::optional<int> CommandRun<Options>::pollUnit(PollState& s, std::vector<uint16_t>& data,
                                                 const std::vector<Chunk>& chunks, bool rows) {
  inv_.unit = s.unit;
  unitStats_ = polls_.size() > 1 ? &s.stats : nullptr;
  std::vector<bool> good(data.size(), false);
  std::string error;
  int status = exitOk;
  for (const Chunk& chunk : chunks) {
    const ChunkResult done = readChunk(chunk, data);
    if (done.abandoned) return std::nullopt;
    std::fill_n(good.begin() + chunk.offset, chunk.count, done.message.empty());
    if (!done.message.empty()) {
      error = done.message;
      status = exitStatusOf(done.result.outcome);
      if (rows) complain(error);
    }
    if (pacer_.stopAsked()) break;
  }
  if (status != exitOk) s.status = status;
  if (status == exitBadCommandLine) return status;  // a request too long stays too long
  const WallTime time = streams_.now();             // one time for the whole poll
  if (std::all_of(good.begin(), good.end(), [](bool b) { return b; }))
    takeWholePoll(s, data, time);
  else
    takePartOfPoll(s, data, good, time, error);
  const ItemsRead result{time, inv_, s.items, s.fresh, error, status, polls_.size() > 1};
  showPoll(pollEntry(result));
  return status;
}

template <typename Options>
void CommandRun<Options>::takeWholePoll(PollState& s, const std::vector<uint16_t>& data,
                                        WallTime time) {
  setValues(inv_, data, s.items);
  s.fresh.assign(s.items.size(), true);
  s.lastGood.assign(s.items.size(), time);
}

template <typename Options>
void CommandRun<Options>::takePartOfPoll(PollState& s, const std::vector<uint16_t>& data,
                                         const std::vector<bool>& good, WallTime time,
                                         const std::string& error) {
  const std::string stamp = output::clockTime(time);
  std::vector<Item> fresh = s.items;
  setValues(inv_, data, fresh);
  s.fresh.assign(s.items.size(), false);
  for (std::size_t i = 0; i < s.items.size(); ++i) {
    const Item& item = s.items[i];
    const auto first = good.begin() + item.firstRegister;
    s.fresh[i] = std::all_of(first, first + item.registers, [](bool b) { return b; });
    if (s.fresh[i]) {
      s.items[i].value = fresh[i].value;
      s.items[i].number = fresh[i].number;
      s.lastGood[i] = time;
    } else {
      s.lastError[i] = stamp + " " + error;
    }
  }
}

// "--- holding-registers 1-2 of unit 1 poll statistics ---" and the figures; several units:
// each unit's, then those of all.
template <typename Options>
std::string CommandRun<Options>::statisticsSummary() const {
  const auto heading = [](const std::string& of) { return "--- " + of + " poll statistics ---\n"; };
  if (polls_.size() == 1)
    return heading(where(inv_, inv_.address, inv_.registers())) + stats_.summary();
  std::string text;
  CommonOptions one = inv_;
  for (const PollState& s : polls_) {
    one.unit = s.unit;
    text += heading(where(one, inv_.address, inv_.registers())) + s.stats.summary();
  }
  const std::string range = where(inv_, inv_.address, inv_.registers());
  return text +
         heading(range.substr(0, range.rfind(" of unit")) + " of " + std::to_string(polls_.size()) +
                 " units") +
         stats_.summary();
}

template <typename Options>
int CommandRun<Options>::poll() {
  std::vector<uint8_t> units;
  for (std::size_t unit = 1; unit <= 247; ++unit)
    if (inv_.units.test(unit)) units.push_back(static_cast<uint8_t>(unit));
  if (units.empty()) units.push_back(inv_.unit);
  polls_.resize(units.size());
  for (std::size_t u = 0; u < units.size(); ++u) {
    PollState& s = polls_[u];
    s.unit = units[u];
    s.items = itemsOf(inv_);
    s.lastGood.assign(s.items.size(), noTime);
    s.lastError.assign(s.items.size(), "");
  }
  std::vector<uint16_t> data(static_cast<std::size_t>(inv_.registers()));
  const std::vector<Chunk> chunks = chunksOf(inv_);
  const bool rows = !redraws();
  if (rows) sink_->header(csvHeader(polls_[0].items, units.size() > 1));
  bool interrupted = false;
  bool over = false;
  for (int64_t round = 0; !over && (inv_.pollCount == 0 || round < inv_.pollCount); ++round) {
    // The pause between two polls; it stands for the delay between their requests.
    if (round > 0) {
      pauseBetweenPolls(std::max(inv_.intervalMs, inv_.delayMs - transport_.pauseAfterMs()));
      sentOne_ = false;
    }
    if (pacer_.stopAsked() || !sink_->writing()) {
      interrupted = inv_.pollCount > 0;  // cut short before its last request
      break;
    }
    for (PollState& s : polls_) {
      const std::optional<int> status = pollUnit(s, data, chunks, rows);
      over = !status || *status == exitBadCommandLine;
      if (over || pacer_.stopAsked()) break;
    }
  }
  std::fprintf(streams_.err, "%s", statisticsSummary().c_str());
  int worst = exitOk;  // the highest status among the units
  for (const PollState& s : polls_) worst = std::max(worst, s.status);
  return ended(interrupted ? exitInterrupted : worst);  // a closed pipe ends as a break
}

}  // namespace

std::vector<Chunk> chunksOf(const ReadOptions& inv) {
  const TableInfo& t = tableInfo(inv.table);
  const int most = inv.maxPerRequest > 0 ? std::min(inv.maxPerRequest, t.readLimit) : t.readLimit;
  std::vector<Chunk> chunks;
  for (int offset = 0; offset < inv.registers(); offset += most) {
    const int count = std::min(most, inv.registers() - offset);
    chunks.push_back(
        {static_cast<uint16_t>(inv.address + offset), static_cast<uint16_t>(count), offset});
  }
  return chunks;
}

uint8_t writeFunction(const WriteOptions& inv) {
  const TableInfo& t = tableInfo(inv.table);
  return inv.values.size() == 1 && !inv.multiple ? t.writeSingle : t.writeMultiple;
}

Streams standardStreams(std::string lineName) {
  Streams streams;
  streams.terminal = isatty(1) == 1;
  if (streams.terminal) {
    const output::TerminalSize size = output::terminalSizeOf(1);
    streams.terminalRows = size.rows;
    streams.terminalColumns = size.columns;
    output::watchResizes();
    streams.size = [] { return output::terminalSizeOf(1); };
    streams.resizes = output::resizesSeen;
  }
  streams.progress = isatty(2) == 1;
  if (streams.progress) streams.progressColumns = [] { return output::terminalSizeOf(2).columns; };
  streams.lineName = std::move(lineName);
  return streams;
}

int exitStatusOf(Outcome outcome) {
  return infoOf(outcome).status;
}

int run(const ReadOptions& inv, Transport& transport, Pacer& pacer, const Streams& streams) {
  return CommandRun(inv, transport, pacer, streams).read();
}

int run(const WriteOptions& inv, Transport& transport, Pacer& pacer, const Streams& streams) {
  return CommandRun(inv, transport, pacer, streams).write();
}

int run(const PollOptions& inv, Transport& transport, Pacer& pacer, const Streams& streams) {
  return CommandRun(inv, transport, pacer, streams).poll();
}

}  // namespace command
