// Keyed links: the match counts (or the deepest levels) of every entry, with keys and gaps in
// time, swept over the lists where they lie.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "batch.h"
#include "interrupt.h"
#include "memory.h"
#include "team.h"

namespace vorn::detail {

// With keys and gaps in time, over a batch whose lists are all in order of rows and of
// timestamps. The children of an entry of list k (its key's entries of list k + 1 at or after
// its row, timed from its timestamp to that plus the gap) are then consecutive among its key's
// entries of list k + 1: the run between what a cursor on rows and timestamps has passed and
// what a cursor on timestamps plus the gap has reached. One sweep per pair of lists moves both
// cursors and keeps, per key, what each has taken in; every entry then finds its matches or its
// depth. The lists are read where they lie and in order: nothing is grouped by key. For counts
// and funnels; matches are written from the grouped links, whose children lie side by side.
class KeyedLinks {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // `parts`: threads for the sweeps.
  KeyedLinks(const std::uint64_t* gaps, const Batch& batch, std::size_t parts)
      : gaps_(gaps), batch_(batch), conditions_(batch.conditions.size()), parts_(parts) {}

  // The matches of every entry. Polls `interrupt`; throws std::bad_alloc or what it throws.
  void countMatches(Interrupt* interrupt);

  // After countMatches(): the matches of start event `start`.
  std::uint64_t startMatches(std::size_t start) const {
    return conditions_ == 1 ? 1 : matches_[0][start];
  }

  // The deepest level each entry reaches through its children. Polls and throws as
  // countMatches().
  void findDepths(Interrupt* interrupt);

  // After findDepths(): the deepest level start event `start` reaches.
  std::size_t depth(std::size_t start) const { return conditions_ == 1 ? 0 : depths_[0][start]; }

 private:
  // What done_ holds for a sweep that stopped early: its results will never be complete.
  static constexpr std::size_t kAbandoned = kNone;

  std::size_t size(std::size_t k) const { return batch_.conditions[k].size(); }

  // A sweep with a Tally for each pair of lists k, k + 1, from the last pair up, each filling
  // results[k] (one value per entry of list k): the sweep of pair k reads what that of pair k + 1
  // finds for list k + 1's entries. On two threads, the first takes the upper half of the pairs,
  // the other the rest, each sweep following the one below it as done_ says how far that one has
  // come. Any order of the halves finishes: the upper one never waits for the lower.
  template <typename Tally, typename Value>
  void sweepAll(std::vector<LargeVector<Value>>& results, Interrupt* interrupt);

  // Calls tally.reach(key, j, passed) for each entry j of list k + 1 as the children of list
  // k's entries come to include it (`passed`: it already left them), tally.pass(key, j,
  // reached) as they leave it for good (`reached`: it was included), and tally.parent(key, i)
  // for each entry i of list k once its children are the entries of its key reached and not
  // passed. Reads list k + 1's entries only as far as done_[k + 1] says they are complete;
  // publishes its own progress in done_[k]. False when told to stop.
  template <typename Tally>
  bool sweep(std::size_t k, Tally& tally, const Poll& poll) const;

  // The matches from entry j of list k through the last list.
  std::uint64_t weight(std::size_t k, std::size_t j) const;

  // Matches: per key, the matches through the entries each cursor has taken in.
  class MatchTally;

  // Depths. Where list k + 1 is one of the last two lists, its entries have two depths at most
  // (with children or without): per key, counts of the entries reached and passed (as
  // MatchTally's sums), all of them and the deepest ones, say which depths lie in between.
  // Otherwise, per key, the entries reached and not passed whose depth no later one of them
  // matches or exceeds (a queue, deepest first, linked through the entries), so that the front
  // is the deepest child.
  class DepthTally;

  const std::uint64_t* gaps_;
  const Batch& batch_;
  std::size_t conditions_;
  std::size_t parts_;
  std::vector<LargeVector<std::uint64_t>> matches_;  // per list but the last, per entry
  std::vector<LargeVector<std::uint32_t>> depths_;   // per list but the last, per entry
  // Per list: how many of its entries the sweep that finds them has completed.
  std::unique_ptr<std::atomic<std::size_t>[]> done_;
};

}  // namespace vorn::detail
