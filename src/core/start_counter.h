// Counting the matches of one start event at a time: from the batch's links when they cover it,
// from a tree over its windows otherwise, or by trying every combination when its windows are
// tiny; and the passes that count or take the depths of a chunk's start events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "batch_search.h"
#include "links.h"
#include "match_tree.h"
#include "memory.h"
#include "search_options.h"
#include "search_steps.h"
#include "team.h"

namespace vorn::detail {

// Matches kept as they are found, in blocks written column by column (value k of match m of a
// block at k * stride() + m), so that a tree walk writes them as it writes a result; blocks are
// never moved nor cleared. The matches of one start event share a block. At most `limit` in all.
// Blocks grow to megabytes and come from allocateLarge: ten million matches would otherwise fault
// in 60,000 fresh 4 KiB pages on every call.
class MatchColumns {
 public:
  MatchColumns(std::size_t conditions, std::uint64_t limit)
      : conditions_(conditions), limit_(limit) {}

  std::uint64_t size() const { return size_; }

  // Room for `more` matches in the last block; false, changing nothing, past the limit.
  bool reserve(std::uint64_t more);

  // Where the next match goes, after reserve().
  std::uint64_t* data() { return blocks_.back().values.data(); }
  std::uint64_t stride() const { return blocks_.back().capacity; }
  std::uint64_t position() const { return blocks_.back().size; }

  // Counts `added` matches written at position() on.
  void grow(std::uint64_t added) {
    blocks_.back().size += added;
    size_ += added;
  }

  // Writes every match from column `position` of the rows out + k * stride.
  void copyTo(std::uint64_t* out, std::uint64_t stride, std::uint64_t position) const;

 private:
  struct Block {
    LargeVector<std::uint64_t> values;
    std::uint64_t capacity;
    std::uint64_t size;
  };
  std::size_t conditions_;
  std::uint64_t limit_;
  std::uint64_t size_ = 0;
  std::vector<Block> blocks_;
};

// The matches of one start event: from the batch's links when they cover it, otherwise from a
// tree over its windows. Both are kept for the start's writing.
class StartCounter {
 public:
  // A start whose windows hold at most this many rows in all has them tried in every
  // combination: cheaper than a tree, and it keeps its matches (at most kTinyMatches, from
  // windows of 3 and 3 rows) on the way, for those who write them.
  static constexpr std::size_t kTinyRows = 6;
  static constexpr std::uint64_t kTinyMatches = 9;
  // The most matches of a start a first pass keeps.
  static constexpr std::uint64_t kKept = 2;

  enum class Tiny { Count, Keep };  // whether tiny starts keep their matches (kept())

  StartCounter(const BatchSearch& search, Tiny tiny);

  // The matches of `start` over `levels` windows (all of them not empty); way() tells how they
  // were counted, and so how they are written.
  std::uint64_t count(std::size_t start, const Range* windows, std::size_t levels,
                      const Poll& poll);

  // The matches of a start over its windows from a tree alone (way() Tree): to rebuild the tree
  // of a start whose windows were kept, for writing its matches.
  std::uint64_t countWithTree(const Range* windows, std::size_t levels, const Poll& poll);

  // The deepest level that `start` reaches over `levels` windows.
  std::size_t depth(std::size_t start, const Range* windows, std::size_t levels, const Poll& poll);

  // Counts the matches of `start` over `levels` windows (all of them not empty) and appends
  // them to `out` (only the first with PerStart::First). Returns false when they do not fit.
  bool append(std::size_t start, const Range* windows, std::size_t levels, PerStart perStart,
              MatchColumns& out, const Poll& poll);

  enum class Way { Tiny, Links, Tree };
  Way way() const { return way_; }
  TreeWalk& linkedWalk() { return linked_; }
  TreeWalk& treeWalk() { return tree_.walk(); }
  // After a tiny count: value k of kept match m.
  std::uint64_t kept(std::size_t m, std::size_t k) const { return kept_[m * (kTinyRows + 1) + k]; }

 private:
  Cover coverOf(std::size_t start, const Range* windows, std::size_t levels);

  // The windows as slices of the lists; with keys, each narrowed to the rows of the start's key,
  // in list order (so that the tree never sees a tuple of mixed keys).
  void slicesOf(const Range* windows, std::size_t levels);

  bool tiny(const Range* windows, std::size_t levels) const;

  // Where walkTiny stops: after every combination, or (for a depth alone) at the first chain
  // that reaches the last level, when the count and the kept matches are left incomplete.
  enum class Stop { AtEnd, AtLastLevel };

  // Every combination of one row per window, in lexicographic order of window positions:
  // counts the matches, keeps them all (a tiny start has at most kTinyMatches) and finds the
  // deepest level a chain reaches. Local arrays: a tiny start has at most kTinyRows + 1 levels.
  std::uint64_t walkTiny(const Range* windows, std::size_t levels, Stop stop = Stop::AtEnd);

  bool keepsTiny_;
  const BatchSearch& search_;
  StartTree tree_;
  TreeWalk linked_;
  DeepestOf linkedDepths_;  // over list 1's depths in the links, for funnels
  std::vector<Slice> slices_;
  std::vector<Range> hulls_;
  std::vector<std::uint64_t> kept_;
  Cover cover_ = Cover::Outside;
  std::size_t covered_ = 0;
  std::size_t deepest_ = 0;
  Way way_ = Way::Tree;
};

// CEP::count's pass over a chunk of start events: their matches, without keeping any.
struct CountChunk : ChunkRun {
  std::uint64_t matches = 0;

  void run(const BatchSearch& search, const Poll& poll);
};

// CEP::funnel's pass over a chunk of start events: how many reach each depth or, `byKey`
// (CEP::depths), how deep each key's start events get.
struct FunnelChunk : ChunkRun {
  bool byKey = false;
  std::vector<std::uint64_t> deepest;    // [j]: start events whose deepest level is j
  std::vector<std::uint32_t> keyDepths;  // byKey, [key]: 1 + the deepest level of its starts

  void run(const BatchSearch& search, const Poll& poll);
};

// ---- What the passes ask for every start event ----

inline std::uint64_t StartCounter::count(std::size_t start, const Range* windows,
                                         std::size_t levels, const Poll& poll) {
  if (tiny(windows, levels)) return walkTiny(windows, levels);
  cover_ = coverOf(start, windows, levels);
  if (cover_ == Cover::Empty) return 0;
  if (cover_ == Cover::Within) {
    way_ = Way::Links;
    return levels == 1 ? 1 : linked_.childMatches(0, start);
  }
  return countWithTree(windows, levels, poll);
}

inline Cover StartCounter::coverOf(std::size_t start, const Range* windows, std::size_t levels) {
  if (!search_.links) return Cover::Outside;
  return search_.links->cover(start, windows, levels, hulls_.data(), covered_);
}

inline bool StartCounter::tiny(const Range* windows, std::size_t levels) const {
  std::size_t rows = 0;
  for (std::size_t k = 1; k < levels && rows <= kTinyRows; ++k) {
    rows += windows[k].end - windows[k].begin;
  }
  return rows <= kTinyRows;
}

}  // namespace vorn::detail
