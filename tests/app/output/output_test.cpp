/*
 * Checks the writers that turn a record into text, CSV or JSON, the table redrawn in place on a
 * terminal, and the stamps that lead records. The string and number rules come first, then the
 * objects and rows built with them, and last the sink, which picks one form of an entry and writes
 * it to a stdio stream. A sink also remembers whether its stream still takes output, so a full
 * device and a reader that has gone are tried as well. The table keeps state between draws, so its
 * tests depend on the order of the calls.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "app/output/csv.h"
#include "app/output/json.h"
#include "app/output/livetable.h"
#include "app/output/sink.h"
#include "app/output/walltime.h"
#include "tests/app/command/commandtest.h"
#include "tests/app/output/drawn.h"

namespace output {
namespace {

TEST(Json, strings_are_escaped_and_bytes_stand_for_themselves) {
  struct Case {
    // A std::string and not a literal pointer, since one case holds a NUL that would cut it short.
    std::string text;
    const char* json;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a \"b\" \\c", "\"a \\\"b\\\" \\\\c\""},
      {"\r\n\t", "\"\\u000d\\u000a\\u0009\""},
      {std::string("\0x", 2), "\"\\u0000x\""},
      {"\x7F\xFF", "\"\\u007f\\u00ff\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(jsonString(c.text), c.json);
  }
}

// The whole text must be a number by JSON's grammar, which is narrower than what strtod takes:
// "012", "+1", ".5", "inf" and "0x1F" are all refused, and so is a trailing space.
TEST(Json, only_what_json_takes_for_a_number_is_written_as_one) {
  for (const char* good : {"0", "-1", "12", "0.5", "-0.25", "1e-07", "1E+38", "3.5e2"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(isJsonNumber(good));
  }
  for (const char* bad :
       {"", "-", "012", "+1", ".5", "1.", "inf", "-inf", "nan", "1e", "0x1F", "1 ", "12a"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(isJsonNumber(bad));
  }
}

TEST(Json, an_object_takes_each_kind_of_member_once_separated) {
  using Kind = JsonValue::Kind;
  // A default JsonValue is written as null, and so is a number whose text JSON would not take,
  // here "nan". Otherwise one such value would make the whole line unreadable to a parser.
  const std::vector<JsonValue> values{
      {Kind::number, "12"}, {}, {Kind::text, "a\"b"}, {Kind::number, "nan"}};
  JsonObject o;
  o.text("time", "t").integer("unit", -3).number("ms", 1.23456, 3).null("role");
  // NaN and infinity have no form in JSON, so number writes null for them; the key stays, and a
  // reader still finds each member.
  o.list("values", values).number("bad", std::nan(""), 1).number("far", INFINITY, 1);
  EXPECT_EQ(o.line(),
            "{\"time\":\"t\",\"unit\":-3,\"ms\":1.235,\"role\":null,"
            "\"values\":[12,null,\"a\\\"b\",null],\"bad\":null,\"far\":null}\n");
  EXPECT_EQ(JsonObject().line(), "{}\n");
}

TEST(Csv, a_field_is_quoted_only_when_it_must_be) {
  struct Case {
    const char* text;
    const char* field;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(csvField(c.text), c.field);
  }
  // empty() and add("") give the same thing, a field with nothing in it, so four fields make three
  // commas and the row ends in ",,".
  EXPECT_EQ(CsvRow().add("a,b").add(int64_t{-7}).empty().add("").line(), "\"a,b\",-7,,\n");
}

TEST(LiveTable, lines_are_cut_one_column_short_of_the_width_never_inside_a_character) {
  EXPECT_EQ(cutToWidth("abcdef", 4), "abc");
  EXPECT_EQ(cutToWidth("abc", 4), "abc");
  EXPECT_EQ(cutToWidth("ab\u00d7\u00d7cd", 4), "ab\u00d7");  // x is two bytes, one column
  EXPECT_EQ(cutToWidth(std::string(100, 'x'), 0).size(), 79u) << "width unknown: 80";
}

using fixtures::Drawn;
using fixtures::linesOf;

TEST(LiveTable, a_redraw_goes_up_exactly_the_lines_it_wrote_at_every_width) {
  // Lines of 6, 150 and 114 characters: at 100 columns two of them are cut, at 200 none. A line
  // that wrapped would take more rows than the table counted, and the next draw would begin too
  // low.
  const std::vector<std::string> lines{"HEADER", std::string(150, 'v'),
                                       "status " + std::string(107, 's')};
  for (const int columns : {40, 80, 100, 200}) {
    for (const int rows : {1, 4, 24}) {
      SCOPED_TRACE(std::to_string(columns) + "x" + std::to_string(rows));
      // A new table for each size, since one that has already drawn would treat the next size as a
      // resize.
      LiveTable table;
      const TerminalSize size{rows, columns};
      const Drawn first = linesOf(table.draw(lines, size));
      EXPECT_EQ(first.up, "");
      // One row is left for the cursor below the table, but at least one line is drawn even on a
      // single-row terminal. Four rows leave room for three lines, which is all there are.
      const std::size_t room = rows > 1 ? static_cast<std::size_t>(rows - 1) : 1;
      ASSERT_EQ(first.lines.size(), std::min(room, lines.size()));
      for (const std::string& line : first.lines)
        EXPECT_LT(line.size(), static_cast<std::size_t>(columns));
      const Drawn second = linesOf(table.draw(lines, size));
      EXPECT_EQ(second.up, "\r\x1b[" + std::to_string(first.lines.size()) + "A");
      EXPECT_EQ(second.lines, first.lines);
    }
  }
}

TEST(LiveTable, after_a_resize_it_is_drawn_again_from_the_top_of_the_screen) {
  LiveTable table;
  const std::vector<std::string> lines{"one", std::string(90, 'x')};
  table.draw(lines, {24, 100});
  // At 40 columns the old line of 90 characters may be rewrapped over three rows, so going up by
  // the number of lines written would miss the top. The screen is cleared instead, and the draw
  // after that goes up two lines again.
  const Drawn narrower = linesOf(table.draw(lines, {24, 40}));
  EXPECT_EQ(narrower.up, "\x1b[H\x1b[J");
  EXPECT_EQ(narrower.lines[1], std::string(39, 'x'));
  EXPECT_EQ(linesOf(table.draw(lines, {24, 40})).up, "\r\x1b[2A");
}

using command::fixtures::contents;

// Stamps of one second share its local time; the next second, and the milliseconds at either end
// of one, are each their own.
TEST(WallTime, each_stamp_shows_its_own_second_and_milliseconds_in_local_time) {
  const char* const savedZone = std::getenv("TZ");
  // Copied before setenv, which may overwrite or free the text that getenv pointed to.
  const std::string saved = savedZone != nullptr ? savedZone : "";
  setenv("TZ", "XST-5:30", 1);  // five and a half hours ahead of UTC, no summer time
  tzset();
  using std::chrono::milliseconds;
  const WallTime newYear = WallTime{} + std::chrono::seconds(1798761600);  // 2027-01-01T00:00:00Z
  struct Case {
    milliseconds after;
    const char* iso;
    const char* clock;
  };
  // The order matters: stamps within one second, then the next second, then back to the first. A
  // local time kept from the previous stamp would show up as a wrong second here. The last case is
  // 23:59:59.123 after the start, which at +05:30 falls on the next day.
  const Case cases[] = {
      {milliseconds(0), "2027-01-01T05:30:00.000+05:30", "05:30:00.000"},
      {milliseconds(7), "2027-01-01T05:30:00.007+05:30", "05:30:00.007"},
      {milliseconds(999), "2027-01-01T05:30:00.999+05:30", "05:30:00.999"},
      {milliseconds(1000), "2027-01-01T05:30:01.000+05:30", "05:30:01.000"},
      {milliseconds(0), "2027-01-01T05:30:00.000+05:30", "05:30:00.000"},  // back again
      {milliseconds(86399123), "2027-01-02T05:29:59.123+05:30", "05:29:59.123"},
  };
  // Only EXPECT is used in the loop, so a mismatch cannot leave the test before the time zone is
  // put back.
  for (const Case& c : cases) {
    EXPECT_EQ(isoTime(newYear + c.after), c.iso);
    EXPECT_EQ(clockTime(newYear + c.after), c.clock);
  }
  // An unset TZ and an empty one mean different things, so each is restored as it was found.
  if (savedZone != nullptr)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(Sink, each_form_writes_its_own_part_of_a_record) {
  const Entry entry{
      .text = [] { return std::string("1  1234\n"); },
      .csv = [](CsvRow& row) { row.add("t").add(int64_t{1234}); },
      .json = [](JsonObject& o) { o.integer("value", 1234); },
  };
  struct Case {
    Form form;
    const char* out;
  };
  // The header reaches the output only in CSV; text and JSON take the same call and write nothing
  // for it.
  const Case cases[] = {
      {Form::text, "1  1234\n"},
      {Form::csv, "time,1\nt,1234\n"},
      {Form::json, "{\"value\":1234}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    std::FILE* f = std::tmpfile();
    const std::unique_ptr<Sink> sink = makeSink(c.form, f);
    EXPECT_EQ(sink->form(), c.form);
    sink->header(CsvRow().add("time").add(int64_t{1}));
    sink->put(entry);
    sink->finish();
    EXPECT_EQ(sink->state(), OutputState::writing);
    EXPECT_EQ(contents(f), c.out);
  }
}

TEST(Sink, a_full_device_fails_the_output_and_nothing_more_is_written) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  const std::unique_ptr<Sink> sink = makeSink(Form::text, full);
  // stdio would keep a line this short in its buffer, so the failed state right after the call
  // shows that raw pushes its text out at once. The later raw and finish must leave that state as
  // it is.
  sink->raw("a line\n");
  EXPECT_EQ(sink->state(), OutputState::failed);
  EXPECT_EQ(sink->failure(), "No space left on device");
  sink->raw("more\n");
  sink->finish();
  EXPECT_EQ(sink->state(), OutputState::failed);
  std::fclose(full);
}

TEST(Sink, a_pipe_whose_reader_has_gone_is_a_closed_pipe_not_a_failure) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  struct sigaction ignore {
  }, before{};
  // Without this the write to a pipe with no reader would kill the test process; ignored, the
  // signal gives way to an EPIPE error that the sink can report.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &before);
  std::FILE* out = fdopen(fds[1], "w");
  const std::unique_ptr<Sink> sink = makeSink(Form::json, out);
  sink->raw("{}\n");
  EXPECT_EQ(sink->state(), OutputState::closedPipe);
  // Closed before the old signal action returns, because fclose may try once more to write what is
  // left in the buffer.
  std::fclose(out);
  sigaction(SIGPIPE, &before, nullptr);
}

}  // namespace
}  // namespace output
