#include "platform/run/lineports.h"

#include <algorithm>

namespace platform {

void LinePorts::addTo(PollSet& set) const {
  if (released_) return;
  for (int com = 0; com < comPorts; ++com) {
    if (!lines_[com]) continue;
    const int fd = lines_[com]->fd();
    const short events = lines_[com]->events();
    if (fd >= 0 && events != 0) set.add(fd, events, com);
  }
}

int64_t LinePorts::serviceIntervalNs() {
  int64_t wait = -1;
  timed_ = 0;
  for (int com = 0; com < comPorts; ++com) {
    if (!lines_[com]) continue;
    const int64_t interval = lines_[com]->serviceIntervalNs();
    if (interval < 0) continue;
    wait = wait < 0 ? interval : std::min(wait, interval);
    timed_ |= static_cast<uint8_t>(1u << com);
  }
  return wait;
}

void LinePorts::service(const PollSet& set) {
  if (released_) return;
  short revents[comPorts] = {};
  for (nfds_t i = 0; i < set.count; ++i) {
    const int com = set.owner[i];
    if (com >= 0 && lines_[com]->fd() == set.fds[i].fd) revents[com] = set.fds[i].revents;
  }
  for (int com = 0; com < comPorts; ++com) {
    Line* const line = lines_[com].get();
    if (line == nullptr) continue;
    line->service(revents[com]);
    if (revents[com] != 0 || (timed_ & (1u << com)) != 0) machine_.wireAttention(com);
  }
}

void LinePorts::flush() {
  if (released_) return;
  for (const auto& l : lines_) {
    if (l) l->flush();
  }
}

void LinePorts::flushBusy() {
  if (released_) return;
  for (const auto& l : lines_) {
    if (l && l->txBusy()) l->flush();
  }
}

void LinePorts::release() {
  if (released_) return;
  released_ = true;
  for (const auto& l : lines_) {
    if (l) l->release();
  }
}

}  // namespace platform
