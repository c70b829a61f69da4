// What vorten monitor shows: each record in the three output forms, the statistics per unit as a
// table, the live view of a terminal (the table and the last few frames, redrawn in place) and
// the summary at the end. Pure: records and counts in, text out.
//
// The forms of a record
// - text: "18:46:01.123  #12 request    unit 1    fn 3    0000000A  (17 chars in 1.476 ms, gap
//   0.087 ms)"; a reply adds "response 5.210 ms to #11", an exception its code and text, a
//   frame that failed its check shows why and its characters (control characters as <0D>), an
//   unanswered request "no reply" and the cause.
// - csv: a header, then a row a record, the columns of csvHeader().
// - json: one object a line: time, frame, kind, check, role, unit, function, data (hex), chars,
//   duration_ms, gap_ms, raw; a reply also request and response_ms; an exception exception and
//   exception_text; an unanswered request kind "no reply", request, unit, function and cause.
// Times of day are wall-clock times of the frame's first character.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "app/monitor/monitor.h"
#include "app/output/livetable.h"
#include "app/output/sink.h"
#include "app/output/walltime.h"

namespace monitor {

using output::WallTime;

std::string textRecord(const Record& record, WallTime at);
output::CsvRow csvColumns();
std::string csvHeader();
std::string csvRecord(const Record& record, WallTime at);
std::string jsonRecord(const Record& record, WallTime at);
// The record in the three forms.
output::Entry recordEntry(const Record& record, WallTime at);

// What the line itself reported beside the frames: characters the UART flagged or lost.
struct LineCounts {
  int64_t parity = 0;
  int64_t framing = 0;
  int64_t overrun = 0;
  int64_t dropped = 0;  // the receive ring was full
};

// "UNIT  REQUESTS  REPLIES ..." and a row for every unit that was seen, in unit order; a row
// for traffic no unit could be read from when there was some.
std::string unitTable(const Decoder& decoder);

// The end: frames and time watched, how fine the clock stamped them, the table, the line's own
// counts.
std::string summary(const Decoder& decoder, uint64_t frames, int64_t watchedNs,
                    int64_t clockResolutionNs, const LineCounts& line);

// A terminal's view, redrawn in place (app/output/livetable.h): a title line, the table, and the
// last records that fit.
class LiveView {
 public:
  LiveView(int rows, int columns) : size_{rows, columns} {}
  // The terminal's size from the next draw on.
  void resize(output::TerminalSize size) { size_ = size; }

  void add(std::string line);  // a record's text line, without its LF
  // The text that redraws the view below the cursor, over the one drawn last.
  std::string draw(const std::string& title, const Decoder& decoder);

  static constexpr std::size_t lastKept = 20;

 private:
  output::TerminalSize size_;
  std::deque<std::string> last_;
  output::LiveTable table_;
};

}  // namespace monitor
