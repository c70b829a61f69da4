#include "platform/testing/memline.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

MemLine::MemLine() : eventFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

MemLine::~MemLine() {
  if (eventFd_ >= 0) close(eventFd_);
}

void MemLine::signal() {
  const uint64_t one = 1;
  if (eventFd_ >= 0) (void)!write(eventFd_, &one, sizeof one);
}

void MemLine::activate() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++activations_;
}

void MemLine::setParams(const LineParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  params_ = params;
}

bool MemLine::send(uint8_t byte) {
  std::function<void(uint8_t)> peer;
  bool free;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(static_cast<char>(byte));
    busy_ = hold_;
    free = !busy_;
    peer = peer_;
  }
  if (peer) peer(byte);  // outside the lock: the peer may inject an answer
  return free;
}

bool MemLine::txBusy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return busy_;
}

void MemLine::setModem(bool dtr, bool rts) {
  std::lock_guard<std::mutex> lock(mutex_);
  dtr_ = dtr;
  rts_ = rts;
}

ModemInputs MemLine::modemInputs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inputs_;
}

int MemLine::receive() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (rx_.empty()) return -1;
  const uint8_t byte = rx_.front();
  rx_.pop_front();
  return byte;
}

short MemLine::events() const {
  return POLLIN;
}

void MemLine::service(short revents) {
  uint64_t count;
  if ((revents & POLLIN) != 0) (void)!read(eventFd_, &count, sizeof count);
}

void MemLine::inject(std::string_view bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rx_.insert(rx_.end(), bytes.begin(), bytes.end());
  }
  signal();
}

void MemLine::setModemInputs(const ModemInputs& inputs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inputs_ = inputs;
  }
  signal();
}

void MemLine::onSend(std::function<void(uint8_t)> peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  peer_ = std::move(peer);
}

void MemLine::holdTx(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = hold;
}

void MemLine::releaseTx() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = false;
  }
  signal();
}

std::string MemLine::sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

void MemLine::clearSent() {
  std::lock_guard<std::mutex> lock(mutex_);
  sent_.clear();
}

std::size_t MemLine::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rx_.size();
}

LineParams MemLine::params() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return params_;
}

bool MemLine::dtr() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dtr_;
}

bool MemLine::rts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rts_;
}

void MemLine::dropReceived() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++drops_;
}

int MemLine::drops() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return drops_;
}

int MemLine::activations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return activations_;
}

}  // namespace platform
