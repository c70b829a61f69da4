// Where a subcommand's data goes: one sink per output form, picked once from -o. A record says
// what it is in each form (an Entry); the sink writes the one of its form, and nothing else in
// the program writes to the data stream.
//
// A write that fails ends the output: the sink then says so (state()) and writes nothing more.
// A closed pipe (EPIPE, when SIGPIPE is ignored) is the reader's end, not an error of ours; any
// other failure, a short write among them (a full disk, a file size limit), is one.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "app/output/csv.h"
#include "app/output/json.h"

namespace output {

enum class Form { text, csv, json };

// One record in the three forms. A form left empty writes nothing.
struct Entry {
  std::function<std::string()> text;  // whole lines, each with its LF
  std::function<void(CsvRow&)> csv;
  std::function<void(JsonObject&)> json;
};

enum class OutputState { writing, closedPipe, failed };

class Sink {
 public:
  explicit Sink(std::FILE* out) : out_(out) {}
  virtual ~Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  virtual Form form() const = 0;
  // The csv header; the other forms have none.
  virtual void header(const CsvRow& columns) = 0;
  virtual void put(const Entry& entry) = 0;
  // Text written as it is (a live table's redraw), and flushed.
  void raw(const std::string& text) { write(text); }
  // Flushes what is buffered: a failure that showed only now is taken as one too.
  void finish();

  OutputState state() const { return state_; }
  bool writing() const { return state_ == OutputState::writing; }
  // "No space left on device" for a failed output.
  const std::string& failure() const { return failure_; }

 protected:
  // Writes and flushes `text`; a failure ends the output.
  void write(const std::string& text);

 private:
  void failedWith(int error);

  std::FILE* out_;
  OutputState state_ = OutputState::writing;
  std::string failure_;
};

std::unique_ptr<Sink> makeSink(Form form, std::FILE* out);

}  // namespace output
