/*
 * Works out, for the entries of each list but the last, how many matches go on from them or how
 * deep they lead. sweepAll runs one sweep per pair of neighbouring lists, last pair first; sweep
 * moves two cursors over list k + 1 and hands each step to a tally, which writes list k's results.
 * Sweeps on different threads meet through done_: each reads the results below it only up to the
 * count stored there, and stores its own count for the sweep above.
 */
#include "keyed_links.h"

#include <algorithm>
#include <thread>

#include "search_steps.h"

namespace vorn::detail {

// The last list has no results in matches_: each of its entries ends one match, so it weighs 1.
std::uint64_t KeyedLinks::weight(std::size_t k, std::size_t j) const {
  return k + 1 == conditions_ ? 1 : matches_[k][j];
}

class KeyedLinks::MatchTally {
 public:
  MatchTally(KeyedLinks& links, std::size_t k)
      : links_(links), k_(k), keys_(links.batch_.keyCount) {}

  void reach(std::uint32_t key, std::size_t j, bool) {
    keys_[key].reached += links_.weight(k_ + 1, j);
  }

  void pass(std::uint32_t key, std::size_t j, bool) {
    keys_[key].passed += links_.weight(k_ + 1, j);
  }

  // Both sums cover a prefix of the same list, so their difference is the weight in between: 2, 3
  // and 4 reached with 2 passed leave 7. The pass cursor may be ahead, as it also moves on rows
  // alone; the key then has no children, and the test keeps the unsigned difference from wrapping.
  void parent(std::uint32_t key, std::size_t i) {
    const Key& state = keys_[key];
    links_.matches_[k_][i] =
        state.reached > state.passed ? saturate(state.reached - state.passed) : 0;
  }

 private:
  struct Key {
    Wide reached = 0;  // below 2^128: at most 2^64 entries of at most 2^64 - 1 each
    Wide passed = 0;
  };
  KeyedLinks& links_;
  std::size_t k_;
  std::vector<Key> keys_;
};

class KeyedLinks::DepthTally {
 public:
  // counted_ must be declared before the containers, whose sizes read it. With 5 lists, k = 3 and
  // k = 2 count, k = 1 and k = 0 queue.
  DepthTally(KeyedLinks& links, std::size_t k)
      : links_(links),
        k_(k),
        counted_(k + 3 >= links.conditions_),
        counts_(counted_ ? links.batch_.keyCount : 0),
        queues_(counted_ ? 0 : links.batch_.keyCount),
        below_(counted_ ? 0 : links.size(k + 1)),
        above_(counted_ ? 0 : links.size(k + 1)) {}

  void reach(std::uint32_t key, std::size_t j, bool passed) {
    if (counted_) {
      ++counts_[key].reached;
      counts_[key].reachedDeepest += deepest(j);
      return;
    }
    // Its pass() has already happened, so nothing would take it off the head once it was queued.
    if (passed) return;
    const std::uint32_t depth = depthOf(j);
    // Earlier entries no deeper than j are dropped, since j stays a child at least as long as they
    // do: depths 4, 2, then 3 leave 4, 3.
    Queue& queue = queues_[key];
    while (queue.tail != kNone && depthOf(queue.tail) <= depth) queue.tail = below_[queue.tail];
    below_[j] = queue.tail;
    (queue.tail == kNone ? queue.head : above_[queue.tail]) = j;
    queue.tail = j;
  }

  void pass(std::uint32_t key, std::size_t j, bool reached) {
    if (counted_) {
      ++counts_[key].passed;
      counts_[key].passedDeepest += deepest(j);
      return;
    }
    Queue& queue = queues_[key];
    // Entries pass in list order, which is also queue order, so a j still queued is at the head;
    // otherwise reach() dropped it for a later one.
    if (!reached || queue.head != j) return;
    if (queue.tail == j) {
      queue.head = queue.tail = kNone;
    } else {
      queue.head = above_[j];
      // Cuts the link to the departed entry, so that reach() stops here when dropping from the
      // tail.
      below_[queue.head] = kNone;
    }
  }

  void parent(std::uint32_t key, std::size_t i) {
    std::uint32_t& depth = links_.depths_[k_][i];
    if (counted_) {
      const Counts& counts = counts_[key];
      std::size_t level = k_;
      // With 4 lists and k = 1, children have depth 2 or 3: one of depth 3 gives 3, otherwise any
      // child gives 2, and none gives the entry's own level, 1.
      if (counts.reachedDeepest > counts.passedDeepest) {
        level = links_.conditions_ - 1;
      } else if (counts.reached > counts.passed) {
        level = k_ + 1;
      }
      depth = static_cast<std::uint32_t>(level);
      return;
    }
    const std::size_t deepest = queues_[key].head;
    depth = deepest == kNone ? static_cast<std::uint32_t>(k_) : depthOf(deepest);
  }

 private:
  // Per key, entries reached and passed so far: children are those reached and not passed.
  struct Counts {
    std::size_t reached = 0;
    std::size_t passed = 0;
    std::size_t reachedDeepest = 0;
    std::size_t passedDeepest = 0;
  };
  struct Queue {
    std::size_t head = kNone;
    std::size_t tail = kNone;
  };
  std::uint32_t depthOf(std::size_t j) const {
    return k_ + 2 == links_.conditions_ ? static_cast<std::uint32_t>(k_ + 1)
                                        : links_.depths_[k_ + 1][j];
  }
  // Whether entry j of list k + 1 reaches the last list.
  bool deepest(std::size_t j) const { return depthOf(j) + 1 == links_.conditions_; }
  KeyedLinks& links_;
  std::size_t k_;
  bool counted_;
  std::vector<Counts> counts_;
  std::vector<Queue> queues_;
  LargeVector<std::size_t> below_;  // per entry of list k + 1 queued: the one before it
  LargeVector<std::size_t> above_;  // per entry of list k + 1 queued: the one after it
};

template <typename Tally, typename Value>
void KeyedLinks::sweepAll(std::vector<LargeVector<Value>>& results, Interrupt* interrupt) {
  const std::size_t pairs = conditions_ - 1;
  results.resize(conditions_);
  for (std::size_t k = 0; k < pairs; ++k) results[k].resize(size(k));
  if (pairs == 0) return;
  // Fresh counts for each call, as those of an earlier one would declare its lists complete.
  done_ = std::make_unique<std::atomic<std::size_t>[]>(conditions_);
  for (std::size_t k = 0; k + 1 < conditions_; ++k) done_[k].store(0);
  done_[pairs].store(size(pairs));
  const std::size_t parts = std::min(parts_, pairs);
  runSideBySide(parts, interrupt, [&](std::size_t part, const Poll& poll) {
    // With 5 pairs in 2 parts, part 0 takes pairs 4, 3, 2 and part 1 takes 1, 0.
    const std::size_t last = pairs * (parts - part) / parts;  // this part's pairs are below it
    for (std::size_t k = last; k-- > pairs * (parts - part - 1) / parts;) {
      bool finished = false;
      try {
        Tally tally(*this, k);
        finished = sweep(k, tally, poll);
      } catch (...) {
        // Without this, a sweep waiting on list k would watch a count that no longer grows.
        done_[k].store(kAbandoned, std::memory_order_release);
        throw;
      }
      done_[k].store(finished ? size(k) : kAbandoned, std::memory_order_release);
      if (!finished) return;
    }
  });
}

template <typename Tally>
bool KeyedLinks::sweep(std::size_t k, Tally& tally, const Poll& poll) const {
  constexpr std::size_t kEntriesPerAsk = 4096;
  const Slice parents = batch_.conditions[k];
  const Slice children = batch_.conditions[k + 1];
  const Slice stamps = batch_.timestamps;
  const std::uint32_t* keys = batch_.keys;
  const std::uint64_t gap = gaps_[k];
  const std::size_t size = children.size();
  std::size_t ready = 0;  // list k + 1's entries before it are complete
  // Waits until more of list k + 1 is complete; false when that will never be.
  const auto waitForMore = [&] {
    while (true) {
      const std::size_t done = done_[k + 1].load(std::memory_order_acquire);
      // Tested first because kAbandoned, the largest size_t, would also pass as done > ready.
      if (done == kAbandoned || !poll()) return false;
      if (done > ready || done == size) {
        ready = done;
        return true;
      }
      std::this_thread::yield();
    }
  };
  if (!waitForMore()) return false;
  std::size_t reached = 0;
  std::size_t passed = 0;
  // With one key, gap 10, parents at times 0 and 5 and later rows at 3 and 12, the first parent
  // reaches 3; the second reaches 12 and passes 3.
  for (std::size_t i = 0; i < parents.size(); ++i) {
    if (i % kEntriesPerAsk == 0) {
      // Entry i itself is not finished yet. The release pairs with the acquire in waitForMore, so
      // a reader that sees the count sees the results too.
      done_[k].store(i, std::memory_order_release);
      if (!poll()) return false;
    }
    const std::uint64_t row = parents[i];
    const std::uint64_t time = stamps[row];
    const std::uint64_t last = time > kNoLimit - gap ? kNoLimit : time + gap;
    while (true) {
      for (; reached < ready && stamps[children[reached]] <= last; ++reached) {
        tally.reach(keys[children[reached]], reached, reached < passed);
      }
      // A cursor stopped at ready cannot tell whether the next entry belongs, unless the list ends
      // there.
      if (reached < ready || ready == size) break;
      if (!waitForMore()) return false;
    }
    // Runs after the reach loop, so an entry both reached and passed for this parent is queued
    // before pass() removes it.
    while (true) {
      for (; passed < ready && (children[passed] < row || stamps[children[passed]] < time);
           ++passed) {
        tally.pass(keys[children[passed]], passed, passed < reached);
      }
      if (passed < ready || ready == size) break;
      if (!waitForMore()) return false;
    }
    tally.parent(keys[row], i);
  }
  return true;
}

void KeyedLinks::countMatches(Interrupt* interrupt) { sweepAll<MatchTally>(matches_, interrupt); }

void KeyedLinks::findDepths(Interrupt* interrupt) { sweepAll<DepthTally>(depths_, interrupt); }

}  // namespace vorn::detail
