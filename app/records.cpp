#include "app/records.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "platform/host/capture/pcapngwriter.h"
#include "platform/host/lines/log/trafficlog.h"
#include "platform/host/process/exitpath.h"

namespace {

// The log's writer thread takes the mask of the thread that starts it: the program's signals
// are the main line's.
bool startLog(const std::string& path, std::string& error) {
  const sigset_t before = platform::blockAllButFaultSignals();
  const bool started = platform::startTrafficLog(path, error);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (started) platform::onWayOut(platform::finishTrafficLog);
  return started;
}

bool captureRunning = false;
std::string captureOpening;  // what the writer said while it opened the file

bool startCapture(const std::string& path, const char* prefix) {
  auto writer = std::make_unique<platform::capture::PcapngWriter>(path, [](std::string_view text) {
    if (captureRunning) {
      tell(std::string(text));
    } else {
      captureOpening = text;
    }
  });
  if (!writer->active()) {
    std::fprintf(stderr, "%s: %s\n", prefix, platform::shownText(captureOpening).c_str());
    return false;
  }
  captureRunning = true;
  platform::startCapture(std::move(writer));
  return true;
}

// The log and the capture in one file would leave neither readable. The log is opened first (and
// made, if it was not there), so the same file under another name is found as well.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return lstat(a.c_str(), &first) == 0 && lstat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

bool openRecords(const platform::HostOptions& host, const std::string& header, const char* prefix) {
  platform::tolerateFileSizeLimit();  // a log or a save at the limit fails its write
  std::string error;
  if (!host.logPath.empty() && !startLog(host.logPath, error)) {
    std::fprintf(stderr, "%s: cannot open the log %s: %s\n", prefix,
                 platform::shownText(host.logPath).c_str(), error.c_str());
    return false;
  }
  if (!host.logPath.empty() && !host.capturePath.empty() &&
      sameFile(host.logPath, host.capturePath)) {
    std::fprintf(stderr, "%s: the capture %s is the log's own file: not written\n", prefix,
                 platform::shownText(host.capturePath).c_str());
    return false;
  }
  if (!host.capturePath.empty() && !startCapture(host.capturePath, prefix)) return false;
  if (platform::TrafficLog* const log = platform::trafficLog()) log->header(header);
  return true;
}

void tell(const std::string& text) {
  std::fprintf(stderr, "VORTEN: %s\r\n", platform::shownText(text).c_str());
  if (platform::TrafficLog* const log = platform::trafficLog()) log->notice(text);
}
