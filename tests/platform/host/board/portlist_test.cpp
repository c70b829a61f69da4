// The listing of --list: the ports as wired, and the links of a by-id directory.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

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

// wire:PATH is a pty opened as the wire line opens it: a terminal, held by nobody in particular.
TEST_F(PortListTest, a_wire_line_says_whether_its_pty_can_be_opened) {
  options_.comDevice = {"wire:" + pty_.slave(), "WIRE:" + pty_.slave(), "wire:" + dir_ + "/gone",
                        "wire:/dev/zero"};
  const std::string text = platform::portList(options_, dir_ + "/none");
  EXPECT_EQ(text.substr(0, text.find("No serial devices")),
            "COM1  wire:" + pty_.slave() + "  (--com1): can be opened\n" +
                "COM2  WIRE:" + pty_.slave() + "  (--com2): can be opened\n" +
                "COM3  wire:" + dir_ + "/gone  (--com3): No such file or directory\n" +
                "COM4  wire:/dev/zero  (--com4): not a terminal\n");
}

TEST_F(PortListTest, no_by_id_directory_is_said_in_one_line) {
  const std::string text = platform::portList(options_, dir_ + "/none");
  EXPECT_NE(text.find("\nNo serial devices in " + dir_ + "/none.\n"), std::string::npos) << text;
}

// A socket on 127.0.0.1: listening (the accept queue takes a connection with nobody accepting),
// or bound only (a connection is refused).
struct Loopback {
  explicit Loopback(bool listens) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), length);
    if (listens) listen(fd, 4);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
  }
  ~Loopback() { close(fd); }
  std::string url(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
  }
  int fd;
  uint16_t port;
};

TEST(PortList, network_lines_say_whether_their_server_is_there) {
  const Loopback listening(true);
  const Loopback refusing(false);
  const Loopback comPort(true);
  // A server that takes the COM port option, as a device server does at once.
  std::thread server([&] {
    const int client = accept(comPort.fd, nullptr, nullptr);
    const uint8_t doComPort[] = {255, 253, 44};
    (void)!write(client, doComPort, sizeof doComPort);
    uint8_t buf[16];
    (void)!read(client, buf, sizeof buf);  // until the probe closes
    close(client);
  });
  struct Case {
    std::string address;
    std::string said;
  };
  const Case cases[] = {
      {listening.url("tcp"), "listening"},
      {refusing.url("rfc2217"), "Connection refused"},
      {comPort.url("rfc2217"), "listening; takes the COM port option"},
      {listening.url("rfc2217"), "listening; did not answer the COM port option"},
      {"tcp://no-such-host.invalid:2217",
       "cannot resolve no-such-host.invalid: " + std::string(gai_strerror(EAI_NONAME))},
      {"tcp://127.0.0.1:0", "bad address: the port must be a number from 1 to 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    platform::HostOptions options;
    options.comDevice[0] = c.address;
    const std::string text = platform::portList(options, "/nonexistent", 300'000'000);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              "COM1  " + c.address + "  (--com1): " + c.said + "\n");
  }
  server.join();
}

}  // namespace
