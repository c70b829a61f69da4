/*
 * Writes records to a stdio stream in one of three forms. Each sink runs its own function of the
 * Entry to build a whole record, then hands it to Sink::write(), where failures are noted. The
 * first failure fixes the state, and later writes and finish() then do nothing.
 */
#include "app/output/sink.h"

#include <cerrno>
#include <cstring>

namespace output {

namespace {

class TextSink final : public Sink {
 public:
  using Sink::Sink;
  Form form() const override { return Form::text; }
  void header(const CsvRow&) override {}
  void put(const Entry& entry) override {
    if (entry.text) write(entry.text());
  }
};

class CsvSink final : public Sink {
 public:
  using Sink::Sink;
  Form form() const override { return Form::csv; }
  void header(const CsvRow& columns) override { write(columns.line()); }
  void put(const Entry& entry) override {
    if (!entry.csv) return;
    CsvRow row;
    entry.csv(row);
    write(row.line());
  }
};

class JsonSink final : public Sink {
 public:
  using Sink::Sink;
  Form form() const override { return Form::json; }
  void header(const CsvRow&) override {}
  void put(const Entry& entry) override {
    if (!entry.json) return;
    JsonObject object;
    entry.json(object);
    write(object.line());
  }
};

}  // namespace

void Sink::write(const std::string& text) {
  if (!writing() || text.empty()) return;
  // Cleared so that a short write that sets no errno is reported as "short write", not as some
  // earlier error.
  errno = 0;
  const std::size_t written = std::fwrite(text.data(), 1, text.size(), out_);
  // Flushing each time ties a failure to the record that met it, rather than to a later one.
  if (written != text.size() || std::fflush(out_) != 0) failedWith(errno);
}

void Sink::finish() {
  if (writing() && (std::fflush(out_) != 0 || std::ferror(out_) != 0)) failedWith(errno);
}

void Sink::failedWith(int error) {
  state_ = error == EPIPE ? OutputState::closedPipe : OutputState::failed;
  failure_ = error != 0 ? std::strerror(error) : "short write";
}

std::unique_ptr<Sink> makeSink(Form form, std::FILE* out) {
  switch (form) {
    case Form::text:
      return std::make_unique<TextSink>(out);
    case Form::csv:
      return std::make_unique<CsvSink>(out);
    case Form::json:
      return std::make_unique<JsonSink>(out);
  }
  // Reached only with a value outside the enum.
  return nullptr;
}

}  // namespace output
