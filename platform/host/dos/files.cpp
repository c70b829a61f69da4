// DOS file services on the host: binary streams in the current directory, each one remembered so
// that fcloseall can close them all. Every operation services a pending break first, as DOS did.
//
// - Only a regular file is a file here. Opening anything else for reading or writing (a
//   directory, a FIFO, a device, a link to one) fails as a file that cannot be opened does, and
//   never blocks: the file is opened without waiting (a FIFO's other end) and looked at first.
// - Opening for writing ("w", "wb") starts a save. The text goes to a new file beside the old one,
//   and closing the stream renames it over the old one once all of it is written: until then the
//   old file stays whole, and a write or close that fails leaves it as it was. The new file has no
//   name until it is put in place, where the file system can make one so (O_TMPFILE); elsewhere
//   it is VORTEN.CFG.XXXXXX, removed on every normal way out. It takes the old one's permissions
//   (and, where allowed, its owner); through a symbolic link, the file the link names is replaced
//   and the link stays.
// - Where the directory cannot take a new file but the file itself is writable, the file is
//   written in place: the text is kept until the stream is closed, then written over the start of
//   the old file in one call, and only then is what follows it cut away. The file never holds less
//   than a whole line, whenever the program is stopped; a write that fails puts the old start
//   back.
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
#include "platform/host/process/exitpath.h"
#include "platform/platform.h"

namespace platform {

namespace {

struct Stream {
  std::FILE* file = nullptr;
  bool save = false;
  std::string target;     // a save: the file it replaces
  std::string temporary;  // a save: the new file beside it, when it has a name
  bool unnamed = false;   // a save: the new file has no name yet (O_TMPFILE)
  int inPlace = -1;       // a save in place: the file itself; `file` then writes to `text`
  char* text = nullptr;
  std::size_t textSize = 0;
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

// The file itself, written in place at the close; `existing` is its descriptor, or -1. What the
// caller writes meanwhile is kept in memory.
std::FILE* openInPlace(Stream& slot, const char* name, int existing) {
  // Read as well, where allowed: a failed write puts back what it overwrote.
  int fd = open(name, O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd >= 0 && existing >= 0) close(existing);
  if (fd < 0)
    fd = existing >= 0 ? existing : open(name, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return nullptr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::FILE* file = open_memstream(&slot.text, &slot.textSize);
  if (file == nullptr) {
    close(fd);
    return nullptr;
  }
  slot.inPlace = fd;
  return file;
}

// The new text over the start of the file in one call, then the rest of the old text cut away;
// the old start put back when that fails. True when the file holds the new text alone.
bool writeOver(int fd, const char* text, std::size_t size) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  std::string old(size, '\0');
  const ssize_t had = pread(fd, old.data(), size, 0);
  const ssize_t wrote = pwrite(fd, text, size, 0);
  if (wrote == static_cast<ssize_t>(size) && ftruncate(fd, static_cast<off_t>(size)) == 0 &&
      (fsync(fd) == 0 || errno == EINVAL)) {
    return true;
  }
  const int error = errno;
  if (wrote > 0 && had > 0) (void)!pwrite(fd, old.data(), static_cast<std::size_t>(had), 0);
  if (wrote > 0 && st.st_size < wrote) (void)!ftruncate(fd, st.st_size);
  errno = error;
  return false;
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The new file of a save: without a name where the file system allows it, else a temporary
// name beside the target; -1 when the directory takes no new file.
int newSaveFile(Stream& slot) {
#ifdef O_TMPFILE
  const int fd = open(directoryOf(slot.target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    slot.unnamed = true;
    return fd;
  }
#endif
  std::string temporary = slot.target + ".XXXXXX";
  const int named = mkostemp(temporary.data(), O_CLOEXEC);
  if (named < 0) return -1;
  removeOnFatalSignal(temporary.c_str());
  slot.temporary = std::move(temporary);
  return named;
}

// A save's file without a name gets one beside the target, at random (linkat does not replace),
// and is renamed over the target at once.
bool nameAndReplace(int fd, const std::string& target) {
  const std::string viaProc = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%06lx",
                  static_cast<unsigned long>(random()) & 0xFFFFFFUL);
    const std::string name = target + suffix;
    const bool linked =
        linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0 ||
        linkat(AT_FDCWD, viaProc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    if (!linked && errno == EEXIST) continue;
    if (!linked) return false;
    removeOnFatalSignal(name.c_str());
    const bool replaced = std::rename(name.c_str(), target.c_str()) == 0;
    const int error = errno;
    if (!replaced) unlink(name.c_str());
    keepOnFatalSignal();
    errno = error;
    return replaced;
  }
  return false;
}

// A normal way out while a save is open (it holds the breaks back, but the end may come another
// way) leaves no temporary behind; a fatal signal removes it through the exit path.
void removeTemporaries() {
  for (Stream& slot : streams) {
    if (slot.save && !slot.temporary.empty()) unlink(slot.temporary.c_str());
  }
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
  slot.unnamed = false;
  if (!saveTarget(name, slot.target)) return openInPlace(slot, name, existing);

  const int fd = newSaveFile(slot);
  if (fd < 0) return openInPlace(slot, name, existing);  // the directory takes no new file
  onWayOut(removeTemporaries);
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
    if (!slot.temporary.empty()) unlink(slot.temporary.c_str());
    keepOnFatalSignal();
    slot.temporary.clear();
    return nullptr;
  }
  return file;
}

// Writes the save out and puts it in place; 0, or EOF when it could not be completed (the old
// file is then as it was).
int closeSave(Stream& slot) {
  if (slot.inPlace >= 0) {
    bool written = std::fclose(slot.file) == 0;
    written = written && writeOver(slot.inPlace, slot.text, slot.textSize);
    close(slot.inPlace);
    std::free(slot.text);
    return written ? 0 : EOF;
  }
  bool written = std::fflush(slot.file) == 0;
  written = (fsync(fileno(slot.file)) == 0 || errno == EINVAL) && written;  // EINVAL: no sync
  if (slot.unnamed && written) written = nameAndReplace(fileno(slot.file), slot.target);
  written = std::fclose(slot.file) == 0 && written;
  if (!slot.temporary.empty()) {
    if (written) written = std::rename(slot.temporary.c_str(), slot.target.c_str()) == 0;
    if (!written) unlink(slot.temporary.c_str());
    keepOnFatalSignal();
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
