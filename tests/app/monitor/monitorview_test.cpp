// What the monitor shows, from the decoder's own records of literal traffic: each kind of record
// in the three forms, the table per unit and the summary, and the live view redrawn in place.
// The wall-clock time that leads each record is local time, so it is left out of the comparison.
#include "app/monitor/monitorview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/app/output/drawn.h"
#include "tests/platform/host/capture/asciiframe.h"

namespace monitor {
namespace {

using testing_frames::asciiFrame;

// Decoder times are in nanoseconds; this is one millisecond of them.
constexpr int64_t ms = 1'000'000;

// One record as the monitor would print it in each form, with the leading time already cut off.
struct Shown {
  std::string text, csv, json;
};

// Traffic fed to a decoder, a character a millisecond with `gapNs` before each frame; what each
// record it gave looks like in each form, without its time.
class Watched {
 public:
  // The decoder calls this from inside feed and finish, so records land in shown in the order it
  // gives them. The lambda holds this, so a Watched must stay where it was built: a copy's decoder
  // would still write into the first object.
  Decoder decoder{[this](const Record& r) {
    // One fixed wall time serves every record. The durations and response times in the output come
    // from the stamps given to feed, so they don't depend on it.
    const WallTime at{};
    shown.push_back({textRecord(r, at).substr(12), csvRecord(r, at), jsonRecord(r, at)});
    Shown& s = shown.back();
    // The time holds no comma, so the first comma ends it. That comma stays, which is why the
    // expected rows begin with one.
    s.csv = s.csv.substr(s.csv.find(','));
    s.json = s.json.substr(s.json.find(",\""));
  }};
  std::vector<Shown> shown;
  int64_t now = 0;

  // Stamps each character 1 ms after the one before, and the first one gapNs after the last
  // character of the previous call. With the default gap, now first moves on 4 ms and the loop
  // adds the fifth. A frame of n characters thus lasts n - 1 ms: 17 characters take 16 ms.
  void chars(std::string_view text, int64_t gapNs = 5 * ms) {
    now += gapNs - ms;
    for (const char c : text) decoder.feed(static_cast<uint8_t>(c), now += ms);
  }
};

// Six frames give seven records, since finish adds one for the request still open. The check
// digits can be worked by hand: 01+03+00+6B+00+02 is 71 in hex, and 100 - 71 gives the 8F that
// ends frame 1. The 1 ms gap in each record is the one between characters inside the frame, not
// the 5 or 7 ms before it.
TEST(MonitorView, each_kind_of_record_in_each_form) {
  Watched w;
  w.chars(asciiFrame("0103006B0002"));            // #1 request
  w.chars(asciiFrame("010304022B0064"), 7 * ms);  // #2 its reply, 7 ms after
  w.chars(asciiFrame("010300000001"));            // #3 request
  w.chars(asciiFrame("018302"));                  // #4 exception
  w.chars(asciiFrame("0203000A0001"));            // #5 request, not answered
  w.chars(":0103ZZ\r\n");                         // #6 fails its check; #5 waits on
  // Ends the input while request 5 is still waiting, which brings out its "no reply" record. That
  // record has no frame number of its own: the text shows #5, while the CSV leaves the frame
  // column empty and puts 5 under the request.
  w.decoder.finish(w.now + ms);
  const std::vector<Shown> expected = {
      {"  #1    request    unit 1   fn 3   006B0002  17 chars 16.000 ms gap 1.000 ms\n",
       ",1,frame,good,request,1,3,006B0002,:0103006B00028F<0D><0A>,17,16.000,1.000,,,,\n",
       ",\"frame\":1,\"kind\":\"frame\",\"check\":\"good\",\"role\":\"request\",\"unit\":1,"
       "\"function\":3,\"data\":\"006B0002\",\"chars\":17,\"duration_ms\":16.000,"
       "\"gap_ms\":1.000,\"raw\":\":0103006B00028F\\u000d\\u000a\"}\n"},
      {"  #2    reply      unit 1   fn 3   04022B0064  response 7.000 ms to #1  19 chars 18.000 "
       "ms gap 1.000 ms\n",
       ",2,frame,good,reply,1,3,04022B0064,:010304022B006467<0D><0A>,19,18.000,1.000,1,7.000,,\n",
       ",\"frame\":2,\"kind\":\"frame\",\"check\":\"good\",\"role\":\"reply\",\"unit\":1,"
       "\"function\":3,\"data\":\"04022B0064\",\"chars\":19,\"duration_ms\":18.000,"
       "\"gap_ms\":1.000,\"request\":1,\"response_ms\":7.000,"
       "\"raw\":\":010304022B006467\\u000d\\u000a\"}\n"},
      {"  #3    request    unit 1   fn 3   00000001  17 chars 16.000 ms gap 1.000 ms\n",
       ",3,frame,good,request,1,3,00000001,:010300000001FB<0D><0A>,17,16.000,1.000,,,,\n",
       ",\"frame\":3,\"kind\":\"frame\",\"check\":\"good\",\"role\":\"request\",\"unit\":1,"
       "\"function\":3,\"data\":\"00000001\",\"chars\":17,\"duration_ms\":16.000,"
       "\"gap_ms\":1.000,\"raw\":\":010300000001FB\\u000d\\u000a\"}\n"},
      {"  #4    exception  unit 1   fn 131 02  exception 2 ILLEGAL DATA ADDRESS  response 5.000 "
       "ms to #3  11 chars 10.000 ms gap 1.000 ms\n",
       ",4,frame,good,exception,1,131,02,:0183027A<0D><0A>,11,10.000,1.000,3,5.000,2,ILLEGAL DATA "
       "ADDRESS\n",
       ",\"frame\":4,\"kind\":\"frame\",\"check\":\"good\",\"role\":\"exception\",\"unit\":1,"
       "\"function\":131,\"data\":\"02\",\"chars\":11,\"duration_ms\":10.000,\"gap_ms\":1.000,"
       "\"request\":3,\"response_ms\":5.000,\"exception\":2,"
       "\"exception_text\":\"ILLEGAL DATA ADDRESS\",\"raw\":\":0183027A\\u000d\\u000a\"}\n"},
      {"  #5    request    unit 2   fn 3   000A0001  17 chars 16.000 ms gap 1.000 ms\n",
       ",5,frame,good,request,2,3,000A0001,:0203000A0001F0<0D><0A>,17,16.000,1.000,,,,\n",
       ",\"frame\":5,\"kind\":\"frame\",\"check\":\"good\",\"role\":\"request\",\"unit\":2,"
       "\"function\":3,\"data\":\"000A0001\",\"chars\":17,\"duration_ms\":16.000,"
       "\"gap_ms\":1.000,\"raw\":\":0203000A0001F0\\u000d\\u000a\"}\n"},
      {"  #6    not a hex digit \":0103ZZ<0D><0A>\"  9 chars 8.000 ms gap 1.000 ms\n",
       ",6,frame,not a hex digit,,,,,:0103ZZ<0D><0A>,9,8.000,1.000,,,,\n",
       ",\"frame\":6,\"kind\":\"frame\",\"check\":\"not a hex digit\",\"role\":null,\"unit\":null,"
       "\"function\":null,\"data\":null,\"chars\":9,\"duration_ms\":8.000,\"gap_ms\":1.000,"
       "\"raw\":\":0103ZZ\\u000d\\u000a\"}\n"},
      {"  #5    no reply   unit 2   fn 3   (end of input)\n",
       ",,no reply,,,2,3,,,,,,5,,,end of input\n",
       ",\"kind\":\"no reply\",\"request\":5,\"unit\":2,\"function\":3,"
       "\"cause\":\"end of input\"}\n"},
  };
  // Has to stop the test on a mismatch, because the loop indexes shown by the size of expected.
  ASSERT_EQ(w.shown.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(w.shown[i].text, expected[i].text);
    EXPECT_EQ(w.shown[i].csv, expected[i].csv);
    EXPECT_EQ(w.shown[i].json, expected[i].json);
  }
  // The header must have as many columns as a row. The row lost its time but kept the comma after
  // it, so the counts compare directly: 15 commas, 16 columns. Row 0 has no quoted comma to upset
  // the count.
  const std::string header = csvHeader();
  EXPECT_EQ(std::count(header.begin(), header.end(), ','),
            std::count(expected[0].csv.begin(), expected[0].csv.end(), ','));
}

TEST(MonitorView, bytes_from_the_line_are_escaped_in_every_form) {
  Watched w;
  // The length is given because the first byte is NUL, where a plain literal would end at once.
  w.chars(std::string("\x00\x7F\xFF\",x\n", 7));
  w.decoder.finish(w.now);
  ASSERT_EQ(w.shown.size(), 1u);
  EXPECT_EQ(w.shown[0].text,
            "  #1    noise      \"<00><7F><FF>\",x<0A>\"  7 chars 6.000 ms gap 1.000 ms\n");
  // In CSV the quote inside the field is doubled and the whole field quoted, since it also holds a
  // comma. The text form leaves that quote as it is, and JSON puts a backslash before it.
  EXPECT_NE(w.shown[0].csv.find(",\"<00><7F><FF>\"\",x<0A>\","), std::string::npos);
  EXPECT_NE(w.shown[0].json.find("\"raw\":\"\\u0000\\u007f\\u00ff\\\",x\\u000a\""),
            std::string::npos);
}

// Unit 1 answers after 4 and 8 ms, hence 4/6/8. Unit 17 (11 in hex) has two requests without a
// reply: the second request closes the first, and the end of input closes the second. Its broken
// frame ":1103" still counts as an error of unit 17, because the unit could be read, while the two
// noise bytes go to the "-" row.
TEST(MonitorView, table_and_summary_count_each_unit) {
  Watched w;
  w.chars(asciiFrame("0103006B0002"));
  w.chars(asciiFrame("010304022B0064"), 4 * ms);
  w.chars(asciiFrame("0103006B0002"));
  w.chars(asciiFrame("010304022B0064"), 8 * ms);
  w.chars(asciiFrame("1103006B0002"));
  w.chars(asciiFrame("1103006B0002"));  // the first to unit 17 goes unanswered
  w.chars(std::string("\xFF\xFE", 2));
  w.chars(":1103\r\n");
  w.decoder.finish(w.now);
  const std::string table =
      "UNIT  REQUESTS  REPLIES  EXCEPTIONS  NO REPLY  ERRORS  UNMATCHED  RESPONSE MIN/AVG/MAX ms\n"
      "   1         2        2           0         0       0          0  4.000/6.000/8.000\n"
      "  17         2        0           0         2       1          0  -\n"
      "   -         0        0           0         0       1          0  (noise, or no unit to "
      "read)\n";
  EXPECT_EQ(unitTable(w.decoder), table);
  // The span and the clock resolution are passed in nanoseconds and shown in other units:
  // 54'925'000 becomes 54.925 ms. The last four numbers are the line's parity, framing, overrun
  // and dropped counts, in that order.
  EXPECT_EQ(summary(w.decoder, 8, 2'500 * ms, 54'925'000, {1, 2, 3, 4}),
            "--- monitor statistics: 8 frames in 2.500 s (clock resolution 54.925 ms) ---\n" +
                table + "line: 1 parity, 2 framing, 3 overrun errors, 4 characters dropped\n");
}

using output::fixtures::Drawn;
using output::fixtures::linesOf;

TEST(MonitorView, live_view_is_redrawn_over_itself_and_fits_the_terminal) {
  Watched w;
  w.chars(asciiFrame("0103006B0002"));
  LiveView view(8, 40);
  // More frames than fit, each wider than the terminal, so both the choice of the newest and the
  // cut to width show in the result.
  for (int i = 1; i <= 30; ++i) view.add("frame " + std::to_string(i) + std::string(50, '.'));
  const Drawn first = linesOf(view.draw("title", w.decoder));
  EXPECT_EQ(first.up, "");
  // Seven rows: title, table header, unit 1, a blank, the last three frames cut to 39 columns.
  ASSERT_EQ(first.lines.size(), 7u);
  EXPECT_EQ(first.lines[0], "title");
  EXPECT_EQ(first.lines[1],
            std::string("UNIT  REQUESTS  REPLIES  EXCEPTIONS  NO REPLY  ERRORS  ").substr(0, 39));
  EXPECT_EQ(first.lines[3], "");
  EXPECT_EQ(first.lines[6], ("frame 30" + std::string(50, '.')).substr(0, 39));
  for (const std::string& line : first.lines) EXPECT_LE(line.size(), 39u);

  w.chars(asciiFrame("0203006B0002"));
  const Drawn second = linesOf(view.draw("title", w.decoder));
  EXPECT_EQ(second.up, "\r\x1b[7A");
  ASSERT_EQ(second.lines.size(), 7u);  // a unit more, a frame less
  EXPECT_EQ(second.lines[4], "");
  EXPECT_EQ(linesOf(view.draw("title", w.decoder)).up, "\r\x1b[7A");
}

TEST(MonitorView, a_terminal_too_small_for_the_table_gets_what_fits) {
  Watched w;
  // Twenty units want twenty table rows, but six terminal rows leave five lines: the title, the
  // header and units 1 to 3. The added frame gets no room at all.
  for (int unit = 1; unit <= 20; ++unit) {
    // Two digits of unit and ten fixed ones make 12 characters and a NUL, well within the 16.
    char hex[16];
    std::snprintf(hex, sizeof hex, "%02X03006B0002", unit);
    w.chars(asciiFrame(hex));
  }
  LiveView view(6, 0);  // width unknown: 79 columns
  view.add("a frame");
  const Drawn drawn = linesOf(view.draw("title", w.decoder));
  ASSERT_EQ(drawn.lines.size(), 5u);
  EXPECT_EQ(drawn.lines[4].substr(0, 4), "   3");
  EXPECT_EQ(drawn.lines[1].size(), 79u);
}

}  // namespace
}  // namespace monitor
