// The smallest Modbus/TCP to Modbus ASCII gateway, as a floor to measure VORTEN's gateway
// against: one thread, one request on the line at a time. poll() for a listener and the clients;
// from a client that is ready, read one MBAP frame, write it to the line as one ASCII frame, read
// the reply to its line feed, check its LRC and answer with the client's transaction id. No
// time-out, no retries, no queue: the clients take turns in poll()'s order.
//
// Usage: cgateway PORT DEVICE
//   listens on 127.0.0.1:PORT; DEVICE is the line (a pty or a tty, raw, 9600 baud).
// Runs until SIGTERM or SIGINT; a client that sends a malformed frame is closed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t mbapHeader = 7;  // transaction, protocol, length, unit
constexpr std::size_t pduMax = 253;
constexpr std::size_t asciiMax = 1 + 2 * (1 + pduMax + 1) + 2;  // ':', unit + PDU + LRC, CR LF

volatile std::sig_atomic_t stopAsked = 0;

void onStop(int) {
  stopAsked = 1;
}

int openRaw(const char* device) {
  const int fd = open(device, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  termios t{};
  if (tcgetattr(fd, &t) != 0) return -1;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  if (tcsetattr(fd, TCSANOW, &t) != 0) return -1;
  tcflush(fd, TCIOFLUSH);
  return fd;
}

int listenOn(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool readAll(int fd, uint8_t* to, std::size_t length) {
  for (std::size_t at = 0; at < length;) {
    const ssize_t n = recv(fd, to + at, length - at, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

constexpr char hexDigits[] = "0123456789ABCDEF";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// unit + PDU as ":" hex LRC CR LF; returns its length.
std::size_t asciiFrame(const uint8_t* bytes, std::size_t length, char* out) {
  std::size_t at = 0;
  uint8_t sum = 0;
  out[at++] = ':';
  const auto put = [&](uint8_t b) {
    out[at++] = hexDigits[b >> 4];
    out[at++] = hexDigits[b & 15];
  };
  for (std::size_t i = 0; i < length; ++i) {
    sum = static_cast<uint8_t>(sum + bytes[i]);
    put(bytes[i]);
  }
  put(static_cast<uint8_t>(-sum));
  out[at++] = '\r';
  out[at++] = '\n';
  return at;
}

// The reply's unit + PDU from ":" hex LRC CR LF; 0 when it is not a frame or its LRC is wrong.
std::size_t decodeReply(const char* text, std::size_t length, uint8_t* out) {
  const char* colon = static_cast<const char*>(std::memchr(text, ':', length));
  if (colon == nullptr) return 0;
  const std::size_t digits = length - static_cast<std::size_t>(colon + 1 - text) - 2;
  if (digits < 6 || digits % 2 != 0) return 0;
  uint8_t sum = 0;
  for (std::size_t i = 0; i < digits / 2; ++i) {
    const int hi = hexValue(colon[1 + 2 * i]);
    const int lo = hexValue(colon[2 + 2 * i]);
    if (hi < 0 || lo < 0) return 0;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
    sum = static_cast<uint8_t>(sum + out[i]);
  }
  return sum == 0 ? digits / 2 - 1 : 0;
}

// One reply from the line, to its line feed.
std::size_t readLine(int line, char* reply, std::size_t size) {
  std::size_t length = 0;
  while (length < size && (length == 0 || reply[length - 1] != '\n')) {
    const ssize_t n = read(line, reply + length, size - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    length += static_cast<std::size_t>(n);
  }
  return length;
}

// One request from the client, through the line, answered; false: the client is to be closed.
bool serve(int client, int line) {
  uint8_t frame[mbapHeader + pduMax];
  if (!readAll(client, frame, mbapHeader)) return false;
  const std::size_t length = static_cast<std::size_t>(frame[4] << 8 | frame[5]);
  if (frame[2] != 0 || frame[3] != 0 || length < 2 || length > 1 + pduMax) return false;
  if (!readAll(client, frame + mbapHeader, length - 1)) return false;

  char text[asciiMax];
  const std::size_t textLength = asciiFrame(frame + 6, length, text);
  if (write(line, text, textLength) != static_cast<ssize_t>(textLength)) return false;
  if (frame[6] == 0) return true;  // a broadcast: no reply

  char reply[asciiMax + 16];
  uint8_t answer[mbapHeader + pduMax];
  const std::size_t replyLength = readLine(line, reply, sizeof reply);
  std::size_t bytes = replyLength > 0 ? decodeReply(reply, replyLength, answer + 6) : 0;
  if (bytes == 0) {  // gateway target device failed to respond
    answer[6] = frame[6];
    answer[7] = static_cast<uint8_t>(frame[7] | 0x80);
    answer[8] = 0x0B;
    bytes = 3;
  }
  std::memcpy(answer, frame, 4);
  answer[4] = static_cast<uint8_t>(bytes >> 8);
  answer[5] = static_cast<uint8_t>(bytes & 0xFF);
  const std::size_t total = 6 + bytes;
  return send(client, answer, total, MSG_NOSIGNAL) == static_cast<ssize_t>(total);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: cgateway PORT DEVICE\n");
    return 2;
  }
  struct sigaction stop {};
  stop.sa_handler = onStop;
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  const int line = openRaw(argv[2]);
  if (line < 0) {
    std::perror(argv[2]);
    return 1;
  }
  const int listener = listenOn(std::atoi(argv[1]));
  if (listener < 0) {
    std::perror("listen");
    return 1;
  }
  std::vector<pollfd> set{{listener, POLLIN, 0}};
  while (stopAsked == 0) {
    if (poll(set.data(), set.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 1; i < set.size(); ++i) {
      if (set[i].revents == 0) continue;
      if (!serve(set[i].fd, line)) {
        close(set[i].fd);
        set[i].fd = -1;
      }
    }
    std::erase_if(set, [](const pollfd& p) { return p.fd < 0; });
    if ((set[0].revents & POLLIN) != 0) {
      const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        const int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        set.push_back({client, POLLIN, 0});
      }
    }
  }
  for (const pollfd& p : set) close(p.fd);
  close(line);
  return 0;
}
