// The capture file (a pcapng file for a protocol analyser), written as the frames happen.
//
// How it works
// - Opening appends a new section (a section header) to the file, which is created if missing:
//   a file that already holds a capture keeps it, and readers take the sections one after the
//   other. Each port gets its interface description when its first frame comes. A file that is
//   there already is appended to only when it is a whole pcapng capture, its blocks walked by
//   their lengths to its end: text, a classic pcap or a capture cut short is refused and left as
//   it is. A symbolic link at the path is not followed (O_NOFOLLOW).
// - Each frame is encoded (modbustcp.h) and goes out with one write(2), its interface
//   description ahead of it when it is the port's first: nothing is held back between frames,
//   so a reader of a FIFO sees every frame as it happens.
// - The descriptor is opened O_NONBLOCK, so neither the open (a FIFO with no reader: ENXIO) nor
//   a write ever waits. Whatever fails (open, a write that would block, a full disc, a file-size
//   limit, a reader that went away) drops the capture: one notice through the callback, and
//   every later frame is ignored. The program goes on.
// - A write that was cut short (a full disc) is taken back by truncating a regular file to where
//   it was, so the file ends with its last whole block. To a FIFO nothing is cut short: each
//   write is far below PIPE_BUF, so it goes whole or not at all.
// - SIGPIPE (a FIFO whose reader went away) is held back in the writing thread during the write
//   and taken away again, so the write fails with EPIPE instead of ending the program.
// - One mutex covers encoding and the write; the notice is given after it is released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/capture/framesink.h"
#include "platform/host/capture/modbustcp.h"

namespace platform::capture {

class PcapngWriter final : public FrameSink {
 public:
  using Notice = std::function<void(std::string_view text)>;

  // Appends to `path`; on failure the notice is given now and the writer is inactive.
  PcapngWriter(const std::string& path, Notice notice);
  // Writes to `fd` (taken over and closed by the writer; made non-blocking).
  PcapngWriter(int fd, Notice notice);
  ~PcapngWriter() override;
  PcapngWriter(const PcapngWriter&) = delete;
  PcapngWriter& operator=(const PcapngWriter&) = delete;

  void frame(const WireFrame& frame) override;
  void note(std::string_view port, std::string_view text, int64_t atNs) override;

  // False once the capture was dropped.
  bool active() const;

  // Most ports given interfaces; frames of further ports are not captured.
  static constexpr std::size_t portLimit = 64;

 private:
  enum class State { writing, dropped };
  struct Port {
    std::string name;
    uint32_t interface;
    Conversation conversation;
  };

  void start();
  Port* portFor(std::string_view name);
  // Writes `block_` whole or drops the capture; the notice to give when it was dropped.
  std::string flush();
  std::string drop(std::string_view why, int error);
  void tell(const std::string& notice);

  Notice notice_;
  mutable std::mutex mutex_;  // everything below
  int fd_ = -1;
  bool regular_ = false;
  bool fifo_ = false;
  int64_t written_ = 0;  // end of the file as far as this writer knows, for a regular file
  uint32_t firstSequence_ = 0x10000000;  // where the master's TCP sequence numbers start
  uint16_t portBase_ = 49152;            // the master's port for COM port index 0 in this section
  State state_ = State::writing;
  std::vector<std::unique_ptr<Port>> ports_;
  Bytes block_;   // the blocks of one frame
  Bytes packet_;  // the packet being encoded
};

}  // namespace platform::capture
