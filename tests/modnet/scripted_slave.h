// The scripted slave of the transaction tests: a synchronous machine whose COM1 is a MemLine
// with a scripted slave that answers each request (up to its LF) with the reply the case gives,
// at once or paced over the ticks after the request. The clock is a fake one that moves only
// while the transaction waits, so a time-out costs no real time.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modbus/modnet.h"
#include "platform/host/board/hostrunner.h"
#include "platform/testing/fakeclock.h"
#include "platform/testing/memline.h"
#include "platform/testing/syncrunner.h"

namespace scripted {

inline std::string lrcFrame(const std::string& hex) {
  unsigned sum = 0;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    sum += std::stoul(hex.substr(i, 2), nullptr, 16);
  char lrc[3];
  std::snprintf(lrc, sizeof lrc, "%02X", (256 - sum % 256) % 256);
  return ":" + hex + lrc + "\r\n";
}

// ':', `digits` zeros, CR LF.
inline std::string zerosFrame(std::size_t digits) {
  std::string text(digits + 3, '0');
  text.front() = ':';
  text[digits + 1] = '\r';
  text[digits + 2] = '\n';
  return text;
}

// A fake clock that tells the test each time a wait moves it on to the next tick.
class PacedClock : public platform::FakeClock {
 public:
  void advanceIdle() override {
    FakeClock::advanceIdle();
    if (onTick) onTick();
  }
  std::function<void()> onTick;
};

// A reply delivered over time: `chunk` characters of `text` every `everyTicks` ticks, the first
// `firstTick` ticks after the request; an endless one repeats its text for ever.
struct Feed {
  std::string text;
  int firstTick;
  int everyTicks;
  std::size_t chunk;
  bool endless;
};

class ModNet : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::installClock(&clock_);
    platform::Lines lines;
    auto line = std::make_unique<platform::MemLine>();
    line_ = line.get();
    lines[0] = std::move(line);
    machine_ = std::make_unique<platform::SyncRunner>(std::move(lines));
    platform::installRunner(machine_.get());
    line_->onSend([this](uint8_t byte) {
      request_ += static_cast<char>(byte);
      if (byte != '\n') return;
      if (!replies_.empty()) {
        line_->inject(replies_.front());
        replies_.erase(replies_.begin());
      }
      if (feed_) {
        sentAt_ = platform::biosTicks();
        fed_ = 0;
        nextChunk_ = feed_->firstTick;
        feedDue();
      }
    });
    clock_.onTick = [this] {
      feedDue();
      lateDue();
    };
    unitAddress = 1;
    modForgetFailures();
    com.Init(COM1, static_cast<dataFmt>(_7BIT | _2STOP), _9600);
    com.ModemControlOn(1);
    com.ModemControlOn(2);
  }

  void TearDown() override {
    com.Disable();
    platform::installRunner(nullptr);
    platform::installClock(nullptr);
  }

  void answerWith(std::string reply) { replies_.push_back(std::move(reply)); }

  // Throws away what the line and the receive ring still hold.
  void drainLine() {
    do {
      while (com.InStat() != 0) com.Recv();
      machine_->step();
    } while (line_->waiting() != 0 || com.InStat() != 0);
  }

  // A reply that comes by itself at a tick, whatever was asked: a slave answering late.
  void replyLateAt(int32_t tick, std::string reply) { late_.emplace_back(tick, std::move(reply)); }
  void lateDue() {
    for (auto it = late_.begin(); it != late_.end();) {
      if (platform::biosTicks() < it->first) {
        ++it;
        continue;
      }
      line_->inject(it->second);
      it = late_.erase(it);
    }
  }

  // Injects the chunks of the feed that are due by now.
  void feedDue() {
    if (!feed_) return;
    while (platform::biosTicks() - sentAt_ >= nextChunk_) {
      if (fed_ >= feed_->text.size()) {
        if (!feed_->endless) return;
        fed_ = 0;
      }
      line_->inject(std::string_view(feed_->text).substr(fed_, feed_->chunk));
      fed_ += feed_->chunk;
      nextChunk_ += feed_->everyTicks;
    }
  }

  PacedClock clock_;
  platform::MemLine* line_ = nullptr;
  std::unique_ptr<platform::SyncRunner> machine_;
  std::string request_;
  std::vector<std::string> replies_;
  std::optional<Feed> feed_;
  std::vector<std::pair<int32_t, std::string>> late_;
  int32_t sentAt_ = 0;
  std::size_t fed_ = 0;
  int nextChunk_ = 0;
};

}  // namespace scripted
