// Long loops offer their caller a way to abandon them. The caller hands in a check (the Python
// layer's looks for pending signals) that throws to abandon the call. The thread that made the
// Interrupt calls poll() often; the check runs at most every few milliseconds. Other threads of a
// parallel region never poll: they call stopRequested() and leave their work early once the
// check has thrown.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <utility>

namespace vorn {

class Interrupt {
 public:
  using Check = std::function<void()>;

  // No check: poll() never throws. For native callers and the address-based methods.
  Interrupt() = default;
  explicit Interrupt(Check check) : check_(std::move(check)), last_(Clock::now()) {}
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // Only on the thread that made the Interrupt. A countdown, and a clock read once every
  // kPollsPerClockRead calls; throws whatever the check throws.
  void poll() {
    if (--countdown_ > 0) return;
    countdown_ = kPollsPerClockRead;
    if (!check_) return;
    const Clock::time_point now = Clock::now();
    if (now - last_ < kInterval) return;
    last_ = now;
    try {
      check_();
    } catch (...) {
      stop_.store(true, std::memory_order_relaxed);
      throw;
    }
  }

  // True once the check has thrown: other threads leave their work early.
  bool stopRequested() const { return stop_.load(std::memory_order_relaxed); }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr int kPollsPerClockRead = 64;
  static constexpr std::chrono::milliseconds kInterval{5};

  Check check_;
  Clock::time_point last_{};
  int countdown_ = kPollsPerClockRead;
  std::atomic<bool> stop_{false};
};

}  // namespace vorn
