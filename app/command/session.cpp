#include "app/command/session.h"

#include <algorithm>
#include <string>

#include "app/command/stats.h"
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

// "time-out (no reply within 1000 ms)", "exception 2 (ILLEGAL DATA ADDRESS)", "invalid reply
// (BAD LRC)", "request too long (...)".
std::string describe(const Result& r, const CommonOptions& inv) {
  switch (r.outcome) {
    case Outcome::answered:
      return "";
    case Outcome::timedOut:
      return "time-out (no reply within " + std::to_string(inv.timeoutMs) + " ms)";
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
      : inv_(inv), transport_(transport), pacer_(pacer), streams_(streams) {}

  int read();
  int write();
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
  void pauseBeforeNext();
  void put(const std::string& text) const { std::fputs(text.c_str(), streams_.out); }
  void complain(const std::string& text) const {
    std::fprintf(streams_.err, "%s: %s\n", shell::messagePrefix, text.c_str());
  }

  struct PollState;
  void showPoll(PollState& state, WallTime time, const std::string& error, int status);
  void drawTable(PollState& state);
  bool redraws(std::size_t items) const;

  const Options& inv_;
  Transport& transport_;
  Pacer& pacer_;
  const Streams& streams_;
  Statistics stats_;
  bool sentOne_ = false;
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
  for (int attempt = 0;; ++attempt) {
    done.result = send(request, done.abandoned);
    if (done.abandoned) return done;
    const Outcome o = done.result.outcome;
    const bool again = o == Outcome::timedOut || o == Outcome::invalidReply;
    if (!again || attempt >= inv_.retries || pacer_.stopAsked()) break;
  }
  if (done.result.outcome != Outcome::answered)
    done.message = where(inv_, chunk.address, chunk.count) + ": " + describe(done.result, inv_);
  return done;
}

template <typename Options>
int CommandRun<Options>::read() {
  std::vector<uint16_t> data(static_cast<std::size_t>(inv_.registers()));
  for (const Chunk& chunk : chunksOf(inv_)) {
    if (sentOne_ && pacer_.stopAsked()) {
      complain("interrupted");
      return exitInterrupted;
    }
    const ChunkResult done = readChunk(chunk, data);
    if (done.abandoned) {
      complain("interrupted");
      return exitInterrupted;
    }
    if (!done.message.empty()) {
      complain(done.message);
      return exitStatusOf(done.result.outcome);
    }
  }
  std::vector<Item> items = itemsOf(inv_);
  setValues(inv_, data, items);
  const WallTime time = streams_.now();
  const std::vector<bool> fresh(items.size(), true);
  switch (inv_.output) {
    case OutputForm::text:
      put(textLines(items));
      break;
    case OutputForm::csv:
      put(csvHeader(items) + csvRow(time, items, fresh, ""));
      break;
    case OutputForm::json:
      put(jsonRow(time, inv_, items, fresh, "", exitOk));
      break;
  }
  return exitOk;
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
    complain(at + ": " + describe(result, inv_));
    return exitStatusOf(result.outcome);
  }
  const std::string points = std::to_string(inv_.values.size());
  const std::string time = isoTime(streams_.now());
  switch (inv_.output) {
    case OutputForm::text:
      put(at + ": " + points + " written with function " + std::to_string(request.function) + "\n");
      break;
    case OutputForm::csv:
      put("time,table,address,written,function\n" + time + "," + tableInfo(inv_.table).name + "," +
          std::to_string(inv_.shownAddress(inv_.address)) + "," + points + "," +
          std::to_string(request.function) + "\n");
      break;
    case OutputForm::json:
      put("{\"time\":" + jsonString(time) + ",\"unit\":" + std::to_string(inv_.unit) +
          ",\"table\":" + jsonString(tableInfo(inv_.table).name) +
          ",\"address\":" + std::to_string(inv_.shownAddress(inv_.address)) +
          ",\"written\":" + points + ",\"function\":" + std::to_string(request.function) + "}\n");
      break;
  }
  return exitOk;
}

// ---- poll -------------------------------------------------------------------------------------

template <typename Options>
struct CommandRun<Options>::PollState {
  std::vector<Item> items;
  std::vector<bool> fresh;            // read in this poll
  std::vector<std::string> lastGood;  // the time each item was last read
  std::vector<std::string> lastError;
  int drawnLines = 0;
};

template <typename Options>
void CommandRun<Options>::drawTable(PollState& s) {
  std::size_t valueWidth = 5;
  for (const Item& item : s.items) valueWidth = std::max(valueWidth, item.value.size());
  const int addressWidth =
      std::max<int>(7, static_cast<int>(std::to_string(s.items.back().address).size()));
  std::string text;
  // Back to the top of the table drawn last time; every line is cleared as it is drawn again.
  if (s.drawnLines > 0) text += "\r\x1b[" + std::to_string(s.drawnLines) + "A";
  const auto line = [&text](const std::string& body) { text += body + "\x1b[K\n"; };
  char row[160];
  std::snprintf(row, sizeof row, "%*s  %-*s  %-12s  %s", addressWidth, "ADDRESS",
                static_cast<int>(valueWidth), "VALUE", "LAST GOOD", "LAST ERROR");
  line(row);
  for (std::size_t i = 0; i < s.items.size(); ++i) {
    std::snprintf(row, sizeof row, "%*u  %-*s  %-12s  ", addressWidth, s.items[i].address,
                  static_cast<int>(valueWidth), s.items[i].value.c_str(), s.lastGood[i].c_str());
    line(row + s.lastError[i]);
  }
  line(stats_.statusLine());
  s.drawnLines = static_cast<int>(s.items.size()) + 2;
  put(text);
}

// A table is redrawn in place where the cursor can go back to its top: on a terminal high enough
// for it, its header and its status line.
template <typename Options>
bool CommandRun<Options>::redraws(std::size_t items) const {
  const bool fits =
      streams_.terminalRows <= 0 || items + 2 < static_cast<std::size_t>(streams_.terminalRows);
  return streams_.terminal && inv_.output == OutputForm::text && fits;
}

template <typename Options>
void CommandRun<Options>::showPoll(PollState& s, WallTime time, const std::string& error,
                                   int status) {
  if (redraws(s.items.size())) {
    drawTable(s);
  } else {
    switch (inv_.output) {
      case OutputForm::text:
        put(textRow(time, s.items, s.fresh));
        break;
      case OutputForm::csv:
        put(csvRow(time, s.items, s.fresh, error));
        break;
      case OutputForm::json:
        put(jsonRow(time, inv_, s.items, s.fresh, error, status));
        break;
    }
  }
  std::fflush(streams_.out);
}

template <typename Options>
int CommandRun<Options>::poll() {
  PollState s;
  s.items = itemsOf(inv_);
  s.lastGood.assign(s.items.size(), "-");
  s.lastError.assign(s.items.size(), "");
  std::vector<uint16_t> data(static_cast<std::size_t>(inv_.registers()));
  const std::vector<Chunk> chunks = chunksOf(inv_);
  const bool rows = !redraws(s.items.size());
  if (rows && inv_.output == OutputForm::csv) put(csvHeader(s.items));
  int status = exitOk;
  for (int64_t round = 0; inv_.pollCount == 0 || round < inv_.pollCount; ++round) {
    // The pause between two polls; it stands for the delay between their requests.
    if (round > 0) {
      pacer_.wait(std::max(inv_.intervalMs, inv_.delayMs - transport_.pauseAfterMs()));
      sentOne_ = false;
    }
    if (pacer_.stopAsked()) {
      if (inv_.pollCount > 0) status = exitInterrupted;  // cut short before its last request
      break;
    }
    std::vector<bool> good(data.size(), false);
    std::string error;
    int roundStatus = exitOk;
    bool abandoned = false;
    for (const Chunk& chunk : chunks) {
      const ChunkResult done = readChunk(chunk, data);
      abandoned = done.abandoned;
      if (abandoned) break;
      std::fill_n(good.begin() + chunk.offset, chunk.count, done.message.empty());
      if (!done.message.empty()) {
        error = done.message;
        roundStatus = exitStatusOf(done.result.outcome);
        if (rows) complain(error);
      }
      if (pacer_.stopAsked()) break;
    }
    if (abandoned) break;
    if (roundStatus != exitOk) status = roundStatus;
    if (roundStatus == exitBadCommandLine) break;  // a request too long stays too long
    const WallTime time = streams_.now();
    const std::string stamp = clockTime(time);  // one time stamp for the whole poll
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
        s.lastGood[i] = stamp;
        s.lastError[i].clear();
      } else {
        s.lastError[i] = error;
      }
    }
    showPoll(s, time, error, roundStatus);
  }
  std::fprintf(streams_.err, "--- %s poll statistics ---\n%s",
               where(inv_, inv_.address, inv_.registers()).c_str(), stats_.summary().c_str());
  return status;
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
