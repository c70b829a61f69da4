/*
 * Assembles frames one character at a time and gives log notes for line faults. The body stays
 * readable after a frame end until the next ':' clears it.
 */
#include "asciiframe.h"

#include <iterator>

namespace vslave {

namespace {

// By mbascii::LineFault; the checks of a whole line (':', length, CR LF) are the collector's.
constexpr std::string_view faultNotes[] = {"",        "bad hex", "bad hex",   "bad hex",
                                           "bad hex", "bad hex", "too short", "bad LRC"};
// The lookup in faultNote has no bounds check, so the table must reach badLrc.
static_assert(std::size(faultNotes) == static_cast<std::size_t>(mbascii::LineFault::badLrc) + 1);

}  // namespace

std::string_view faultNote(mbascii::LineFault fault) {
  return faultNotes[static_cast<std::size_t>(fault)];
}

FrameCollector::Event FrameCollector::take(char c, const char* fault) {
  if (c == ':') {
    body_.clear();
    spoilt_ = fault;
    state_ = State::inFrame;
    return Event::frameStart;
  }
  // Only the first fault is kept as the reason.
  if (state_ != State::idle && spoilt_ == nullptr) spoilt_ = fault;
  switch (state_) {
    case State::idle:
      break;
    case State::inFrame:
      if (c == '\r') {
        state_ = State::afterCr;
      } else if (c == '\n' || body_.size() == kMaxBody) {
        // CR is tested first, so a body of exactly kMaxBody characters can still end.
        state_ = State::idle;
      } else {
        body_ += c;
      }
      break;
    case State::afterCr:
      state_ = State::idle;
      if (c == '\n') return Event::frameEnd;
      break;
  }
  return Event::none;
}

}  // namespace vslave
