#include "app/command/session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <sstream>

#include "app/command/stats.h"
#include "tests/app/command/commandtest.h"

namespace command {
namespace {

// A slave in memory: register a holds a + 1000, point a is a % 2; each request takes the next
// scripted outcome (answered when the script has run out) and is recorded.
class ScriptedSlave final : public Transport {
 public:
  std::deque<Result> script;
  int32_t pauseOfItsOwn = 0;
  std::vector<Exchange> seen;
  std::vector<std::vector<uint16_t>> written;

  int32_t pauseAfterMs() const override { return pauseOfItsOwn; }
  Result exchange(const Exchange& r) override {
    seen.push_back(r);
    if (r.values != nullptr) written.emplace_back(r.values, r.values + r.count);
    Result result;
    if (!script.empty()) {
      result = script.front();
      script.pop_front();
    }
    if (result.outcome == Outcome::answered && r.results != nullptr) {
      const bool bits = r.function <= 2;
      for (int i = 0; i < r.count; ++i)
        r.results[i] = static_cast<uint16_t>(bits ? (r.address + i) % 2 : r.address + i + 1000);
    }
    return result;
  }
};

// Stops after `stopAfterWaits` waits of the interval; records every wait.
class CountingPacer final : public Pacer {
 public:
  int stopAfterWaits = -1;
  std::vector<int32_t> waits;
  bool stopAsked() override {
    return stopAfterWaits >= 0 && static_cast<int>(waits.size()) >= stopAfterWaits;
  }
  void wait(int32_t ms) override { waits.push_back(ms); }
};

Result outcome(Outcome o, int code = 0, const char* reason = "") {
  Result r;
  r.outcome = o;
  r.code = code;
  r.reason = reason;
  return r;
}

using fixtures::contents;
using fixtures::invocationOf;
using fixtures::Outputs;

Outputs runOn(const std::string& line, ScriptedSlave& slave, CountingPacer& pacer,
              bool terminal = false, int rows = 0, int columns = 0) {
  Streams streams;
  streams.out = std::tmpfile();
  streams.err = std::tmpfile();
  streams.terminal = terminal;
  streams.terminalRows = rows;
  streams.terminalColumns = columns;
  Outputs r;
  r.status = std::visit(
      [&](const auto& options) {
        if constexpr (requires { run(options, slave, pacer, streams); })
          return run(options, slave, pacer, streams);
        else
          return -1;  // scan and detect: scan_test.cpp
      },
      invocationOf(line));
  r.out = contents(streams.out);
  r.err = contents(streams.err);
  return r;
}

TEST(Session, a_large_read_is_split_at_the_protocols_limit_or_the_one_given) {
  struct Case {
    const char* line;
    std::vector<std::pair<uint16_t, uint16_t>> requests;  // wire address, count
    uint8_t function;
  };
  const Case cases[] = {
      {"read hr 1 300", {{0, 125}, {125, 125}, {250, 50}}, 3},
      {"read ir 11 10 --max-per-request 4", {{10, 4}, {14, 4}, {18, 2}}, 4},
      {"read co 1 2001", {{0, 2000}, {2000, 1}}, 1},
      {"read di 65535 -0 1", {{65535, 1}}, 2},
      {"read hr 1 63 --type float32", {{0, 125}, {125, 1}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ScriptedSlave slave;
    CountingPacer pacer;
    EXPECT_EQ(runOn(c.line, slave, pacer).status, exitOk);
    ASSERT_EQ(slave.seen.size(), c.requests.size());
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      EXPECT_EQ(slave.seen[i].function, c.function);
      EXPECT_EQ(slave.seen[i].address, c.requests[i].first);
      EXPECT_EQ(slave.seen[i].count, c.requests[i].second);
    }
    // The delay between requests, none before the first.
    EXPECT_EQ(pacer.waits, std::vector<int32_t>(c.requests.size() - 1, 2));
  }
}

TEST(Session, values_split_over_two_requests_are_joined_again) {
  ScriptedSlave slave;
  CountingPacer pacer;
  // Registers 125 and 126 (wire 124, 125) hold 1124 and 1125: 1124 * 65536 + 1125.
  const Outputs r = runOn("read hr 1 63 --type uint32 --max-per-request 125", slave, pacer);
  EXPECT_NE(r.out.find("125  73663589\n"), std::string::npos) << r.out;
}

TEST(Session, each_outcome_has_its_exit_status_and_message) {
  struct Case {
    Result result;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {outcome(Outcome::answered), exitOk, ""},
      {outcome(Outcome::timedOut), exitTimedOut, "time-out (no reply within 1000 ms)"},
      {outcome(Outcome::exception, 2, "ILLEGAL DATA ADDRESS"), exitException,
       "exception 2 (ILLEGAL DATA ADDRESS)"},
      {outcome(Outcome::invalidReply, 0, "BAD LRC"), exitInvalidReply, "invalid reply (BAD LRC)"},
  };
  for (const char* line : {"read hr 5 2", "write hr 5 1 2", "poll hr 5 2 -c 1"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(line) + " " + c.message);
      ScriptedSlave slave;
      CountingPacer pacer;
      slave.script.push_back(c.result);
      const Outputs r = runOn(line, slave, pacer);
      EXPECT_EQ(r.status, c.status);
      if (*c.message != '\0') {
        EXPECT_NE(r.err.find(std::string("holding-registers 5-6 of unit 1: ") + c.message),
                  std::string::npos)
            << r.err;
      }
    }
  }
}

TEST(Session, reads_are_retried_after_a_time_out_or_an_invalid_reply_but_not_an_exception) {
  ScriptedSlave slave;
  CountingPacer pacer;
  slave.script = {outcome(Outcome::timedOut), outcome(Outcome::invalidReply, 0, "BAD LRC")};
  EXPECT_EQ(runOn("read hr 1 --retries 2", slave, pacer).status, exitOk);
  EXPECT_EQ(slave.seen.size(), 3u);

  ScriptedSlave refusing;
  refusing.script = {outcome(Outcome::exception, 2, "ILLEGAL DATA ADDRESS")};
  EXPECT_EQ(runOn("read hr 1 --retries 2", refusing, pacer).status, exitException);
  EXPECT_EQ(refusing.seen.size(), 1u);

  ScriptedSlave silent;
  silent.script.assign(5, outcome(Outcome::timedOut));
  EXPECT_EQ(runOn("read hr 1 --retries 1", silent, pacer).status, exitTimedOut);
  EXPECT_EQ(silent.seen.size(), 2u);
}

TEST(Session, writes_pick_their_function_and_send_the_values_once) {
  struct Case {
    const char* line;
    uint8_t function;
    std::vector<uint16_t> values;
  };
  const Case cases[] = {
      {"write hr 1 1234", 6, {1234}},
      {"write hr 1 1234 --multiple", 16, {1234}},
      {"write hr 1 1 2", 16, {1, 2}},
      {"write hr 1 1.5 --type float32 --order CDAB", 16, {0x0000, 0x3FC0}},
      {"write hr 1 ABC --type string", 16, {0x4142, 0x4300}},
      {"write co 1 1", 5, {1}},
      {"write co 1 1 --multiple", 15, {1}},
      {"write co 1 1 0 1", 15, {1, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ScriptedSlave slave;
    CountingPacer pacer;
    slave.script.push_back(outcome(Outcome::timedOut));
    EXPECT_EQ(runOn(c.line, slave, pacer).status, exitTimedOut);
    ASSERT_EQ(slave.seen.size(), 1u) << "a write is never sent twice";
    EXPECT_EQ(slave.seen[0].function, c.function);
    EXPECT_EQ(slave.written[0], c.values);
  }
}

TEST(Session, the_delay_counts_the_transactions_own_pause_and_a_request_too_long_ends_a_poll) {
  ScriptedSlave slave;
  CountingPacer pacer;
  slave.pauseOfItsOwn = 2;
  EXPECT_EQ(runOn("read hr 1 300 --delay 5", slave, pacer).status, exitOk);
  EXPECT_EQ(pacer.waits, std::vector<int32_t>({3, 3}));

  ScriptedSlave small;
  small.script.assign(3, outcome(Outcome::tooLong));
  const Outputs r = runOn("poll hr 1 -c 3 -i 0", small, pacer);
  EXPECT_EQ(r.status, exitBadCommandLine);
  EXPECT_EQ(small.seen.size(), 1u);
}

TEST(Session, a_broadcast_write_waits_for_no_reply) {
  ScriptedSlave slave;
  CountingPacer pacer;
  slave.script.push_back(outcome(Outcome::timedOut));
  const Outputs r = runOn("write hr 1 7 -u 0", slave, pacer);
  EXPECT_EQ(r.status, exitOk);
  EXPECT_EQ(slave.seen[0].unit, 0);
}

TEST(Session, a_poll_runs_its_count_at_its_interval_and_ends_with_a_summary) {
  ScriptedSlave slave;
  CountingPacer pacer;
  slave.script = {outcome(Outcome::answered), outcome(Outcome::timedOut),
                  outcome(Outcome::invalidReply, 0, "BAD LRC"),
                  outcome(Outcome::exception, 4, "SLAVE DEVICE FAILURE")};
  const Outputs r = runOn("poll hr 1 2 -c 5 -i 250", slave, pacer);
  EXPECT_EQ(slave.seen.size(), 5u);
  EXPECT_EQ(pacer.waits, std::vector<int32_t>(4, 250)) << "the interval stands for the delay";
  EXPECT_EQ(r.status, exitException) << "the last failure's, though the last poll was answered";
  EXPECT_NE(r.err.find("poll statistics"), std::string::npos);
  EXPECT_NE(r.err.find("5 requests, 2 good, 1 time-outs, 1 invalid (BAD LRC 1), exception 4 "
                       "\u00d71, 60.0% failed"),
            std::string::npos)
      << r.err;
  // One row a poll; the values that were not read are shown as '-'.
  std::istringstream rows(r.out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(rows, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].ends_with("  1000  1001")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("  -  -")) << lines[1];
}

TEST(Session, a_poll_ends_on_a_stop_and_its_status_is_that_of_the_last_failure) {
  ScriptedSlave slave;
  CountingPacer pacer;
  pacer.stopAfterWaits = 1;  // the stop comes during the first interval
  slave.script = {outcome(Outcome::timedOut)};
  const Outputs r = runOn("poll hr 1 -i 100", slave, pacer);
  EXPECT_EQ(slave.seen.size(), 1u);
  EXPECT_EQ(r.status, exitTimedOut);
}

TEST(Session, a_poll_on_a_terminal_redraws_one_table_in_place) {
  ScriptedSlave slave;
  CountingPacer pacer;
  slave.script = {outcome(Outcome::answered), outcome(Outcome::timedOut)};
  const Outputs r = runOn("poll hr 1 2 -c 3 -i 0", slave, pacer, true);
  // Header, two rows and the status line each time; from the second on, back up four lines.
  std::size_t ups = 0;
  for (std::size_t at = 0; (at = r.out.find("\r\x1b[4A", at)) != std::string::npos; ++at) ++ups;
  EXPECT_EQ(ups, 2u);
  const std::string last = r.out.substr(r.out.rfind("\x1b[4A"));
  EXPECT_NE(last.find("3 requests  2 good  1 time-outs"), std::string::npos) << last;
  EXPECT_NE(last.find("1000"), std::string::npos) << "a good value stays on show";
}

TEST(Session, a_table_higher_than_the_terminal_is_shown_in_rows) {
  ScriptedSlave slave;
  CountingPacer pacer;
  const Outputs tall = runOn("poll hr 1 22 -c 2 -i 0", slave, pacer, true, 24);
  EXPECT_EQ(tall.out.find("\x1b["), std::string::npos);
  const Outputs fits = runOn("poll hr 1 21 -c 2 -i 0", slave, pacer, true, 24);
  EXPECT_NE(fits.out.find("\r\x1b[23A"), std::string::npos);
}

// Units 1, 5 and 10 with 5 silent: every unit has its rows, and the status is the worst.
TEST(Session, several_units_each_have_their_rows_and_the_worst_status) {
  struct Case {
    const char* form;
    const char* out;
  };
  const Case cases[] = {
      {"text",
       "unit 1  1  1000\nunit 1  2  1001\nunit 5  1  -\nunit 5  2  -\n"
       "unit 10  1  -\nunit 10  2  -\n"},
      {"csv", "time,unit,1,2,error\n"},
      {"json", "\"unit\":10,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    ScriptedSlave slave;
    CountingPacer pacer;
    slave.script = {outcome(Outcome::answered), outcome(Outcome::timedOut),
                    outcome(Outcome::exception, 2)};
    const Outputs r = runOn(std::string("read hr 1 2 -u 1,5,10 -o ") + c.form, slave, pacer);
    EXPECT_EQ(r.status, exitException) << "an exception (5) is worse than a time-out (4)";
    ASSERT_EQ(slave.seen.size(), 3u);
    EXPECT_EQ(slave.seen[1].unit, 5);
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("of unit 5: time-out"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("of unit 10: exception 2"), std::string::npos) << r.err;
  }
  ScriptedSlave slave;
  CountingPacer pacer;
  slave.script = {outcome(Outcome::answered), outcome(Outcome::timedOut)};
  const Outputs csv = runOn("read hr 1 -u 1,5 -o csv", slave, pacer);
  EXPECT_EQ(csv.status, exitTimedOut);
  EXPECT_NE(csv.out.find(",1,1000,\n"), std::string::npos) << csv.out;
  EXPECT_NE(csv.out.find(",5,,holding-registers 1 of unit 5: time-out"), std::string::npos)
      << csv.out;
}

TEST(Session, a_poll_of_several_units_groups_its_table_by_unit_with_statistics_for_each) {
  ScriptedSlave slave;
  CountingPacer pacer;
  slave.script = {outcome(Outcome::answered), outcome(Outcome::timedOut)};
  const Outputs r = runOn("poll hr 1 2 -u 3,4 -c 2 -i 0", slave, pacer, true);
  // Header, two rows for each unit, a status line for each and one for all.
  const std::string last = r.out.substr(r.out.rfind("\x1b[8A"));
  EXPECT_NE(last.find("UNIT  ADDRESS"), std::string::npos) << last;
  EXPECT_LT(last.find("   3        1  1000"), last.find("   4        1  1000")) << last;
  EXPECT_NE(last.find("unit 3: 2 requests  2 good  0 time-outs"), std::string::npos) << last;
  EXPECT_NE(last.find("unit 4: 2 requests  1 good  1 time-outs"), std::string::npos) << last;
  EXPECT_NE(last.find("all: 4 requests  3 good  1 time-outs"), std::string::npos) << last;
  EXPECT_EQ(r.status, exitTimedOut);
  EXPECT_NE(r.err.find("--- holding-registers 1-2 of unit 4 poll statistics ---\n2 requests, "
                       "1 good, 1 time-outs"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("--- holding-registers 1-2 of 2 units poll statistics ---\n4 requests"),
            std::string::npos)
      << r.err;
  const Outputs rows = runOn("poll hr 1 -u 3,4 -c 1 -i 0", slave, pacer);
  EXPECT_NE(rows.out.find("  unit 3  1000\n"), std::string::npos) << rows.out;
  EXPECT_NE(rows.out.find("  unit 4  1000\n"), std::string::npos) << rows.out;
}

TEST(Session, a_read_that_fails_part_way_shows_what_it_got_in_every_form) {
  struct Case {
    const char* form;
    std::string out;
  };
  const std::string error = "holding-registers 3-4 of unit 1: exception 2 (ILLEGAL DATA ADDRESS)";
  const Case cases[] = {
      {"text", "1  1000\n2  1001\n3  -\n4  -\n"},
      {"csv", ",1000,1001,,," + error + "\n"},
      {"json", "\"values\":[1000,1001,null,null],\"error\":\"" + error + "\",\"status\":5}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    ScriptedSlave slave;
    CountingPacer pacer;
    slave.script = {outcome(Outcome::answered),
                    outcome(Outcome::exception, 2, "ILLEGAL DATA ADDRESS")};
    const Outputs r =
        runOn(std::string("read hr 1 4 --max-per-request 2 -o ") + c.form, slave, pacer);
    EXPECT_EQ(r.status, exitException);
    EXPECT_TRUE(r.out.ends_with(c.out)) << r.out;
    EXPECT_NE(r.err.find(error), std::string::npos) << r.err;
  }
}

TEST(Session, a_retry_and_a_time_out_say_enough_to_act_on) {
  ScriptedSlave slave;
  CountingPacer pacer;
  slave.script = {outcome(Outcome::invalidReply, 0, "BAD LRC"), outcome(Outcome::timedOut)};
  const Outputs r = runOn("read hr 1 -b 19200 --format 8N1 --retries 1", slave, pacer);
  EXPECT_EQ(r.status, exitTimedOut);
  EXPECT_NE(r.err.find("holding-registers 1 of unit 1: invalid reply (BAD LRC); sent again (1 of "
                       "1)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("time-out (no reply within 1000 ms) from unit 1 at 19200 8N1; 'vorten "
                       "detect' finds"),
            std::string::npos)
      << r.err;
}

TEST(Session, the_last_error_stays_on_show_after_a_good_answer) {
  ScriptedSlave slave;
  CountingPacer pacer;
  slave.script = {outcome(Outcome::exception, 6, "SLAVE DEVICE BUSY"), outcome(Outcome::answered)};
  const Outputs r = runOn("poll hr 1 -c 2 -i 0", slave, pacer, true, 24, 200);
  const std::string last = r.out.substr(r.out.rfind("\x1b[3A"));
  EXPECT_NE(last.find("1000"), std::string::npos) << last;
  EXPECT_NE(last.find(" holding-registers 1 of unit 1: exception 6 (SLAVE DEVICE BUSY)"),
            std::string::npos)
      << last;
  EXPECT_NE(last.find("2 requests  1 good  0 time-outs  0 invalid  exception 6 \u00d71  response"),
            std::string::npos)
      << last;
}

TEST(Session, an_interrupted_read_stops_before_its_next_request) {
  ScriptedSlave slave;
  CountingPacer pacer;
  pacer.stopAfterWaits = 1;
  const Outputs r = runOn("read hr 1 300", slave, pacer);
  EXPECT_EQ(r.status, exitInterrupted);
  EXPECT_EQ(slave.seen.size(), 2u);
}

TEST(Statistics, counts_and_response_times) {
  Statistics stats;
  for (int ms = 1; ms <= 100; ++ms) {
    Result r;
    r.responseUs = ms * 1000;
    stats.record(r);
  }
  stats.record(outcome(Outcome::timedOut));
  EXPECT_EQ(stats.requests(), 101);
  EXPECT_EQ(stats.good(), 100);
  EXPECT_EQ(stats.minUs(), 1000);
  EXPECT_EQ(stats.maxUs(), 100000);
  EXPECT_EQ(stats.averageUs(), 50500);
  EXPECT_NEAR(static_cast<double>(stats.percentileUs(95)), 95000.0, 950.0);
  EXPECT_EQ(stats.percentileUs(100), 100000);
  EXPECT_NE(stats.summary().find("1.000/50.500/100.000/"), std::string::npos) << stats.summary();
}

TEST(Statistics, without_a_good_answer_the_times_are_not_shown) {
  Statistics stats;
  stats.record(outcome(Outcome::timedOut));
  EXPECT_EQ(stats.percentileUs(95), 0);
  EXPECT_NE(stats.summary().find("100.0% failed"), std::string::npos);
  EXPECT_NE(stats.summary().find("response min/avg/max/p95 = -/-/-/- ms"), std::string::npos)
      << stats.summary();
  EXPECT_NE(stats.statusLine().find("0 exceptions  response min/avg/max/p95 = -/-/-/- ms"),
            std::string::npos)
      << stats.statusLine();
}

TEST(Statistics, each_exception_code_is_counted_apart) {
  Statistics stats;
  for (const int code : {2, 4, 2, 2}) stats.record(outcome(Outcome::exception, code, ""));
  EXPECT_NE(stats.summary().find("exception 2 \u00d73, exception 4 \u00d71"), std::string::npos)
      << stats.summary();
}

}  // namespace
}  // namespace command
