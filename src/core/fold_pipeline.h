// One column into one digest on two threads, bit for bit what TDigest::AddRows leaves on one: the
// column's kept values are cut into the same buffers as one thread would cut them (the digest's
// pending values first), each full buffer is sorted on whichever thread is free, and the calling
// thread folds them in order. A buffer is folded only once a later value exists, as a single
// thread folds a full buffer only when the next value comes; the last one stays pending.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "interrupt.h"
#include "kept_rows.h"
#include "tdigest.h"
#include "team.h"

namespace vorn {

class FoldPipeline {
 public:
  // Throws what KeptRows' constructor throws.
  FoldPipeline(TDigest& digest, const RowSource& source);
  FoldPipeline(const FoldPipeline&) = delete;
  FoldPipeline& operator=(const FoldPipeline&) = delete;

  // Whether two threads pay for `source` going into `digest`: buffers of some size (but not so
  // large that a few of them cost memory), and many of them.
  static bool worthTwoThreads(const TDigest& digest, const RowSource& source);

  // The two parts of one run, each on a thread of its own or both on one thread, lead first:
  // lead folds the buffers in order (and cuts and sorts them itself when none is ready), then
  // leaves the last values pending; help cuts and sorts buffers while there is room. Each throws
  // what KeptRows throws for the rows it reads (then the other stops), and lead what `poll`
  // throws, or Interrupt::Stopped once `poll` says the call is abandoned; after a throw the
  // digest holds what was folded so far.
  void lead(const Poll& poll);
  void help(const Poll& poll);

 private:
  // A stretch of consecutive buffers, cut from the column in order.
  struct Slot {
    enum class State { Free, Cut, Sorted };
    State state = State::Free;
    std::uint64_t index = 0;      // which stretch of the column
    std::size_t size = 0;         // values cut into it
    std::vector<double> values;   // in arrival order
    std::vector<double> weights;  // theirs, when the rows are weighted
    std::vector<double> sorted;   // each full buffer's values sorted, unweighted buffers
    std::vector<PairKey> keys;    // the same for weighted buffers
    std::vector<double> added;    // each full buffer's weight, added in order
    std::vector<char> weighted;   // whether a buffer has a weight other than 1
  };

  // With the lock held: cuts the next stretch into a free slot and sorts it, both without the
  // lock, and returns true; false when there is no free slot, another thread is cutting, or
  // nothing is left to cut.
  bool cutAndSort(std::unique_lock<std::mutex>& lock);
  // Reads the stretch of `slot` (its index set) from the rows; returns how many values it took.
  std::size_t cut(Slot& slot);
  void sortBuffers(Slot& slot) const;
  // Folds buffer `buffer` (counted from the start of the column) from its slot.
  void fold(const Slot& slot, std::size_t buffer);
  // Leaves values [from, end) of the column pending in the digest.
  void leavePending(const Slot& slot, std::size_t from);
  void fail();

  static constexpr std::size_t kSlots = 4;
  static constexpr std::size_t kValuesPerSlot = 16384;

  TDigest& digest_;
  KeptRows rows_;
  std::size_t bufferSize_;  // at least 1, as the digest's becomes at its first value
  std::size_t buffersPerSlot_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t cut_ = 0;     // stretches cut so far
  std::size_t streamed_ = 0;  // values cut so far, the digest's pending values included
  bool exhausted_ = false;    // every row read
  bool cutting_ = false;      // a thread is reading rows
  bool failed_ = false;       // a part threw
  // The buffers carry weights: the rows are weighted, or the digest's pending values are.
  bool weighted_;
};

// `source` into `digest` as digest.AddRows(source, interrupt) does, bit for bit, on two threads
// of the team when that pays (FoldPipeline::worthTwoThreads) and the team has two. Throws as
// AddRows.
void addRows(TDigest& digest, const RowSource& source, Interrupt* interrupt);

}  // namespace vorn
