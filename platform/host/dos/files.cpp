// DOS file services on the host: binary streams in the current directory, each one remembered so
// that fcloseall can close them all. Every operation services a pending break first, as DOS did.
//
// - Only a regular file is a file here. Opening anything else for reading or writing (a
//   directory, a FIFO, a device, a link to one) fails as a file that cannot be opened does, and
//   never blocks: the file is opened without waiting (a FIFO's other end) and looked at first.
// - Opening for writing ("w", "wb") starts a save. The text goes to a new file beside the old one,
//   and closing the stream renames it over the old one once all of it is written: until then the
//   old file stays whole, and a write or close that fails leaves it as it was. The new file takes
//   the old one's permissions (and, where allowed, its owner); through a symbolic link, the file
//   the link names is replaced and the link stays. Where the directory cannot take a new file but
//   the file itself is writable, the file is written in place, as a plain fopen would.
// - While a save is open the break signals are held back, so that a break that arrives meanwhile
//   is acted on when the save is closed, and so is SIGXFSZ, so that a file-size limit fails the
//   write (EFBIG, reported by fclose) instead of ending the program.
// - Other modes ("a", "r+", ...) are plain fopen; the system does not use them.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/host/dos/breaks.h"
#include "platform/platform.h"

namespace platform {

namespace {

struct Stream {
  std::FILE* file = nullptr;
  bool save = false;
  std::string target;     // a save: the file it replaces
  std::string temporary;  // a save: the new file beside it, or empty when written in place
};

// Every stream opened through fopen, so that fcloseall can close them all.
constexpr std::size_t maxStreams = 16;
Stream streams[maxStreams];

// Saves open, and the signal mask from before the first of them.
int savesOpen = 0;
sigset_t maskBeforeSaves;

Stream* freeSlot() {
  for (Stream& slot : streams) {
    if (slot.file == nullptr) return &slot;
  }
  return nullptr;
}

Stream* slotOf(std::FILE* file) {
  for (Stream& slot : streams) {
    if (slot.file == file) return &slot;
  }
  return nullptr;
}

bool opensForReading(const char* mode) {
  return mode[0] == 'r' && std::strchr(mode, '+') == nullptr;
}
bool opensForSaving(const char* mode) {
  return mode[0] == 'w' && std::strchr(mode, '+') == nullptr;
}

// ---- Regular files only, without blocking ------------------------------------------------------

// fd, taken over by the stream, when it is a regular file; otherwise fd is closed and null.
std::FILE* streamOnRegular(int fd, const char* mode) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    errno = error;
    return nullptr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // a regular file's reads never wait
  std::FILE* file = fdopen(fd, mode);
  if (file == nullptr) close(fd);
  return file;
}

std::FILE* openForReading(const char* name, const char* mode) {
  const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  return fd < 0 ? nullptr : streamOnRegular(fd, mode);
}

// ---- Saves -----------------------------------------------------------------------------------

void holdSignals() {
  if (savesOpen++ > 0) return;
  sigset_t held = breaks::signalSet();
  sigaddset(&held, SIGXFSZ);
  pthread_sigmask(SIG_BLOCK, &held, &maskBeforeSaves);
}

// A file-size limit that failed a write raised SIGXFSZ, held back meanwhile; the failed write is
// the result, so the signal is taken away before the mask goes back. A held break is let in.
void releaseSignals() {
  if (--savesOpen > 0) return;
  const int error = errno;
  sigset_t pending;
  sigpending(&pending);
  if (sigismember(&pending, SIGXFSZ) == 1) {
    sigset_t fileSize;
    sigemptyset(&fileSize);
    sigaddset(&fileSize, SIGXFSZ);
    const timespec noWait{};
    sigtimedwait(&fileSize, nullptr, &noWait);
  }
  pthread_sigmask(SIG_SETMASK, &maskBeforeSaves, nullptr);
  errno = error;
}

mode_t newFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// The file a save of `name` replaces: a symbolic link is followed to the file it names. False for
// a link that names no file yet: that one is written in place.
bool saveTarget(const char* name, std::string& target) {
  if (char* real = realpath(name, nullptr)) {
    target = real;
    std::free(real);
    return true;
  }
  struct stat st {};
  target = name;
  return lstat(name, &st) != 0;
}

// The file itself, emptied and written in place; `existing` is its descriptor, or -1.
std::FILE* openInPlace(const char* name, int existing, const char* mode) {
  const int fd =
      existing >= 0 ? existing : open(name, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* file = streamOnRegular(fd, mode);
  if (file != nullptr && ftruncate(fileno(file), 0) != 0) {
    const int error = errno;
    std::fclose(file);
    errno = error;
    return nullptr;
  }
  return file;
}

std::FILE* openSave(Stream& slot, const char* name, const char* mode) {
  // The file as it stands, if it exists: a regular file that may be written.
  const int existing = open(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (existing >= 0 && (fstat(existing, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(existing);
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return nullptr;
  }
  if (existing < 0 && errno != ENOENT) return nullptr;  // not writable, a directory, a lone FIFO
  slot.temporary.clear();
  if (!saveTarget(name, slot.target)) return openInPlace(name, existing, mode);

  std::string temporary = slot.target + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return openInPlace(name, existing, mode);  // the directory takes no new file
  if (existing >= 0) {
    fchmod(fd, st.st_mode & 07777);
    (void)!fchown(fd, st.st_uid, st.st_gid);  // kept where allowed
    close(existing);
  } else {
    fchmod(fd, newFileMode());
  }
  std::FILE* file = fdopen(fd, mode);
  if (file == nullptr) {
    close(fd);
    unlink(temporary.c_str());
    return nullptr;
  }
  slot.temporary = std::move(temporary);
  return file;
}

// Writes the save out and puts it in place; 0, or EOF when it could not be completed (the old
// file is then as it was, unless the save was in place).
int closeSave(Stream& slot) {
  bool written = std::fflush(slot.file) == 0;
  written = (fsync(fileno(slot.file)) == 0 || errno == EINVAL) && written;  // EINVAL: no sync
  written = std::fclose(slot.file) == 0 && written;
  if (!slot.temporary.empty()) {
    if (written) written = std::rename(slot.temporary.c_str(), slot.target.c_str()) == 0;
    if (!written) unlink(slot.temporary.c_str());
  }
  return written ? 0 : EOF;
}

// Closes the stream of a slot; 0, or EOF when it could not be written out.
int closeSlot(Stream& slot) {
  const int result = slot.save ? closeSave(slot) : std::fclose(slot.file);
  if (slot.save) releaseSignals();
  slot = Stream{};
  return result;
}

}  // namespace

std::FILE* fopen(const char* name, const char* mode) {
  breaks::servicePending();
  Stream* slot = freeSlot();
  if (slot == nullptr) {
    errno = EMFILE;
    return nullptr;
  }
  std::FILE* file = nullptr;
  if (opensForReading(mode)) {
    file = openForReading(name, mode);
  } else if (opensForSaving(mode)) {
    holdSignals();
    file = openSave(*slot, name, mode);
    if (file == nullptr) releaseSignals();
    slot->save = file != nullptr;
  } else {
    file = std::fopen(name, mode);
  }
  slot->file = file;
  return file;
}

char* fgets(char* buf, int count, std::FILE* stream) {
  breaks::servicePending();
  return stream != nullptr ? std::fgets(buf, count, stream) : nullptr;
}

int fprintf(std::FILE* stream, const char* format, ...) {
  breaks::servicePending();
  if (stream == nullptr) return -1;
  va_list args;
  va_start(args, format);
  const int written = std::vfprintf(stream, format, args);
  va_end(args);
  return written;
}

// A save's break, held back while it was open, is acted on once it is in place.
int fclose(std::FILE* stream) {
  Stream* slot = stream != nullptr ? slotOf(stream) : nullptr;
  const bool save = slot != nullptr && slot->save;
  if (!save) breaks::servicePending();
  if (stream == nullptr) return EOF;
  // EOF when the buffered rest could not be written out (a full disk, a file-size limit).
  const int result = slot != nullptr ? closeSlot(*slot) : std::fclose(stream);
  if (save) breaks::servicePending();
  return result;
}

// Saves still open are written out and put in place, as fclose does.
int fcloseall() {
  breaks::servicePending();
  int closed = 0;
  for (Stream& slot : streams) {
    if (slot.file == nullptr) continue;
    closeSlot(slot);
    ++closed;
  }
  return closed;
}

}  // namespace platform
