#include "app/command/cmdline.h"

#include <gtest/gtest.h>

#include "tests/app/command/commandtest.h"

namespace command {
namespace {

using fixtures::readOf;
using fixtures::wordsOf;

Parsed parse(const std::string& line) {
  return parseInvocation(wordsOf(line));
}

struct Accepted {
  const char* line;
  Table table;
  uint16_t address;  // wire
  int registers;
};

// The protocol's limits and the address space, at their edges.
constexpr Accepted acceptedCases[] = {
    {"read hr 1", Table::holdingRegisters, 0, 1},
    {"read holding-registers 65536", Table::holdingRegisters, 65535, 1},
    {"read ir 1 65536", Table::inputRegisters, 0, 65536},
    {"read hr 65535 1 --type float32", Table::holdingRegisters, 65534, 2},
    {"read co 0 2000 -0", Table::coils, 0, 2000},
    {"read -0 di 65535", Table::discreteInputs, 65535, 1},
    {"read hr 10 3 --type string", Table::holdingRegisters, 9, 3},
    {"poll hr 1 125 --max-per-request 125", Table::holdingRegisters, 0, 125},
    {"read coils 1 4000 --max-per-request 2000", Table::coils, 0, 4000},
};

TEST(CommandLine, accepts_the_edges_of_the_address_space_and_of_the_limits) {
  for (const Accepted& c : acceptedCases) {
    SCOPED_TRACE(c.line);
    const Parsed p = parse(c.line);
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(readOf(p.invocation).table, c.table);
    EXPECT_EQ(readOf(p.invocation).address, c.address);
    EXPECT_EQ(readOf(p.invocation).registers(), c.registers);
  }
}

struct Refused {
  const char* line;
  const char* error;  // a part of the message
};

const Refused refusedCases[] = {
    {"read", "no table"},
    {"read tables 1", "unknown table"},
    {"read hr", "no address"},
    {"read hr 0", "bad address '0': 1 to 65536"},
    {"read hr 65537", "bad address"},
    {"read hr 65536 -0", "bad address '65536': 0 to 65535"},
    {"read hr 1 0", "bad count"},
    {"read hr 2 65536", "65536 points from address 2 go past the last address, 65536"},
    {"read hr 65536 1 --type int32", "go past the last address"},
    {"read hr 1 1 1", "unexpected argument"},
    {"read hr 1 --max-per-request 126", "1 to 125 for holding-registers"},
    {"read co 1 --max-per-request 2001", "--max-per-request"},
    {"read co 1 --type int16", "are for registers"},
    {"read hr 1 --type int64", "bad value 'int64' for '--type'"},
    {"read hr 1 --order ABDC", "for '--order'"},
    {"read hr 1 -b 14400", "for '--baud'"},
    {"read hr 1 --format 7N1", "for '--format'"},
    {"read hr 1 -u 248", "for '--unit'"},
    {"read hr 1 -u 0", "for writes only"},
    {"read hr 1 -u 1,248", "bad unit list '1,248'"},
    {"poll hr 1 -u 5-3", "bad unit list"},
    {"read hr 1 -u 1,", "bad unit list"},
    {"write hr 1 5 -u 1,2", "for '--unit'"},
    {"read hr 1 -t 0", "for '--timeout'"},
    {"read hr 1 --timeout", "needs a value"},
    {"read hr 1 --multiple", "unknown option '--multiple' for read"},
    {"write hr 1 5 --retries 2", "unknown option '--retries' for write"},
    {"read hr 1 -x", "unknown option '-x'"},
    {"read hr 1 --zero-based=1", "takes no value"},
    {"read hr 1 -o xml", "text, csv or json"},
    {"write di 1 1", "cannot be written"},
    {"write ir 1 1", "cannot be written"},
    {"write hr 1", "no value"},
    {"write co 1 2", "0 or 1"},
    {"write hr 1 65536", "for type uint16"},
    {"write hr 1 -1", "for type uint16"},
    {"write hr 1 ab cd --type string", "one string"},
    {"write hr 65536 1 2", "2 points from address 65536 go past the last address, 65536"},
};

TEST(CommandLine, refuses_with_a_message_that_names_the_fault) {
  for (const Refused& c : refusedCases) {
    SCOPED_TRACE(c.line);
    const Parsed p = parse(c.line);
    EXPECT_NE(p.error.find(c.error), std::string::npos) << p.error;
  }
}

std::string repeated(const char* word, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += std::string(" ") + word;
  return text;
}

TEST(CommandLine, read_and_poll_take_a_list_of_units_and_one_unit_stays_one) {
  struct Case {
    const char* line;
    std::vector<int> units;  // empty: the one unit alone
    int unit;
  };
  const Case cases[] = {
      {"read hr 1 -u 1,5,10-12", {1, 5, 10, 11, 12}, 1},
      {"poll hr 1 -u 12,3-4", {3, 4, 12}, 3},
      {"read hr 1 -u 7-7", {}, 7},
      {"read hr 1 -u 9", {}, 9},
      {"read hr 1 -u 1,2 -u 4", {}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Parsed p = parse(c.line);
    ASSERT_EQ(p.error, "");
    const ReadOptions& r = readOf(p.invocation);
    std::vector<int> units;
    for (int unit = 0; unit < 248; ++unit)
      if (r.units.test(static_cast<std::size_t>(unit))) units.push_back(unit);
    EXPECT_EQ(units, c.units);
    EXPECT_EQ(r.unit, c.unit);
  }
}

TEST(CommandLine, a_write_takes_up_to_one_request_and_refuses_one_past) {
  EXPECT_EQ(parse("write hr 1" + repeated("7", 123)).error, "");
  EXPECT_NE(parse("write hr 1" + repeated("7", 124)).error.find("more than one request"),
            std::string::npos);
  EXPECT_EQ(parse("write co 1" + repeated("1", 1968)).error, "");
  EXPECT_NE(parse("write co 1" + repeated("1", 1969)).error.find("(1968)"), std::string::npos);
  // Two registers a float: 61 fit, 62 do not.
  EXPECT_EQ(parse("write hr 1 --type float32" + repeated("1.5", 61)).error, "");
  EXPECT_NE(parse("write hr 1 --type float32" + repeated("1.5", 62)).error, "");
}

TEST(CommandLine, takes_options_anywhere_with_values_attached_or_apart) {
  const Parsed p = parse(
      "poll -d/dev/ttyUSB0 hr --baud=19200 -u 17 10 4 --format 8e1 -t50 --retries 2 "
      "--delay 0 --type float32 --order cdab -ojson -i 0 -c 3 --log /tmp/x.log");
  ASSERT_EQ(p.error, "");
  const auto& inv = std::get<PollOptions>(p.invocation);
  EXPECT_EQ(inv.line.device, "/dev/ttyUSB0");
  EXPECT_EQ(inv.line.baud, 19200);
  EXPECT_EQ(inv.line.format, LineFormat::f8e1);
  EXPECT_EQ(inv.line.logPath, "/tmp/x.log");
  EXPECT_EQ(inv.unit, 17);
  EXPECT_EQ(inv.address, 9);
  EXPECT_EQ(inv.count, 4u);
  EXPECT_EQ(inv.registers(), 8);
  EXPECT_EQ(inv.timeoutMs, 50);
  EXPECT_EQ(inv.retries, 2);
  EXPECT_EQ(inv.delayMs, 0);
  EXPECT_EQ(inv.order, WordOrder::cdab);
  EXPECT_EQ(inv.output, OutputForm::json);
  EXPECT_EQ(inv.intervalMs, 0);
  EXPECT_EQ(inv.pollCount, 3);
}

TEST(CommandLine, negative_values_are_values_and_dash_zero_is_the_flag) {
  const Parsed p = parse("write hr 1 -0 -5 -32768 --type int16");
  ASSERT_EQ(p.error, "");
  const auto& write = std::get<WriteOptions>(p.invocation);
  EXPECT_TRUE(write.zeroBased);
  EXPECT_EQ(write.address, 1);
  EXPECT_EQ(write.values, (std::vector<uint16_t>{0xFFFB, 0x8000}));
  const Parsed f = parse("write hr 1 -2.5 --type float32 -- --multiple");
  EXPECT_NE(f.error.find("'--multiple' for type float32"), std::string::npos) << f.error;
}

TEST(CommandLine, the_defaults_are_the_menus_line_and_a_broadcast_is_for_writes) {
  const Parsed p = parse("write co 1 1 -u 0 --com1 /dev/ttyS1");
  ASSERT_EQ(p.error, "");
  const CommonOptions& common = commonOf(p.invocation);
  EXPECT_EQ(common.unit, 0);
  EXPECT_EQ(common.line.device, "/dev/ttyS1");
  EXPECT_EQ(common.line.baud, 9600);
  EXPECT_EQ(common.line.format, LineFormat::f7n2);
  EXPECT_EQ(common.timeoutMs, 1000);
  EXPECT_EQ(common.delayMs, 2);
}

TEST(CommandLine, help_stands_without_the_words_and_each_subcommand_has_its_usage) {
  EXPECT_TRUE(commonOf(parse("read --help").invocation).help);
  EXPECT_EQ(parse("poll -h").error, "");
  EXPECT_NE(usageOf(Verb::poll).find("--interval"), std::string::npos);
  EXPECT_EQ(usageOf(Verb::read).find("--interval"), std::string::npos);
  EXPECT_NE(usageOf(Verb::write).find("--multiple"), std::string::npos);
}

// mbpoll's "-1" is one poll; for a write it stays a value, and "-0.5" is a value for either.
TEST(CommandLine, poll_takes_minus_one_as_one_poll) {
  EXPECT_EQ(fixtures::optionsOf<PollOptions>("poll hr 1 -1").pollCount, 1);
  EXPECT_EQ(fixtures::optionsOf<PollOptions>("poll --once 40001 2").pollCount, 1);
  const Parsed write = parse("write hr 1 -1 --type int16");
  EXPECT_EQ(write.error, "");
  EXPECT_EQ(std::get<WriteOptions>(write.invocation).values, std::vector<uint16_t>{0xFFFF});
  EXPECT_EQ(parse("write hr 1 -0.5 --type float32").error, "");
  EXPECT_EQ(parse("read hr 1 -1").error, "bad count '-1': 1 to 65536");
}

}  // namespace
}  // namespace command

namespace command {
namespace {

// Each verb's own options: the shared line options (RS-485 and the echo among them) reach every
// verb, the others only their own.
TEST(CommandLine, each_verb_takes_the_shared_line_options_and_only_its_own) {
  const char* const lines[] = {"read hr 1", "write hr 1 5", "poll hr 1", "scan 1-3", "detect"};
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    const Parsed p = parse(std::string(line) + " --rs485 --echo --pcap=-d --log ./-l -o csv");
    ASSERT_EQ(p.error, "");
    const CommonOptions& common = commonOf(p.invocation);
    EXPECT_TRUE(common.line.rs485);
    EXPECT_TRUE(common.line.echo);
    EXPECT_EQ(common.line.capturePath, "-d");
    EXPECT_EQ(common.line.logPath, "./-l");
    EXPECT_EQ(common.output, OutputForm::csv);
    EXPECT_EQ(p.invocation.index(), static_cast<std::size_t>(common.verb));
  }
  const Refused refused[] = {
      {"read hr 1 --pcap -d", "needs a value, not the option '-d'"},
      {"scan --log -o", "needs a value, not the option '-o'"},
      {"poll hr 1 -c 2 --interval -5", "bad value '-5' for '--interval'"},
      {"read hr 1 -t -inf", "bad value '-inf' for '--timeout'"},
      {"read hr 1 --interval 5", "unknown option '--interval' for read"},
      {"write hr 1 5 -c 2", "unknown option '-c' for write"},
      {"scan --all", "unknown option '--all' for scan"},
      {"detect --retries 1", "unknown option '--retries' for detect"},
      {"read hr 1 --rs485=1", "'--rs485' takes no value"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.line);
    EXPECT_NE(parse(c.line).error.find(c.error), std::string::npos) << parse(c.line).error;
  }
}

TEST(CommandLine, infinity_and_not_a_number_are_values_to_write_not_options) {
  const Parsed p = parse("write hr 1 -inf --type float32");
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(std::get<WriteOptions>(p.invocation).values, (std::vector<uint16_t>{0xFF80, 0x0000}));
  // -i is poll's --interval: "-inf" is still a value there.
  EXPECT_EQ(parse("poll hr 1 -c 1 -inf").error.find("unknown option"), std::string::npos);
}

TEST(CommandLine, help_stands_whatever_else_is_given) {
  const Parsed p = parse("read --baud 300 --help hr 0");
  EXPECT_EQ(p.error, "");
  EXPECT_TRUE(commonOf(p.invocation).help);
}

}  // namespace
}  // namespace command
