// DOS file services on the host: binary streams in the current directory, each one remembered so
// that fcloseall can close them all. Every operation services a pending break first, as DOS did.
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "platform/host/breaks.h"
#include "platform/platform.h"

namespace platform {

namespace {

// Every stream opened through fopen, so that fcloseall can close them all.
constexpr std::size_t maxStreams = 16;
std::FILE* openStreams[maxStreams] = {};

std::FILE** freeStreamSlot() {
  for (std::FILE*& slot : openStreams) {
    if (slot == nullptr) return &slot;
  }
  return nullptr;
}

void forgetStream(std::FILE* stream) {
  for (std::FILE*& slot : openStreams) {
    if (slot == stream) slot = nullptr;
  }
}

}  // namespace

std::FILE* fopen(const char* name, const char* mode) {
  breaks::servicePending();
  std::FILE** slot = freeStreamSlot();
  if (slot == nullptr) {
    errno = EMFILE;
    return nullptr;
  }
  *slot = std::fopen(name, mode);
  return *slot;
}

char* fgets(char* buf, int count, std::FILE* stream) {
  breaks::servicePending();
  return std::fgets(buf, count, stream);
}

int fprintf(std::FILE* stream, const char* format, ...) {
  breaks::servicePending();
  va_list args;
  va_start(args, format);
  const int written = std::vfprintf(stream, format, args);
  va_end(args);
  return written;
}

int fclose(std::FILE* stream) {
  breaks::servicePending();
  if (stream == nullptr) return EOF;
  forgetStream(stream);
  // EOF when the buffered rest could not be written out (a full disk, /dev/full).
  return std::fclose(stream);
}

int fcloseall() {
  breaks::servicePending();
  int closed = 0;
  for (std::FILE*& slot : openStreams) {
    if (slot == nullptr) continue;
    std::fclose(slot);
    slot = nullptr;
    ++closed;
  }
  return closed;
}

}  // namespace platform
