#include "app/monitor/monitorcmd.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/monitor/listenline.h"
#include "app/monitor/monitor.h"
#include "app/monitor/monitoroptions.h"
#include "app/monitor/monitorview.h"
#include "app/monitor/tocapture.h"
#include "app/shell/startup.h"
#include "modbus/modnet.h"
#include "platform/host/board/hostoptions.h"
#include "platform/host/capture/pcapngwriter.h"
#include "platform/platform.h"
#include "timers/pctimer.h"

namespace monitor {

namespace {

using shell::OutputForm;

constexpr const char* portName = "COM1";
constexpr int64_t nsPerUs = 1000;
constexpr auto redrawEvery = std::chrono::milliseconds(100);

// Time since the watch began, on the fine clock, which goes back to 0 at midnight.
class LineClock {
 public:
  int64_t nowNs() {
    const int64_t reading = pcMicros();
    int64_t span = reading - last_;
    if (span < -halfDayUs) {
      span = pcMicrosSince(last_);  // past midnight
    } else if (span < 0) {
      return totalUs_ * nsPerUs;  // no reading goes back in time
    }
    last_ = reading;
    totalUs_ += span;
    return totalUs_ * nsPerUs;
  }

 private:
  static constexpr int64_t halfDayUs = 12LL * 3600 * 1000 * 1000;
  int64_t last_ = pcMicros();
  int64_t totalUs_ = 0;
};

struct Terminal {
  bool live = false;  // text on a terminal: the view redrawn in place
  int rows = 0;
  int columns = 0;
};

Terminal terminalOf(const Settings& settings) {
  Terminal t;
  t.live = settings.output == OutputForm::text && isatty(1) == 1;
  winsize size{};
  if (t.live && ioctl(1, TIOCGWINSZ, &size) == 0) {
    t.rows = size.ws_row;
    t.columns = size.ws_col;
  }
  return t;
}

std::string devicePath(const shell::LineOptions& line) {
  platform::HostOptions host;
  host.comDevice[0] = line.device;
  return platform::comDevice(host, 0).path;
}

class Watch {
 public:
  Watch(const Settings& settings, platform::capture::FrameSink* capture)
      : settings_(settings),
        capture_(capture),
        terminal_(terminalOf(settings)),
        view_(terminal_.rows, terminal_.columns),
        decoder_([this](const Record& r) { show(r); }, decoderOptions(settings)),
        device_(devicePath(settings.line)) {}

  void run();

 private:
  static Options decoderOptions(const Settings& s) {
    return {.replyTimeoutNs = int64_t{s.replyTimeoutMs} * 1'000'000};
  }
  bool ended() const { return settings_.frameCount > 0 && frames_ >= settings_.frameCount; }
  void show(const Record& record);
  void takeWaiting();
  void refresh(bool now);
  std::string title() const;
  LineCounts lineCounts() const;

  const Settings& settings_;
  platform::capture::FrameSink* capture_;
  Terminal terminal_;
  LiveView view_;
  Decoder decoder_;
  std::string device_;
  LineClock clock_;
  shell::Stop stop_{true};  // a break, or q typed on the terminal
  const WallTime wallStart_ = std::chrono::system_clock::now();
  const int64_t wallStartNs_ =
      std::chrono::duration_cast<std::chrono::nanoseconds>(wallStart_.time_since_epoch()).count();
  std::chrono::steady_clock::time_point lastDraw_{};
  int64_t frames_ = 0;
};

void Watch::show(const Record& r) {
  if (r.kind == RecordKind::frame) ++frames_;
  if (capture_ != nullptr) toCapture(r, portName, wallStartNs_, *capture_);
  const WallTime at = wallStart_ + std::chrono::nanoseconds(r.startNs);
  switch (settings_.output) {
    case OutputForm::text:
      if (terminal_.live) {
        view_.add(textRecord(r, at));
      } else {
        std::fputs(textRecord(r, at).c_str(), stdout);
      }
      break;
    case OutputForm::csv:
      std::fputs(csvRecord(r, at).c_str(), stdout);
      break;
    case OutputForm::json:
      std::fputs(jsonRecord(r, at).c_str(), stdout);
      break;
  }
}

// Every character the receive ring holds, each at the time it is taken.
void Watch::takeWaiting() {
  for (int16_t c = 0; !ended() && (c = com.Recv()) >= 0;)
    decoder_.feed(static_cast<uint8_t>(c), clock_.nowNs());
}

std::string Watch::title() const {
  char text[200];
  std::snprintf(text, sizeof text,
                "vorten monitor  %s  %d %s  %lld frames  clock resolution %.3f ms  (Ctrl-C ends)",
                device_.c_str(), settings_.line.baud, shell::lineFormatName(settings_.line.format),
                static_cast<long long>(frames_), static_cast<double>(pcMicrosResolution()) / 1e3);
  return text;
}

void Watch::refresh(bool now) {
  if (terminal_.live) {
    const auto t = std::chrono::steady_clock::now();
    if (!now && t - lastDraw_ < redrawEvery) return;
    lastDraw_ = t;
    std::fputs(view_.draw(title(), decoder_).c_str(), stdout);
  }
  std::fflush(stdout);
}

LineCounts Watch::lineCounts() const {
  const lineErrors errors = com.LineErrors();
  return {errors.parity, errors.framing, errors.overrun, rxDropped.load()};
}

void Watch::run() {
  if (settings_.output == OutputForm::csv) std::fputs(csvHeader().c_str(), stdout);
  refresh(true);
  while (!ended()) {
    takeWaiting();
    if (ended()) break;
    decoder_.tick(clock_.nowNs());
    refresh(false);
    if (stop_.asked()) break;
    platform::halt();
  }
  const int64_t endNs = clock_.nowNs();
  decoder_.finish(endNs);
  refresh(true);
  std::fputs(summary(decoder_, static_cast<uint64_t>(frames_), endNs,
                     pcMicrosResolution() * nsPerUs, lineCounts())
                 .c_str(),
             stderr);
}

// The writer's notices name the file and what went wrong.
std::unique_ptr<platform::capture::PcapngWriter> openCapture(const std::string& path) {
  if (path.empty()) return nullptr;
  return std::make_unique<platform::capture::PcapngWriter>(
      path, [](std::string_view text) { shell::complain(std::string(text)); });
}

int watchLine(const Settings& settings) {
  std::unique_ptr<platform::capture::PcapngWriter> capture;
  shell::LineRun run;
  run.name = "monitor";
  run.line = settings.line;
  run.line.readOnly = true;  // opened read-only: nothing is ever sent, DTR and RTS stay off
  run.open = openListening;  // OUT2 only
  run.prepare = [&capture, &settings] {
    capture = openCapture(settings.pcapPath);
    return capture && !capture->active() ? shell::exitLogFailed : shell::exitOk;
  };
  run.body = [&capture, &settings] {
    Watch(settings, capture.get()).run();
    return shell::exitOk;
  };
  return shell::runOnLine(run);
}

}  // namespace

bool isMonitor(const char* word) {
  return word != nullptr && std::string_view(word) == "monitor";
}

int runMonitor(int argc, char** argv) {
  const ParsedSettings parsed = parseSettings(std::vector<std::string>(argv, argv + argc));
  if (!parsed.error.empty()) return shell::badCommandLine("monitor", parsed.error);
  if (parsed.settings.help) {
    std::fputs(monitorUsage().c_str(), stdout);
    return shell::exitOk;
  }
  if (const std::string why = shell::unsupportedSpeed(parsed.settings.line); !why.empty())
    return shell::badCommandLine("monitor", why);
  return watchLine(parsed.settings);
}

}  // namespace monitor
