// Long loops offer their caller a way to abandon them. The caller hands in a check (the Python
// layer's looks for pending signals) that throws to abandon the call. Loops call poll() often, on
// any thread: on the thread that made the Interrupt the check runs at most every few
// milliseconds; the other threads of a parallel region never run it (it may need the interpreter
// lock): they throw Interrupt::Stopped once it has thrown, and so leave their work early.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vorn {

class Interrupt {
 public:
  using Check = std::function<void()>;

  // What poll() throws on the other threads once the check has thrown on the owning one. Callers
  // of a parallel loop rethrow the owning thread's exception, never this one.
  class Stopped : public std::runtime_error {
   public:
    Stopped() : std::runtime_error("stopped: the call was interrupted on another thread") {}
  };

  // No check: poll() never throws. For native callers and the address-based methods.
  Interrupt() = default;
  explicit Interrupt(Check check) : check_(std::move(check)), last_(Clock::now()) {}
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // On the thread that made the Interrupt: a countdown, and a clock read once every
  // kPollsPerClockRead calls; throws whatever the check throws. On any other thread: throws
  // Stopped once the check has thrown.
  void poll() {
    if (ownedByThisThread()) return pollOnOwner();
    if (stopRequested()) throw Stopped();
  }

  // Whether the calling thread made the Interrupt.
  bool ownedByThisThread() const { return std::this_thread::get_id() == owner_; }

  // poll() on the thread that made the Interrupt (ownedByThisThread()), for loops that know it:
  // spares the look at the thread's id on every step.
  void pollOnOwner() {
    if (--countdown_ > 0) return;
    countdown_ = kPollsPerClockRead;
    checkIfDue();
  }

  // As poll(), for loops whose steps take a microsecond or more (a chunk of a column, a whole
  // digest), where counting 64 steps between clock reads could let a signal wait too long.
  void pollEveryStep() {
    if (std::this_thread::get_id() != owner_) {
      if (stopRequested()) throw Stopped();
      return;
    }
    checkIfDue();
  }

  // On the thread that made the Interrupt: runs the check when kInterval has passed since it
  // last ran, whatever the countdown says. For a thread that waits instead of working.
  void checkIfDue() {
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

  // Never written while threads poll, but stop_ once: the other threads read owner_ and stop_.
  const std::thread::id owner_ = std::this_thread::get_id();
  Check check_;
  std::atomic<bool> stop_{false};
  // Written by the owning thread at every poll: on a cache line of its own, so that the other
  // threads' reads above do not wait for it.
  alignas(64) int countdown_ = kPollsPerClockRead;
  Clock::time_point last_{};
};

}  // namespace vorn
