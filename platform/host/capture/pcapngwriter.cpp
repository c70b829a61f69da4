#include "platform/host/capture/pcapngwriter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mbascii/frame.h"
#include "platform/host/capture/pcapng.h"

namespace platform::capture {
namespace {

constexpr std::string_view application = "VORTEN";
constexpr uint16_t firstMasterPort = 49152;  // the first dynamic port; one more for each port
constexpr uint32_t sectionsApart = 200;      // 49152 + 64 * 201 stays below 65536
constexpr std::size_t ethernetHeader = 14;

std::string withError(std::string_view what, int error) {
  std::string text(what);
  if (error != 0) {
    text += ": ";
    text += std::strerror(error);
  }
  return text;
}

// Holds SIGPIPE back in this thread while a FIFO is written, and takes away the one that a write
// to a FIFO without reader raised (it is directed at the writing thread).
class SigpipeHeld {
 public:
  explicit SigpipeHeld(bool needed) : needed_(needed) {
    if (!needed_) return;
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
  }
  ~SigpipeHeld() {
    if (!needed_) return;
    const int error = errno;
    sigset_t pending;
    sigpending(&pending);
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec noWait{};
      sigtimedwait(&pipe_, nullptr, &noWait);
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    errno = error;
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  bool needed_;
  bool wasPending_ = false;
  sigset_t pipe_{};
  sigset_t before_{};
};

uint32_t swapped(uint32_t v) {
  return __builtin_bswap32(v);
}

bool readAt(int fd, int64_t at, uint32_t& word) {
  return pread(fd, &word, sizeof word, at) == static_cast<ssize_t>(sizeof word);
}

// Why the file open at `fd` (`size` bytes) is no whole pcapng capture to append to; empty when it
// is. Each block's length is walked to the end of the file, in the byte order of its section, and
// its trailing length must match: a file cut short, a classic pcap or any other file is refused.
std::string walkBlocks(int fd, int64_t size) {
  constexpr uint32_t classicMagics[] = {0xA1B2C3D4, 0xA1B23C4D};
  uint32_t first = 0;
  if (!readAt(fd, 0, first)) return "it is not a pcapng capture";
  for (const uint32_t magic : classicMagics) {
    if (first == magic || first == swapped(magic)) return "it is a classic pcap file, not pcapng";
  }
  bool swap = false;
  for (int64_t at = 0; at < size;) {
    uint32_t type = 0;
    uint32_t length = 0;
    uint32_t order = 0;
    if (!readAt(fd, at, type) || (at == 0 && type != pcapng::sectionHeaderBlock))
      return at == 0 ? "it is not a pcapng capture" : "it is cut short within a block";
    if (!readAt(fd, at + 4, length)) return "it is cut short within a block";
    if (type == pcapng::sectionHeaderBlock) {
      if (!readAt(fd, at + 8, order)) return "it is cut short within a block";
      if (order != pcapng::byteOrderMagic && order != swapped(pcapng::byteOrderMagic))
        return "it is not a pcapng capture";
      swap = order != pcapng::byteOrderMagic;
    }
    if (swap) length = swapped(length);
    uint32_t trailer = 0;
    if (length < 12 || length % 4 != 0 || at + length > size ||
        !readAt(fd, at + length - 4, trailer) || (swap ? swapped(trailer) : trailer) != length)
      return "it is cut short or damaged at byte " + std::to_string(at);
    at += length;
  }
  return {};
}

// The descriptor is open for writing only: the same file is opened again through it to be read.
std::string notWholeCapture(int writing, int64_t size) {
  const std::string self = "/proc/self/fd/" + std::to_string(writing);
  const int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return withError("it cannot be read to be checked", errno);
  std::string why = walkBlocks(fd, size);
  ::close(fd);
  return why;
}

pcapng::PacketDirection packetDirection(Direction direction) {
  return direction == Direction::sent ? pcapng::PacketDirection::outbound
                                      : pcapng::PacketDirection::inbound;
}

// Why a frame reported as passing went raw all the same: what its own check finds ("bad LRC"),
// or, for one that checks out, that it holds no Modbus PDU the encapsulation takes.
std::string rawReason(const WireFrame& frame) {
  const std::string_view line(reinterpret_cast<const char*>(frame.bytes.data()),
                              frame.bytes.size());
  const mbascii::LineFault fault = mbascii::checkLine(line).fault;
  if (fault == mbascii::LineFault::none) return "not a Modbus PDU";
  return "not a Modbus ASCII frame: " + std::string(mbascii::faultText(fault));
}

// The comment of a frame that went raw: why, and how long it took on the wire.
std::string rawComment(const WireFrame& frame) {
  std::string comment = frame.fault.empty() ? rawReason(frame) : std::string(frame.fault);
  char timing[64];
  const double ms = static_cast<double>(frame.lastNs - frame.firstNs) / 1e6;
  std::snprintf(timing, sizeof timing, " (%zu characters in %.3f ms)", frame.bytes.size(), ms);
  return comment + timing;
}

}  // namespace

PcapngWriter::PcapngWriter(const std::string& path, Notice notice) : notice_(std::move(notice)) {
  fd_ =
      ::open(path.c_str(),
             O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0644);
  if (fd_ < 0) {
    const int error = errno;
    const char* why = error == ENXIO   ? "no one reads the FIFO"
                      : error == ELOOP ? "it is a symbolic link, which is not followed"
                                       : "cannot open it";
    state_ = State::dropped;
    tell(withError("Capture " + path + " not written: " + why,
                   error == ENXIO || error == ELOOP ? 0 : error));
    return;
  }
  struct stat status {};
  if (fstat(fd_, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    if (const std::string why = notWholeCapture(fd_, status.st_size); !why.empty()) {
      ::close(fd_);
      fd_ = -1;
      state_ = State::dropped;
      tell("Capture " + path + " not written: " + why + "; it is left as it is");
      return;
    }
  }
  start();
}

PcapngWriter::PcapngWriter(int fd, Notice notice) : notice_(std::move(notice)), fd_(fd) {
  const int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  start();
}

PcapngWriter::~PcapngWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void PcapngWriter::start() {
  struct stat status {};
  if (fstat(fd_, &status) == 0) {
    regular_ = S_ISREG(status.st_mode);
    fifo_ = S_ISFIFO(status.st_mode);
    written_ = status.st_size;
  }
  // A section appended to an earlier capture is another conversation: its master speaks from
  // other ports, so that an analyser does not take its frames for the earlier ones retransmitted.
  // Its sequence numbers start where the time of day says, too (as a real stack picks them), so
  // that two sections on the same ports still do not overlap.
  if (written_ > 0) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const auto salt = static_cast<uint32_t>(written_) ^ static_cast<uint32_t>(getpid()) ^
                      static_cast<uint32_t>(now.tv_nsec);
    portBase_ = static_cast<uint16_t>(firstMasterPort + portLimit * (1 + salt % sectionsApart));
    firstSequence_ = static_cast<uint32_t>(now.tv_sec * 1'000'000 + now.tv_nsec / 1000);
  }
  std::string notice;
  {
    const std::lock_guard lock(mutex_);
    pcapng::appendSectionHeader(block_, application);
    notice = flush();
  }
  tell(notice);
}

bool PcapngWriter::active() const {
  const std::lock_guard lock(mutex_);
  return state_ == State::writing;
}

PcapngWriter::Port* PcapngWriter::portFor(std::string_view name) {
  for (const auto& port : ports_) {
    if (port->name == name) return port.get();
  }
  if (ports_.size() >= portLimit) return nullptr;
  const auto index = static_cast<uint32_t>(ports_.size());
  const auto masterPort = static_cast<uint16_t>(portBase_ + index);
  ports_.push_back(std::make_unique<Port>(
      Port{std::string(name), index, Conversation(masterPort, firstSequence_)}));
  pcapng::appendInterface(block_, pcapng::linkTypeEthernet, name);
  return ports_.back().get();
}

void PcapngWriter::frame(const WireFrame& frame) {
  std::string notice;
  {
    const std::lock_guard lock(mutex_);
    if (state_ != State::writing) return;
    Port* port = portFor(frame.port);
    if (port == nullptr) return;
    packet_.clear();
    const bool decoded = port->conversation.encode(frame, packet_);
    const std::string comment = decoded ? std::string() : rawComment(frame);
    const auto wireLength =
        static_cast<uint32_t>(decoded ? 0 : ethernetHeader + frame.bytes.size());
    pcapng::appendPacket(block_, {port->interface, frame.firstNs, packet_, wireLength,
                                  packetDirection(frame.direction), comment});
    notice = flush();
  }
  tell(notice);
}

void PcapngWriter::note(std::string_view portName, std::string_view text, int64_t atNs) {
  std::string notice;
  {
    const std::lock_guard lock(mutex_);
    if (state_ != State::writing) return;
    Port* port = portFor(portName);
    if (port == nullptr) return;
    packet_.clear();
    port->conversation.encodeEmpty(packet_);
    pcapng::appendPacket(
        block_, {port->interface, atNs, packet_, 0, pcapng::PacketDirection::unknown, text});
    notice = flush();
  }
  tell(notice);
}

std::string PcapngWriter::flush() {
  const std::size_t length = block_.size();
  ssize_t wrote;
  int error;
  {
    const SigpipeHeld held(fifo_);
    wrote = ::write(fd_, block_.data(), length);
    error = errno;
  }
  block_.clear();
  if (wrote == static_cast<ssize_t>(length)) {
    written_ += wrote;
    return {};
  }
  if (wrote > 0 && regular_) {
    // Cut short (a full disc, a size limit): the file goes back to its last whole block.
    if (ftruncate(fd_, written_) != 0) return drop("its last frame is cut short", errno);
    return drop("the disc is full or the file too large", 0);
  }
  if (wrote >= 0) return drop("a frame was cut short", 0);
  if (error == EAGAIN || error == EWOULDBLOCK) return drop("its reader does not keep up", 0);
  return drop("a write failed", error);
}

std::string PcapngWriter::drop(std::string_view why, int error) {
  state_ = State::dropped;
  ports_.clear();
  ::close(fd_);  // a reader of a FIFO sees its end
  fd_ = -1;
  return withError(std::string("Capture stopped: ") + std::string(why), error);
}

void PcapngWriter::tell(const std::string& notice) {
  if (!notice.empty() && notice_) notice_(notice);
}

}  // namespace platform::capture
