#include "app/monitor/monitorview.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "mbascii/display.h"
#include "mbascii/frame.h"

namespace monitor {

namespace {

using command::csvField;
using command::jsonString;
using mbascii::shown;

std::string ms(int64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ns) / 1e6);
  return text;
}

bool answered(const Record& r) {
  return r.role == Role::reply || r.role == Role::exception;
}

bool noReply(const Record& r) {
  return r.kind == RecordKind::noReply;
}

bool good(const Record& r) {
  return !noReply(r) && r.check == FrameCheck::good;
}

std::string exceptionName(const Record& r) {
  const std::string_view text = exceptionText(r.exceptionCode);
  return text.empty() ? "unknown exception code" : std::string(text);
}

// The role of a good frame, why a frame failed, or "no reply".
std::string what(const Record& r) {
  if (noReply(r)) return "no reply";
  return std::string(good(r) ? roleText(r.role) : checkText(r.check));
}

std::string frameNumber(uint64_t n) {
  char text[24];
  std::snprintf(text, sizeof text, "#%" PRIu64, n);
  return text;
}

std::string textTiming(const Record& r) {
  return std::to_string(r.chars.size()) + " chars " + ms(r.endNs - r.startNs) + " ms gap " +
         ms(r.largestGapNs) + " ms";
}

}  // namespace

std::string textRecord(const Record& r, WallTime at) {
  char head[96];
  std::snprintf(head, sizeof head, "%s  %-5s %-10s", command::clockTime(at).c_str(),
                frameNumber(r.frameNumber).c_str(), what(r).c_str());
  std::string text = head;
  if (noReply(r) || good(r)) {
    char address[32];
    std::snprintf(address, sizeof address, " unit %-3u fn %-4u", r.unit, r.function);
    text += address;
  }
  if (noReply(r)) return text + "(" + std::string(noReplyText(r.noReplyCause)) + ")\n";
  if (!good(r)) return text + " \"" + shown(r.chars) + "\"  " + textTiming(r) + "\n";
  text += mbascii::hexText(r.data);
  if (r.role == Role::exception)
    text += "  exception " + std::to_string(r.exceptionCode) + " " + exceptionName(r);
  if (answered(r))
    text += "  response " + ms(r.responseNs) + " ms to " + frameNumber(r.requestNumber);
  return text + "  " + textTiming(r) + "\n";
}

std::string csvHeader() {
  return "time,frame,kind,check,role,unit,function,data,raw,chars,duration_ms,gap_ms,request,"
         "response_ms,exception,note\n";
}

std::string csvRecord(const Record& r, WallTime at) {
  std::vector<std::string> fields(16);
  fields[0] = command::isoTime(at);
  fields[2] = noReply(r) ? "no reply" : "frame";
  if (noReply(r)) {
    fields[5] = std::to_string(r.unit);
    fields[6] = std::to_string(r.function);
    fields[12] = std::to_string(r.frameNumber);
    fields[15] = noReplyText(r.noReplyCause);
  } else {
    fields[1] = std::to_string(r.frameNumber);
    fields[3] = checkText(r.check);
    fields[8] = shown(r.chars);
    fields[9] = std::to_string(r.chars.size());
    fields[10] = ms(r.endNs - r.startNs);
    fields[11] = ms(r.largestGapNs);
  }
  if (good(r)) {
    fields[4] = roleText(r.role);
    fields[5] = std::to_string(r.unit);
    fields[6] = std::to_string(r.function);
    fields[7] = mbascii::hexText(r.data);
  }
  if (answered(r)) {
    fields[12] = std::to_string(r.requestNumber);
    fields[13] = ms(r.responseNs);
  }
  if (r.role == Role::exception) {
    fields[14] = std::to_string(r.exceptionCode);
    fields[15] = exceptionName(r);
  }
  std::string text;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text += ',';
    text += csvField(fields[i]);
  }
  return text + "\n";
}

std::string jsonRecord(const Record& r, WallTime at) {
  std::string text = "{\"time\":" + jsonString(command::isoTime(at));
  const auto field = [&text](const char* name, const std::string& value) {
    text += ",\"" + std::string(name) + "\":" + value;
  };
  if (noReply(r)) {
    field("kind", "\"no reply\"");
    field("request", std::to_string(r.frameNumber));
    field("unit", std::to_string(r.unit));
    field("function", std::to_string(r.function));
    field("cause", jsonString(std::string(noReplyText(r.noReplyCause))));
    return text + "}\n";
  }
  field("frame", std::to_string(r.frameNumber));
  field("kind", "\"frame\"");
  field("check", jsonString(std::string(checkText(r.check))));
  field("role", good(r) ? jsonString(std::string(roleText(r.role))) : "null");
  field("unit", good(r) ? std::to_string(r.unit) : "null");
  field("function", good(r) ? std::to_string(r.function) : "null");
  field("data", good(r) ? jsonString(mbascii::hexText(r.data)) : "null");
  field("chars", std::to_string(r.chars.size()));
  field("duration_ms", ms(r.endNs - r.startNs));
  field("gap_ms", ms(r.largestGapNs));
  if (answered(r)) {
    field("request", std::to_string(r.requestNumber));
    field("response_ms", ms(r.responseNs));
  }
  if (r.role == Role::exception) {
    field("exception", std::to_string(r.exceptionCode));
    field("exception_text", jsonString(exceptionName(r)));
  }
  field("raw", jsonString(std::string(r.chars)));
  return text + "}\n";
}

// ---- statistics ----------------------------------------------------------------------------

namespace {

bool seen(const UnitStats& s) {
  return s.requests + s.replies + s.exceptions + s.noReply + s.errors + s.unmatched > 0;
}

std::string responseTimes(const UnitStats& s) {
  if (s.replies + s.exceptions == 0) return "-";
  return ms(s.responseMinNs) + "/" + ms(s.responseAvgNs()) + "/" + ms(s.responseMaxNs);
}

std::string unitRow(const std::string& unit, const UnitStats& s, const std::string& times) {
  char row[160];
  std::snprintf(row, sizeof row,
                "%4s  %8" PRIu64 "  %7" PRIu64 "  %10" PRIu64 "  %8" PRIu64 "  %6" PRIu64
                "  %9" PRIu64 "  %s\n",
                unit.c_str(), s.requests, s.replies, s.exceptions, s.noReply, s.errors, s.unmatched,
                times.c_str());
  return row;
}

}  // namespace

std::string unitTable(const Decoder& decoder) {
  std::string text =
      "UNIT  REQUESTS  REPLIES  EXCEPTIONS  NO REPLY  ERRORS  UNMATCHED  RESPONSE MIN/AVG/MAX ms\n";
  for (int unit = 0; unit < 256; ++unit) {
    const UnitStats& s = decoder.unit(static_cast<uint8_t>(unit));
    if (seen(s)) text += unitRow(std::to_string(unit), s, responseTimes(s));
  }
  if (decoder.unaddressedErrors() > 0) {
    UnitStats none;
    none.errors = decoder.unaddressedErrors();
    text += unitRow("-", none, "(noise, or no unit to read)");
  }
  return text;
}

std::string summary(const Decoder& decoder, uint64_t frames, int64_t watchedNs,
                    int64_t clockResolutionNs, const LineCounts& line) {
  char head[128];
  std::snprintf(head, sizeof head,
                "--- monitor statistics: %" PRIu64
                " frames in %.3f s (clock resolution %s ms) ---\n",
                frames, static_cast<double>(watchedNs) / 1e9, ms(clockResolutionNs).c_str());
  char tail[160];
  std::snprintf(tail, sizeof tail,
                "line: %" PRId64 " parity, %" PRId64 " framing, %" PRId64
                " overrun errors, %" PRId64 " characters dropped\n",
                line.parity, line.framing, line.overrun, line.dropped);
  return head + unitTable(decoder) + tail;
}

// ---- the live view ---------------------------------------------------------------------------

void LiveView::add(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  last_.push_back(std::move(line));
  if (last_.size() > lastKept) last_.pop_front();
}

void LiveView::put(std::string& text, std::string_view line) const {
  const std::size_t width = columns_ > 1 ? static_cast<std::size_t>(columns_ - 1) : 79;
  text += line.substr(0, width);
  text += "\x1b[K\n";
}

std::string LiveView::draw(const std::string& title, const Decoder& decoder) {
  std::vector<std::string> lines{title};
  const std::string table = unitTable(decoder);
  for (std::size_t at = 0; at < table.size();) {
    const std::size_t end = table.find('\n', at);
    lines.push_back(table.substr(at, end - at));
    at = end + 1;
  }
  // A line is kept free below the view for the cursor; the table is cut first, then the frames.
  const std::size_t room = static_cast<std::size_t>(std::max(2, (rows_ > 0 ? rows_ : 24) - 1));
  if (lines.size() > room) lines.resize(room);
  const std::size_t frameRoom = room - lines.size() > 1 ? room - lines.size() - 1 : 0;
  const std::size_t shownFrames = std::min(frameRoom, last_.size());
  if (shownFrames > 0) {
    lines.emplace_back();
    lines.insert(lines.end(), last_.end() - static_cast<std::ptrdiff_t>(shownFrames), last_.end());
  }
  std::string text;
  if (drawnLines_ > 0) text += "\r\x1b[" + std::to_string(drawnLines_) + "A";
  for (const std::string& line : lines) put(text, line);
  text += "\x1b[J";  // what a longer view drawn last left below this one
  drawnLines_ = static_cast<int>(lines.size());
  return text;
}

}  // namespace monitor
