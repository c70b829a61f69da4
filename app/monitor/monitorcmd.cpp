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

#include "app/command/output.h"
#include "app/monitor/listenline.h"
#include "app/monitor/monitor.h"
#include "app/monitor/monitoroptions.h"
#include "app/monitor/monitorview.h"
#include "app/monitor/tocapture.h"
#include "app/output/sink.h"
#include "app/output/terminal.h"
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
  output::TerminalSize size;
};

Terminal terminalOf(const Settings& settings) {
  Terminal t;
  t.live = settings.output == OutputForm::text && isatty(1) == 1;
  if (t.live) {
    t.size = output::terminalSizeOf(1);
    output::watchResizes();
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
        view_(terminal_.size.rows, terminal_.size.columns),
        sink_(output::makeSink(command::sinkForm(settings.output), stdout)),
        decoder_([this](const Record& r) { show(r); }, decoderOptions(settings)),
        device_(devicePath(settings.line)) {}

  // Gives the exit status: a failed output has its own.
  int run();

 private:
  static Options decoderOptions(const Settings& s) {
    return {.replyTimeoutNs = int64_t{s.replyTimeoutMs} * 1'000'000};
  }
  bool ended() const {
    return (settings_.frameCount > 0 && frames_ >= settings_.frameCount) || !sink_->writing();
  }
  void show(const Record& record);
  void takeWaiting();
  void refresh(bool now);
  std::string title() const;
  LineCounts lineCounts() const;

  const Settings& settings_;
  platform::capture::FrameSink* capture_;
  Terminal terminal_;
  LiveView view_;
  std::unique_ptr<output::Sink> sink_;
  uint32_t resizes_ = output::resizesSeen();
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
  if (terminal_.live)
    view_.add(textRecord(r, at));
  else
    sink_->put(recordEntry(r, at));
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

// The live view at most every redrawEvery, and at once after a resize.
void Watch::refresh(bool now) {
  if (!terminal_.live) return;
  const auto t = std::chrono::steady_clock::now();
  const bool resized = output::resizesSeen() != resizes_;
  if (!now && !resized && t - lastDraw_ < redrawEvery) return;
  lastDraw_ = t;
  if (resized) {
    resizes_ = output::resizesSeen();
    view_.resize(output::terminalSizeOf(1));
  }
  sink_->raw(view_.draw(title(), decoder_));
}

LineCounts Watch::lineCounts() const {
  const lineErrors errors = com.LineErrors();
  return {errors.parity, errors.framing, errors.overrun, rxDropped.load()};
}

int Watch::run() {
  sink_->header(csvColumns());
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
  sink_->finish();
  if (sink_->state() == output::OutputState::failed) {
    shell::complain("standard output: " + sink_->failure());
    return shell::exitOutputFailed;
  }
  return shell::exitOk;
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
  run.body = [&capture, &settings] { return Watch(settings, capture.get()).run(); };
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
