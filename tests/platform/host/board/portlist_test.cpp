// The listing of --list: the ports as wired, and the links of a by-id directory.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/host/board/hostoptions.h"
#include "platform/host/board/portlist.h"
#include "platform/host/lines/tty/serialopen.h"
#include "tests/support/pty.h"

namespace {

class PortListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    char dirTemplate[] = "/tmp/vorten-portlist-XXXXXX";
    dir_ = mkdtemp(dirTemplate);
    options_.comDevice = {pty_.slave(), pty_.slave(), dir_ + "/gone", "/dev/zero"};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  testpty::Pty pty_;
  platform::HostOptions options_;
  std::string dir_;
};

TEST_F(PortListTest, ports_say_whether_they_can_be_had_and_links_what_they_point_at) {
  const std::string byId = dir_ + "/by-id";
  std::filesystem::create_directory(byId);
  std::filesystem::create_symlink(pty_.slave(), byId + "/usb-Maker_Adapter-if00");
  std::filesystem::create_symlink("../gone", byId + "/usb-Another-if00");
  const platform::SerialDevice held = platform::openSerialDevice(pty_.slave());
  ASSERT_EQ(held.status, platform::SerialStatus::opened);

  EXPECT_EQ(platform::portList(options_, byId),
            "COM1  " + pty_.slave() + "  (--com1): in use by another program\n" + "COM2  " +
                pty_.slave() + "  (--com2): in use by another program\n" + "COM3  " + dir_ +
                "/gone  (--com3): No such file or directory\n" +
                "COM4  /dev/zero  (--com4): not a serial device\n" + "Serial devices in " + byId +
                ":\n" + "  usb-Another-if00 -> ../gone\n" + "  usb-Maker_Adapter-if00 -> " +
                pty_.slave() + "\n");
  platform::releaseSerialDevice(held.fd);
  EXPECT_EQ(platform::portList(options_, byId)
                .rfind("COM1  " + pty_.slave() + "  (--com1): can be opened\n", 0),
            0u);
}

TEST_F(PortListTest, no_by_id_directory_is_said_in_one_line) {
  const std::string text = platform::portList(options_, dir_ + "/none");
  EXPECT_NE(text.find("\nNo serial devices in " + dir_ + "/none.\n"), std::string::npos) << text;
}

}  // namespace
