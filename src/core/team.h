// Parallel loops on the OpenMP team: one contiguous block of indices per thread, safe in a
// forked child, never larger than the work, and never asking libgomp for a thread it cannot
// create (libgomp ends the whole process when thread creation fails).
#pragma once

#include <omp.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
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

// Runs work(i) for every i in [0, n) on a team of teamSize(n) threads, one contiguous block of
// indices per thread, each block in ascending order. No exception may leave the parallel region:
// a thread parks the first one of its block and leaves the rest of its block; the first parked,
// in index order, is rethrown after the region. While the others finish, the calling thread
// keeps polling `interrupt`, so a signal is seen within milliseconds; once its check has thrown,
// the others stop at their next poll (Interrupt::Stopped).
template <typename Work>
void forEachOnTeam(std::size_t n, Work&& work, Interrupt* interrupt = nullptr) {
  if (n == 0) return;
  std::vector<std::exception_ptr> failures(n);
  std::exception_ptr waiting;  // what the calling thread's polls threw while it waited
  const std::size_t threads = teamSize(n);
  std::atomic<std::size_t> finished{0};
#pragma omp parallel num_threads(static_cast <int>(threads)) if (threads > 1)
  {
    const auto team = static_cast<std::size_t>(omp_get_num_threads());
    const auto thread = static_cast<std::size_t>(omp_get_thread_num());
    const Block block = staticBlock(n, team, thread);
    for (std::size_t i = block.begin; i < block.end; ++i) {
      try {
        work(i);
      } catch (...) {
        failures[i] = std::current_exception();
        break;
      }
    }
    finished.fetch_add(1);
    if (thread == 0 && interrupt != nullptr) {
      try {
        while (finished.load() < team) {
          interrupt->checkIfDue();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      } catch (...) {
        waiting = std::current_exception();
      }
    }
  }
  if (waiting) std::rethrow_exception(waiting);
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace vorn
