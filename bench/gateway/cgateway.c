/* A minimal Modbus/TCP to Modbus ASCII gateway, for the bench only: one client at a time; accept,
 * read the MBAP header and PDU, write the ASCII frame, read the reply to its LF, answer. No
 * checks beyond the LRC's arithmetic and the hex digits: the least a gateway can do.
 *   cgateway PORT TTY */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

/* A socket read may return fewer bytes than asked, so this loops until n have arrived; end of
   stream and an error both give -1. */
static int readAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got <= 0) return -1;
    p += got;
    n -= (size_t)got;
  }
  return 0;
}

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

static void serve(int client, int line) {
  static const char digits[] = "0123456789ABCDEF";
  uint8_t head[7], pdu[260], reply[270];
  char frame[600], in[600];
  while (readAll(client, head, 7) == 0) {
    /* The MBAP length counts the unit byte, already read as head[6], so length - 1 bytes of PDU
       follow: a length of 6 reads 5 more. The limit of 254 is the unit plus a 253-byte PDU. */
    size_t length = (size_t)(head[4] << 8 | head[5]);
    if (length < 2 || length > 254 || readAll(client, pdu, length - 1) != 0) return;
    size_t n = 0;
    uint8_t lrc = head[6];
    frame[n++] = ':';
    frame[n++] = digits[head[6] >> 4];
    frame[n++] = digits[head[6] & 15];
    for (size_t i = 0; i < length - 1; ++i) {
      lrc = (uint8_t)(lrc + pdu[i]);
      frame[n++] = digits[pdu[i] >> 4];
      frame[n++] = digits[pdu[i] & 15];
    }
    /* Two's complement, so that unit, PDU and LRC add up to 0 modulo 256: 01 03 00 00 00 0A sums
       to 0E and gives F2. */
    lrc = (uint8_t)-lrc;
    frame[n++] = digits[lrc >> 4];
    frame[n++] = digits[lrc & 15];
    frame[n++] = '\r';
    frame[n++] = '\n';
    if (write(line, frame, n) != (ssize_t)n) return;
    size_t got = 0;
    while (got < sizeof in) {
      ssize_t r = read(line, in + got, sizeof in - got);
      if (r <= 0) return;
      got += (size_t)r;
      if (in[got - 1] == '\n') break;
    }
    size_t start = 0;
    while (start < got && in[start] != ':') ++start;
    size_t bytes = 0;
    /* The CR ends the loop, as it is no hex digit. Bytes land from reply[7] on, the LRC last. */
    for (size_t i = start + 1; i + 1 < got && hexValue(in[i]) >= 0; i += 2)
      reply[7 + bytes++] = (uint8_t)(hexValue(in[i]) << 4 | hexValue(in[i + 1]));
    /* The shortest reply is unit, function and LRC. */
    if (bytes < 3) return;
    bytes -= 1; /* the LRC */
    reply[0] = head[0];
    reply[1] = head[1];
    reply[2] = 0;
    reply[3] = 0;
    reply[4] = (uint8_t)(bytes >> 8);
    reply[5] = (uint8_t)bytes;
    /* Moves the unit and PDU down one place, to follow the six bytes before them. For
       :01030204D224, bytes is 5 and 11 bytes go out. */
    reply[6] = reply[7];
    for (size_t i = 0; i + 1 < bytes; ++i) reply[7 + i] = reply[8 + i];
    if (write(client, reply, 6 + bytes) != (ssize_t)(6 + bytes)) return;
  }
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  int line = open(argv[2], O_RDWR | O_NOCTTY);
  struct termios t;
  if (line < 0 || tcgetattr(line, &t) != 0) return 1;
  /* Without raw mode the terminal layer could echo bytes or translate the CR. */
  cfmakeraw(&t);
  tcsetattr(line, TCSANOW, &t);
  int listener = socket(AF_INET, SOCK_STREAM, 0), one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)atoi(argv[1]));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, (struct sockaddr*)&a, sizeof a) != 0 || listen(listener, 8) != 0) return 1;
  printf("listening\n");
  /* On a pipe stdout is block-buffered, and the loop below never ends to flush it. */
  fflush(stdout);
  for (;;) {
    int client = accept(listener, NULL, NULL);
    if (client < 0) continue;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    /* Returns only when this client is done; others wait in the listen backlog. */
    serve(client, line);
    close(client);
  }
}
