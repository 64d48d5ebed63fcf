// Parallel loops for the digest bank and the matcher alike: one contiguous block of indices per
// thread, on the OpenMP team or on threads of their own. The team is safe in a forked child,
// never larger than the work, and never asks libgomp for a thread it cannot create (libgomp ends
// the whole process when thread creation fails).
#pragma once

#include <omp.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "interrupt.h"

namespace vorn {

// The share of `thread` (0 to threads-1) in a static contiguous partition of n iterations:
// consecutive blocks in thread order, the first n mod threads of them one longer.
struct Block {
  std::size_t begin;
  std::size_t end;
};
Block staticBlock(std::size_t n, std::size_t threads, std::size_t thread);

// The number of threads a loop of n iterations may use: at most n and the OpenMP runtime's own
// setting, 1 in a child forked from a process that had other threads (its libgomp pool, if any,
// did not survive the fork), and no more than this process can create right now. Throws nothing.
std::size_t teamSize(std::size_t n);

// Whether a part of a run on the team goes on: on the calling thread it polls the interrupt
// (which throws to abandon the call), on the others it only looks whether the call has been
// abandoned.
struct Poll {
  Poll(Interrupt* interrupt, const std::atomic<bool>* abandoned, bool caller)
      : interrupt(interrupt),
        abandoned(abandoned),
        owner(caller && interrupt != nullptr && interrupt->ownedByThisThread()) {}

  Interrupt* interrupt;
  const std::atomic<bool>* abandoned;
  bool owner;  // on the thread that made the interrupt, which alone runs its check

  bool operator()() const {
    if (interrupt != nullptr) {
      if (owner) {
        interrupt->pollOnOwner();
      } else if (interrupt->stopRequested()) {
        return false;
      }
    }
    return abandoned == nullptr || !abandoned->load(std::memory_order_relaxed);
  }

  // As operator(), reading the check's clock on every call: for steps that may each take
  // milliseconds.
  bool everyStep() const {
    if (owner) interrupt->checkIfDue();
    return (*this)();
  }
};

// The other threads of a team telling the calling thread that they have finished, so that it can
// poll while it waits without sleeping past their end.
class TeamFinish {
 public:
  // On a thread other than the calling one, once its parts are done.
  void arrive() noexcept;
  // On the calling thread: returns once `others` threads have arrived, polling `poll` (every
  // step) at least every millisecond meanwhile. Throws what the poll throws.
  void await(std::size_t others, const Poll& poll);

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::size_t count_ = 0;
};

// Where the threads of a run come from.
enum class Threads {
  // The OpenMP team: libgomp's pool, kept from region to region (the bank's columns).
  Team,
  // Threads started for the run and joined at its end (the matcher's parts): nothing idles
  // between runs (libgomp's idle workers spin, taking a core from whatever else runs), and they
  // work in a child forked from a process with threads. A thread that cannot be started leaves
  // its block to the calling thread.
  Own,
};

// Runs work(part, poll) for every part in [0, parts) on `threads` threads from `source` (the
// calling thread is thread 0; one thread runs everything on the calling thread), one contiguous
// block of parts per thread (staticBlock), each block in ascending order. No exception leaves a
// thread: a thread parks the first one of its block and leaves the rest of its block; a failure
// on the calling thread abandons the call. While the others work, the calling thread keeps
// polling `interrupt`, so a signal is seen within milliseconds; once its check has thrown, the
// call is abandoned too. `poll` tells the parts on other threads when the call has been
// abandoned (and Interrupt::poll throws Interrupt::Stopped there once the check has thrown).
// Once every thread has finished, what the calling thread's waiting polls threw is rethrown,
// otherwise the first exception parked, in part order.
template <typename Work>
void runOnTeam(std::size_t parts, std::size_t threads, Threads source, Interrupt* interrupt,
               Work&& work) {
  if (parts == 0) return;
  std::vector<std::exception_ptr> failures(parts);
  std::exception_ptr waiting;  // what the calling thread's polls threw while it waited
  std::atomic<bool> abandoned{false};
  TeamFinish finish;
  const auto runBlock = [&](std::size_t thread, std::size_t team, const Poll& poll, bool caller) {
    const Block block = staticBlock(parts, team, thread);
    for (std::size_t part = block.begin; part < block.end; ++part) {
      try {
        work(part, poll);
      } catch (...) {
        failures[part] = std::current_exception();
        if (caller) abandoned.store(true);
        break;
      }
    }
  };
  // The calling thread: its blocks, then the wait for `others` threads, polling meanwhile.
  const auto lead = [&](const std::vector<std::size_t>& blocks, std::size_t team,
                        std::size_t others) {
    const Poll poll(interrupt, &abandoned, true);
    for (const std::size_t thread : blocks) runBlock(thread, team, poll, true);
    if (interrupt == nullptr || others == 0) return;
    try {
      finish.await(others, poll);
    } catch (...) {
      waiting = std::current_exception();
      abandoned.store(true);
    }
  };
  const auto follow = [&](std::size_t thread, std::size_t team) {
    runBlock(thread, team, Poll(interrupt, &abandoned, false), false);
    finish.arrive();
  };
  if (threads <= 1) {
    lead({0}, 1, 0);
  } else if (source == Threads::Team) {
#pragma omp parallel num_threads(static_cast <int>(threads))
    {
      const auto team = static_cast<std::size_t>(omp_get_num_threads());
      const auto thread = static_cast<std::size_t>(omp_get_thread_num());
      if (thread == 0) {
        lead({0}, team, team - 1);
      } else {
        follow(thread, team);
      }
    }
  } else {
    std::vector<std::thread> started;
    std::vector<std::size_t> onCaller{0};
    started.reserve(threads - 1);
    onCaller.reserve(threads);
    for (std::size_t thread = 1; thread < threads; ++thread) {
      try {
        started.emplace_back(follow, thread, threads);
      } catch (const std::system_error&) {
        onCaller.push_back(thread);
      }
    }
    lead(onCaller, threads, started.size());
    for (std::thread& thread : started) thread.join();
  }
  if (waiting) std::rethrow_exception(waiting);
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

// Runs work(i) for every i in [0, n) on a team of teamSize(n) threads (runOnTeam).
template <typename Work>
void forEachOnTeam(std::size_t n, Work&& work, Interrupt* interrupt = nullptr) {
  runOnTeam(n, teamSize(n), Threads::Team, interrupt, [&](std::size_t i, const Poll&) { work(i); });
}

// Runs work(part, poll) for every part in [0, parts), each on a thread of its own as far as
// threads can be started (runOnTeam).
template <typename Work>
void runSideBySide(std::size_t parts, Interrupt* interrupt, Work&& work) {
  runOnTeam(parts, parts, Threads::Own, interrupt, work);
}

}  // namespace vorn
