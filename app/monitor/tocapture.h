// The monitor's records handed to a capture (monitor --pcap). The decoder itself knows nothing
// of captures: its output callback calls this.
//
// A request (and a broadcast) is what the watched master sent, a reply or exception what it
// received; the capture decodes them as Modbus/TCP, paired as the monitor paired them. Every
// other frame goes raw with why: one that failed its check (its check's text), noise, and a good
// frame the monitor could not pair ("unmatched"). An unanswered request becomes a note. The
// monitor's times are monotonic; the capture's are wall-clock: `realtimeOffsetNs` is
// CLOCK_REALTIME minus CLOCK_MONOTONIC, taken once when the monitor starts.
#pragma once

#include <cstdio>
#include <string>

#include "app/monitor/monitor.h"
#include "platform/host/capture/framesink.h"

namespace monitor {

inline std::string noReplyNote(const Record& record) {
  char text[96];
  std::snprintf(text, sizeof text, "no reply from unit %u to function %u (%.*s)", record.unit,
                record.function, static_cast<int>(noReplyText(record.noReplyCause).size()),
                noReplyText(record.noReplyCause).data());
  return text;
}

inline void toCapture(const Record& record, std::string_view port, int64_t realtimeOffsetNs,
                      platform::capture::FrameSink& sink) {
  using platform::capture::Direction;
  if (record.kind == RecordKind::noReply) {
    sink.note(port, noReplyNote(record), record.startNs + realtimeOffsetNs);
    return;
  }
  const bool fromMaster = record.role == Role::request || record.role == Role::broadcast;
  const bool paired = fromMaster || record.role == Role::reply || record.role == Role::exception;
  const std::string_view fault = record.check != FrameCheck::good ? checkText(record.check)
                                 : paired                         ? std::string_view()
                                                                  : roleText(record.role);
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(record.chars.data()),
                                       record.chars.size());
  sink.frame({fromMaster ? Direction::sent : Direction::received, port, bytes,
              record.startNs + realtimeOffsetNs, record.endNs + realtimeOffsetNs, fault});
}

}  // namespace monitor
