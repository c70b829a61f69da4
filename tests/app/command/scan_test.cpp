#include "app/command/scan.h"

#include <gtest/gtest.h>

#include "tests/app/command/commandtest.h"

#include <cstdio>
#include <map>
#include <set>

namespace command {
namespace {

using fixtures::contents;
using fixtures::invocationOf;
using fixtures::optionsOf;
using fixtures::Outputs;
using fixtures::wordsOf;

std::vector<int> unitsOf(const ScanOptions& inv) {
  std::vector<int> units;
  for (std::size_t u = 0; u < inv.units.size(); ++u)
    if (inv.units.test(u)) units.push_back(static_cast<int>(u));
  return units;
}

TEST(ScanCommandLine, takes_unit_lists_ranges_and_the_probe) {
  const auto all = optionsOf<ScanOptions>("scan");
  EXPECT_EQ(unitsOf(all).size(), 247u);
  EXPECT_EQ(unitsOf(all).front(), 1);
  EXPECT_EQ(unitsOf(all).back(), 247);
  EXPECT_FALSE(all.timeoutGiven);
  EXPECT_EQ(all.table, Table::holdingRegisters);
  EXPECT_EQ(all.address, 0);

  EXPECT_EQ(unitsOf(optionsOf<ScanOptions>("scan 10-12,1,5 5")),
            (std::vector<int>{1, 5, 10, 11, 12}));
  EXPECT_EQ(unitsOf(optionsOf<ScanOptions>("scan 247")), (std::vector<int>{247}));
  const auto probed = optionsOf<ScanOptions>("scan 1-3 --probe co:17 -t 20 -b 19200 --format 7E1");
  EXPECT_EQ(probed.table, Table::coils);
  EXPECT_EQ(probed.address, 16);
  EXPECT_TRUE(probed.timeoutGiven);
  EXPECT_EQ(probed.timeoutMs, 20);
  EXPECT_EQ(probed.line.baud, 19200);
  EXPECT_EQ(optionsOf<ScanOptions>("scan --probe ir:0 -0").address, 0);

  const auto detect = optionsOf<DetectOptions>("detect --quick --all --probe hr:100");
  EXPECT_TRUE(detect.quick);
  EXPECT_TRUE(detect.all);
  EXPECT_FALSE(detect.unitGiven);
  EXPECT_EQ(detect.address, 99);
  const auto one = optionsOf<DetectOptions>("detect -u 17");
  EXPECT_TRUE(one.unitGiven);
  EXPECT_EQ(one.unit, 17);
}

TEST(ScanCommandLine, refuses_with_a_message_that_names_the_fault) {
  const std::pair<const char*, const char*> cases[] = {
      {"scan 0", "bad unit list '0'"},
      {"scan 248", "bad unit list '248'"},
      {"scan 5-3", "bad unit list '5-3'"},
      {"scan 1,,2", "bad unit list '1,,2'"},
      {"scan 1,", "bad unit list '1,'"},
      {"scan x", "bad unit list 'x'"},
      {"scan --probe hr", "bad value 'hr' for '--probe'"},
      {"scan --probe xx:1", "bad value 'xx:1' for '--probe'"},
      {"scan --probe hr:0", "bad address '0'"},
      {"scan -u 3", "unknown option '-u' for scan"},
      {"scan --quick", "unknown option '--quick' for scan"},
      {"scan --type int16", "unknown option '--type' for scan"},
      {"detect -b 9600", "unknown option '-b' for detect"},
      {"detect --format 7E1", "unknown option '--format' for detect"},
      {"detect 17", "unexpected argument '17'"},
      {"detect -u 0", "unit 0 (broadcast)"},
      {"detect -u 3 --quick", "'--quick' is for a detect without '--unit'"},
  };
  for (const auto& [line, message] : cases) {
    const Parsed p = parseInvocation(wordsOf(line));
    EXPECT_NE(p.error.find(message), std::string::npos) << line << ": " << p.error;
  }
}

TEST(ProbeTimeout, is_the_turnaround_and_the_exchange_on_the_line) {
  struct Case {
    int32_t baud;
    LineFormat format;
    Table table;
    int32_t ms;
  };
  // 17 request and 15 (registers) or 13 (bits) reply characters of 10 or 11 bits, rounded up.
  const Case cases[] = {
      {9600, LineFormat::f7n2, Table::holdingRegisters, 84},
      {19200, LineFormat::f7e1, Table::holdingRegisters, 67},
      {1200, LineFormat::f8e1, Table::inputRegisters, 344},
      {115200, LineFormat::f8n1, Table::coils, 53},
      {38400, LineFormat::f8n2, Table::discreteInputs, 59},
  };
  for (const Case& c : cases) EXPECT_EQ(probeTimeoutMs(c.baud, c.format, c.table), c.ms) << c.baud;
}

TEST(DetectOrder, has_every_setting_once_the_most_common_first) {
  const std::span<const LineSetting> order = detectOrder();
  ASSERT_EQ(order.size(), std::size(lineSpeeds) * 7);
  std::set<std::pair<int32_t, LineFormat>> seen;
  for (const LineSetting& s : order) {
    EXPECT_NE(std::find(std::begin(lineSpeeds), std::end(lineSpeeds), s.baud),
              std::end(lineSpeeds));
    seen.insert({s.baud, s.format});
  }
  EXPECT_EQ(seen.size(), order.size());
  const std::pair<int32_t, LineFormat> first[] = {{9600, LineFormat::f7e1},
                                                  {9600, LineFormat::f8n1},
                                                  {19200, LineFormat::f7e1},
                                                  {19200, LineFormat::f8n1}};
  for (std::size_t i = 0; i < std::size(first); ++i) {
    EXPECT_EQ(order[i].baud, first[i].first);
    EXPECT_EQ(order[i].format, first[i].second);
  }
}

// A line in memory: the device is at one setting and answers its units there; a reply at the
// same speed in a 7-bit format it hears with parity errors (an 8N1 reply to a 7E1 port); units
// in `exceptions` answer with exception 2, those in `garbled` with a bad LRC.
class FakeLine final : public Transport, public Port {
 public:
  LineSetting device{9600, LineFormat::f7n2};
  std::set<uint8_t> units{1};
  std::set<uint8_t> exceptions;
  std::set<uint8_t> garbled;
  LineSetting port{9600, LineFormat::f7n2};
  std::vector<LineSetting> setups;
  std::vector<Exchange> seen;
  LineErrorCounts errors;
  std::string last;

  void setup(int32_t baud, LineFormat format) override {
    port = {baud, format};
    setups.push_back(port);
    errors = {};
  }
  LineErrorCounts lineErrors() const override { return errors; }
  std::string received() const override { return last; }

  Result exchange(const Exchange& r) override {
    seen.push_back(r);
    last.clear();
    Result result;
    result.outcome = Outcome::timedOut;
    const bool sameSpeed = port.baud == device.baud;
    const bool parityMismatch =
        sameSpeed && port.format == LineFormat::f7e1 && device.format == LineFormat::f8n1;
    if (!units.contains(r.unit) || !sameSpeed || (port.format != device.format && !parityMismatch))
      return result;
    last = ":01030204D224\r\n";
    if (parityMismatch) errors.parity += 7;
    result.outcome = Outcome::answered;
    result.responseUs = 4200;
    if (exceptions.contains(r.unit)) {
      result.outcome = Outcome::exception;
      result.code = 2;
      result.reason = "ILLEGAL DATA ADDRESS";
    } else if (garbled.contains(r.unit)) {
      result.outcome = Outcome::invalidReply;
      result.reason = "BAD LRC";
    }
    return result;
  }
};

// Stops once `stopAfter` questions have been asked; records every wait.
class CountingPacer final : public Pacer {
 public:
  int stopAfter = -1;
  int asked = 0;
  std::vector<int32_t> waits;
  bool stopAsked() override { return stopAfter >= 0 && ++asked > stopAfter; }
  void wait(int32_t ms) override { waits.push_back(ms); }
};

Outputs runOn(const std::string& line, FakeLine& fake, CountingPacer& pacer) {
  Streams streams;
  streams.out = std::tmpfile();
  streams.err = std::tmpfile();
  const Invocation inv = invocationOf(line);
  Outputs r;
  r.status = std::holds_alternative<DetectOptions>(inv)
                 ? runDetect(std::get<DetectOptions>(inv), fake, fake, pacer, streams)
                 : runScan(std::get<ScanOptions>(inv), fake, pacer, streams);
  r.out = contents(streams.out);
  r.err = contents(streams.err);
  return r;
}

TEST(Scan, lists_replies_and_exceptions_and_waits_only_after_an_answer) {
  FakeLine fake;
  fake.units = {1, 5, 7, 9};
  fake.exceptions = {7};
  fake.garbled = {9};
  CountingPacer pacer;
  const Outputs r = runOn("scan 1-10 --probe ir:3", fake, pacer);
  EXPECT_EQ(r.status, exitOk);
  EXPECT_EQ(r.out,
            "  1       4.2 ms  reply\n"
            "  5       4.2 ms  reply\n"
            "  7       4.2 ms  exception 2 (ILLEGAL DATA ADDRESS)\n");
  EXPECT_NE(r.err.find("3 of 10 units answered at 9600 7N2 (time-out 84 ms"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("1 invalid reply (BAD LRC)"), std::string::npos) << r.err;
  ASSERT_EQ(fake.seen.size(), 10u);
  for (const Exchange& e : fake.seen) {
    EXPECT_EQ(e.function, 4);
    EXPECT_EQ(e.address, 2);
    EXPECT_EQ(e.count, 1);
    EXPECT_EQ(e.timeoutMs, 84);
  }
  // After units 1, 5, 7 and 9, which answered; none after a time-out.
  EXPECT_EQ(pacer.waits, (std::vector<int32_t>{2, 2, 2, 2}));
}

TEST(Scan, csv_and_json_rows_carry_the_unit_the_answer_and_the_time) {
  FakeLine fake;
  fake.units = {3, 4};
  fake.exceptions = {4};
  CountingPacer pacer;
  const Outputs csv = runOn("scan 3,4 -o csv -t 500", fake, pacer);
  EXPECT_EQ(fake.seen.back().timeoutMs, 500);
  EXPECT_EQ(csv.out.substr(0, csv.out.find('\n')), "time,unit,answer,exception,response_ms");
  EXPECT_NE(csv.out.find(",3,reply,,4.2\n"), std::string::npos) << csv.out;
  EXPECT_NE(csv.out.find(",4,exception,2,4.2\n"), std::string::npos) << csv.out;
  const Outputs json = runOn("scan 4 -o json", fake, pacer);
  EXPECT_NE(json.out.find("\"unit\":4,\"answer\":\"exception\",\"exception\":2,\"reason\":"
                          "\"ILLEGAL DATA ADDRESS\",\"response_ms\":4.2}"),
            std::string::npos)
      << json.out;
}

TEST(Scan, none_answering_is_a_time_out_and_a_break_ends_with_what_was_found) {
  FakeLine fake;
  fake.units = {};
  CountingPacer pacer;
  const Outputs silent = runOn("scan 1-4", fake, pacer);
  EXPECT_EQ(silent.status, exitTimedOut);
  EXPECT_EQ(silent.out, "");
  EXPECT_NE(silent.err.find("0 of 4 units answered"), std::string::npos);

  FakeLine one;
  one.units = {2};
  CountingPacer stopping;
  stopping.stopAfter = 3;
  const Outputs broken = runOn("scan", one, stopping);
  EXPECT_EQ(broken.status, exitInterrupted);
  EXPECT_EQ(broken.out, "  2       4.2 ms  reply\n");
  EXPECT_EQ(one.seen.size(), 3u);
  EXPECT_NE(broken.err.find("interrupted after 3 of 247 units: 1 answered"), std::string::npos)
      << broken.err;
}

TEST(Detect, tries_the_settings_in_order_and_takes_no_reply_heard_with_errors) {
  FakeLine fake;
  fake.device = {19200, LineFormat::f8n1};
  fake.units = {17};
  CountingPacer pacer;
  const Outputs r = runOn("detect -u 17", fake, pacer);
  EXPECT_EQ(r.status, exitOk);
  EXPECT_EQ(r.out, "--baud 19200 --format 8N1 --unit 17\n");
  ASSERT_EQ(fake.setups.size(), 4u);  // 9600 7E1, 9600 8N1, 19200 7E1, then the hit
  EXPECT_NE(r.err.find("  9600 7E1  silence\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" 19200 7E1  unit 17: reply, 4.2 ms, but 15 characters: 7 with parity "
                       "errors\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" 19200 8N1  unit 17: reply, 4.2 ms\n"), std::string::npos) << r.err;
  for (std::size_t i = 0; i < fake.seen.size(); ++i) {
    EXPECT_EQ(fake.seen[i].unit, 17);
    EXPECT_EQ(fake.seen[i].timeoutMs,
              probeTimeoutMs(fake.setups[i].baud, fake.setups[i].format, Table::holdingRegisters));
  }
}

TEST(Detect, scans_the_units_at_each_setting_quick_or_all_and_goes_on_with_all) {
  FakeLine fake;
  fake.device = {2400, LineFormat::f8e1};
  fake.units = {247};
  fake.exceptions = {247};
  CountingPacer pacer;
  const Outputs quick = runOn("detect --quick --all -o json", fake, pacer);
  EXPECT_EQ(quick.status, exitOk);
  EXPECT_EQ(fake.setups.size(), detectOrder().size());
  for (std::size_t i = 0; i < fake.seen.size(); ++i)
    EXPECT_EQ(fake.seen[i].unit, i % 2 == 0 ? 1 : 247);
  EXPECT_NE(quick.out.find("\"answer\":\"exception\",\"response_ms\":4.2,\"options\":\"--baud "
                           "2400 --format 8E1 --unit 247\""),
            std::string::npos)
      << quick.out;

  FakeLine scanned;
  scanned.device = {9600, LineFormat::f8n1};
  scanned.units = {3};
  CountingPacer again;
  const Outputs r = runOn("detect", scanned, again);
  EXPECT_EQ(r.out, "--baud 9600 --format 8N1 --unit 3\n");
  // 1 to 3 at 9600 7E1 (unit 3 heard with parity errors), then 1 to 3 at 9600 8N1.
  EXPECT_EQ(scanned.seen.size(), 6u);
}

TEST(Detect, no_answer_anywhere_is_a_time_out_and_a_break_stops_it) {
  FakeLine fake;
  fake.units = {};
  CountingPacer pacer;
  const Outputs none = runOn("detect -u 1 -t 5 -o csv", fake, pacer);
  EXPECT_EQ(none.status, exitTimedOut);
  EXPECT_EQ(fake.setups.size(), detectOrder().size());
  EXPECT_NE(none.out.find(",9600,7E1,,,0,0,0,0,0,silence,\n"), std::string::npos) << none.out;
  EXPECT_NE(none.err.find("no device answered at any setting"), std::string::npos);

  FakeLine stopped;
  CountingPacer stopping;
  stopping.stopAfter = 2;
  EXPECT_EQ(runOn("detect -u 9", stopped, stopping).status, exitInterrupted);
  EXPECT_LE(stopped.setups.size(), 2u);
}

}  // namespace
}  // namespace command
