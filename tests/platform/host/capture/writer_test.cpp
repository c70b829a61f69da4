// The capture file as written: sections and blocks, and every way a write can fail dropping the
// capture with one notice while the program goes on.
#include "platform/host/capture/pcapngwriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/host/capture/asciiframe.h"

namespace platform::capture {
namespace {

using testing_frames::asciiFrame;
using testing_frames::bytesOf;

// The callback keeps a pointer to this object, so a Notices has to outlive the writer it is given
// to: the tests declare it first, and it is then destroyed last. Each text is copied, since a
// string_view does not own what it shows.
struct Notices {
  std::vector<std::string> texts;
  PcapngWriter::Notice callback() {
    return [this](std::string_view text) { texts.emplace_back(text); };
  }
};

// Declared ahead of the writer in each test, so the writer is gone before its directory is
// removed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vorten-capture-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::vector<uint8_t> readAll(const std::string& path) {
  // A file that cannot be opened reads as empty. blockTypes then finds nothing and reports no
  // failure, so a test must also compare the types it expects.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The block types of a file, walked by their lengths; fails on a block that does not end where
// its length says, or on bytes left over.
std::vector<uint32_t> blockTypes(const std::vector<uint8_t>& file) {
  std::vector<uint32_t> types;
  std::size_t at = 0;
  // 12 bytes is the smallest block: type, length and the length repeated at the end, 4 bytes each.
  while (at + 12 <= file.size()) {
    uint32_t type, length, trailer;
    // The fields are read in the host's byte order, so the walk suits a capture written on the
    // same machine.
    std::memcpy(&type, &file[at], 4);
    std::memcpy(&length, &file[at + 4], 4);
    // Leaving the loop here keeps `at` short of the file's size, which the check after the loop
    // reports. A length of 0 would otherwise hold the walk in place for good.
    if (length < 12 || length % 4 != 0 || at + length > file.size()) break;
    std::memcpy(&trailer, &file[at + length - 4], 4);
    EXPECT_EQ(trailer, length) << "block at " << at;
    types.push_back(type);
    at += length;
  }
  EXPECT_EQ(at, file.size()) << "the file does not end with a whole block";
  return types;
}

const std::string request = asciiFrame("0103000A0002");

void sendFrame(FrameSink& sink, std::string_view port = "COM1") {
  sink.frame({Direction::sent, port, bytesOf(request), 1'000, 2'000, {}});
}

// pcapng block types: section header, interface description and enhanced packet.
constexpr uint32_t shb = 0x0A0D0D0A, idb = 1, epb = 6;

TEST(PcapngWriter, appends_a_section_and_gives_each_port_its_interface_before_its_frames) {
  TempDir dir;
  const std::string path = dir.file("c.pcapng");
  Notices notices;
  {
    PcapngWriter writer(path, notices.callback());
    sendFrame(writer, "COM1");
    sendFrame(writer, "COM2");
    sendFrame(writer, "COM1");
    // A note needs an interface too: COM3 has sent no frame, so an idb comes before the note's
    // epb.
    writer.note("COM3", "no reply within 1000 ms", 3'000);
  }
  {
    // A second writer on the same path opens a new section, and interfaces count per section: COM1
    // is described again although the first section had it.
    PcapngWriter again(path, notices.callback());
    sendFrame(again);
  }
  EXPECT_TRUE(notices.texts.empty());
  EXPECT_EQ(blockTypes(readAll(path)),
            (std::vector<uint32_t>{shb, idb, epb, idb, epb, epb, idb, epb, shb, idb, epb}));
}

std::vector<uint8_t> bytesVector(std::string_view text) {
  return {text.begin(), text.end()};
}

// A file that is there already is appended to only when it is a whole pcapng capture; anything
// else is refused with one notice and left byte for byte as it was.
TEST(PcapngWriter, appends_only_to_a_whole_pcapng_and_leaves_anything_else_as_it_is) {
  TempDir dir;
  const std::string whole = dir.file("whole.pcapng");
  {
    PcapngWriter writer(whole, {});
    sendFrame(writer);
  }
  const std::vector<uint8_t> capture = readAll(whole);
  const std::vector<uint8_t> classic = {0xD4, 0xC3, 0xB2, 0xA1, 2,    0,    4, 0, 0, 0, 0, 0,
                                        0,    0,    0,    0,    0xFF, 0xFF, 0, 0, 1, 0, 0, 0};
  // The refusal is a part of the notice to look for. Of the two cut captures, one lacks its last
  // 10 bytes, so its final block has no whole trailer; the other keeps 6 bytes, the type and half
  // of the length.
  struct Case {
    const char* name;
    std::vector<uint8_t> content;
    const char* refusal;  // null: appended to
  } cases[] = {
      {"a whole capture", capture, nullptr},
      {"text", bytesVector("text\n"), "it is not a pcapng capture"},
      {"a classic pcap", classic, "it is a classic pcap file, not pcapng"},
      {"a capture cut short", {capture.begin(), capture.end() - 10}, "it is cut short or damaged"},
      {"a capture cut within a length", {capture.begin(), capture.begin() + 6}, "cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("c.pcapng");
    // The temporary stream closes at the end of this statement, so the content is on the file
    // before the writer looks at it. Truncating clears what the case before left at the shared
    // path.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(c.content.data()),
               static_cast<std::streamsize>(c.content.size()));
    Notices notices;
    PcapngWriter writer(path, notices.callback());
    // After a refusal this frame must add neither a second notice nor a byte to the file.
    sendFrame(writer);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(writer.active());
      EXPECT_GT(readAll(path).size(), c.content.size());
      continue;
    }
    EXPECT_FALSE(writer.active());
    ASSERT_EQ(notices.texts.size(), 1u);
    EXPECT_NE(notices.texts[0].find(c.refusal), std::string::npos) << notices.texts[0];
    EXPECT_EQ(readAll(path), c.content);
  }
}

TEST(PcapngWriter, a_symbolic_link_at_the_path_is_not_followed) {
  TempDir dir;
  const std::string target = dir.file("target");
  std::ofstream(target) << "precious";
  const std::string link = dir.file("c.pcapng");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  Notices notices;
  PcapngWriter writer(link, notices.callback());
  // No frame was sent: the link is refused while the writer is being constructed.
  EXPECT_FALSE(writer.active());
  ASSERT_EQ(notices.texts.size(), 1u);
  EXPECT_NE(notices.texts[0].find("symbolic link"), std::string::npos) << notices.texts[0];
  EXPECT_EQ(readAll(target), bytesVector("precious"));
}

TEST(PcapngWriter, each_frame_is_on_the_file_as_soon_as_it_is_reported) {
  TempDir dir;
  const std::string path = dir.file("c.pcapng");
  PcapngWriter writer(path, {});
  sendFrame(writer);
  // The writer is still open here, so a block held back in a buffer would be missing from the
  // list.
  EXPECT_EQ(blockTypes(readAll(path)), (std::vector<uint32_t>{shb, idb, epb}));
}

TEST(PcapngWriter, fifo_without_reader_is_dropped_at_open_with_one_notice) {
  TempDir dir;
  const std::string path = dir.file("fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  Notices notices;
  // A blocking open for writing would wait here for a reader, and the test would hang.
  PcapngWriter writer(path, notices.callback());
  sendFrame(writer);
  writer.note("COM1", "x", 0);
  EXPECT_FALSE(writer.active());
  ASSERT_EQ(notices.texts.size(), 1u);
  EXPECT_NE(notices.texts[0].find("no one reads the FIFO"), std::string::npos) << notices.texts[0];
}

TEST(PcapngWriter, unopenable_path_is_dropped_with_one_notice) {
  Notices notices;
  PcapngWriter writer("/nonexistent-dir/c.pcapng", notices.callback());
  sendFrame(writer);
  EXPECT_FALSE(writer.active());
  ASSERT_EQ(notices.texts.size(), 1u);
  EXPECT_NE(notices.texts[0].find("No such file"), std::string::npos) << notices.texts[0];
}

TEST(PcapngWriter, reader_that_went_away_drops_the_capture_and_does_not_end_the_program) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct sigaction before {};
  struct sigaction byDefault {};
  // The default action is set explicitly because a process can inherit an ignored SIGPIPE, and the
  // test would then pass whatever the writer did about the signal.
  byDefault.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &byDefault, &before);  // SIGPIPE would end the test
  Notices notices;
  {
    PcapngWriter writer(fds[1], notices.callback());
    // Only the read end is closed by the test; fds[1] is left to the writer. Closing it now makes
    // the frames meet the broken pipe.
    close(fds[0]);
    sendFrame(writer);
    sendFrame(writer);
    EXPECT_FALSE(writer.active());
  }
  sigaction(SIGPIPE, &before, nullptr);
  ASSERT_EQ(notices.texts.size(), 1u);
  EXPECT_NE(notices.texts[0].find("Broken pipe"), std::string::npos) << notices.texts[0];
}

TEST(PcapngWriter, reader_that_does_not_keep_up_drops_the_capture_without_waiting) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Notices notices;
  PcapngWriter writer(fds[1], notices.callback());
  // Nothing reads the pipe, so it fills. The bound ends the loop should the writer never give up.
  for (int i = 0; i < 100'000 && writer.active(); ++i) sendFrame(writer);
  EXPECT_FALSE(writer.active());
  ASSERT_EQ(notices.texts.size(), 1u);
  EXPECT_NE(notices.texts[0].find("does not keep up"), std::string::npos) << notices.texts[0];
  // What the reader finds is whole blocks only.
  std::vector<uint8_t> got(1 << 20);
  // One read is enough, as the buffer of 1 MiB is larger than a pipe's usual 64 KiB. Reading on
  // until the end could block while the write end is open.
  const ssize_t n = read(fds[0], got.data(), got.size());
  ASSERT_GT(n, 0);
  got.resize(static_cast<std::size_t>(n));
  const std::vector<uint32_t> types = blockTypes(got);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], shb);
  close(fds[0]);
}

// A file-size limit cuts a write short and fails the next one (EFBIG), as a full disc does
// (ENOSPC). SIGXFSZ is ignored, as the program has it.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit is lowered, since SIGXFSZ ends a process by default.
  // The limit holds for the whole process, so keep the scope small.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &before_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &signalBefore_);
    rlimit limit = before_;
    // Only the soft limit changes; with the hard one kept, the destructor may raise it again
    // without privileges.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    // The reverse order: the limit goes first, so no write can exceed it once the signal acts
    // again.
    setrlimit(RLIMIT_FSIZE, &before_);
    sigaction(SIGXFSZ, &signalBefore_, nullptr);
  }

 private:
  rlimit before_{};
  struct sigaction signalBefore_ {};
};

TEST(PcapngWriter, write_cut_short_is_taken_back_so_the_file_ends_with_a_whole_block) {
  TempDir dir;
  const std::string path = dir.file("c.pcapng");
  Notices notices;
  std::size_t frames = 0;
  {
    const FileSizeLimit limit(1000);  // the section header, the interface, a few frames
    PcapngWriter writer(path, notices.callback());
    for (; frames < 100 && writer.active(); ++frames) sendFrame(writer);
  }
  // Fewer than 100 frames shows that the limit stopped the writer, not the loop's own bound.
  EXPECT_LT(frames, 100u);
  ASSERT_EQ(notices.texts.size(), 1u);
  // Were an 80-byte block to start at 960, the file would take 40 bytes of it; left there, they
  // would fail the walk in blockTypes.
  const std::vector<uint32_t> types = blockTypes(readAll(path));
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], shb);
  EXPECT_EQ(types.back(), epb);
}

TEST(PcapngWriter, frames_from_two_threads_are_whole_blocks) {
  TempDir dir;
  const std::string path = dir.file("c.pcapng");
  constexpr int perThread = 2000;
  {
    PcapngWriter writer(path, {});
    // Both threads use the one writer with no lock of their own, so keeping blocks whole is up to
    // the writer.
    auto report = [&writer](std::string_view port) {
      for (int i = 0; i < perThread; ++i) sendFrame(writer, port);
    };
    std::thread device(report, "COM2");
    report("COM1");
    // The thread holds a reference to the writer, so it must end before the scope does.
    device.join();
  }
  const std::vector<uint32_t> types = blockTypes(readAll(path));
  // Bytes mixed between threads would fail the walk, and a lost frame would show in the count of
  // 4000. Two interfaces mean each port was described once.
  EXPECT_EQ(std::count(types.begin(), types.end(), epb), 2 * perThread);
  EXPECT_EQ(std::count(types.begin(), types.end(), idb), 2);
}

}  // namespace
}  // namespace platform::capture
