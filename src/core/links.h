// Links: the children and the match counts (or the deepest levels) of every entry of every list,
// made by one sweep per list instead of a tree per start event.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "batch.h"
#include "interrupt.h"
#include "key_grouping.h"
#include "match_tree.h"
#include "memory.h"
#include "search_steps.h"
#include "team.h"

namespace vorn::detail {

// Whether a start event's matches are those of the batch's links: its hulls (the rows its matches
// could use) may be empty, lie within its windows (the rows its timestamps allow), or not.
enum class Cover { Empty, Within, Outside };

// The deepest of the depths below[j], each in [lowest, levels), of the entries j in ranges whose
// begins never move back, nor do the ends of those not empty; 0 for an empty range. It keeps
// the last entry of each depth seen so far and takes the deepest of those in the range: a
// step per depth, without a branch on the depths met (they vary from entry to entry, and a
// sliding queue of entries mispredicted on them).
class DeepestOf {
 public:
  DeepestOf(const std::uint32_t* below, std::size_t lowest, std::size_t levels)
      : below_(below), lowest_(lowest), last_(levels, kNone) {}

  std::uint32_t in(Range range) {
    next_ = std::max(next_, range.begin);
    for (; next_ < range.end; ++next_) last_[below_[next_]] = next_;
    std::uint32_t deepest = 0;
    for (std::size_t d = lowest_; d < last_.size(); ++d) {
      const bool within = last_[d] - range.begin < range.end - range.begin;  // kNone is not
      deepest = within ? static_cast<std::uint32_t>(d) : deepest;
    }
    return deepest;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const std::uint32_t* below_;
  std::size_t lowest_;
  std::vector<std::size_t> last_;  // per depth, the last entry before next_ that has it
  std::size_t next_ = 0;           // the entries before it have been seen
};

// The children and the match counts of every entry of every list: one sweep per list instead of
// a tree per start event. With gaps in rows and time, for a batch whose lists all never decrease:
// a start event whose hulls lie within its windows has exactly the matches these links give it.
// With gaps in time, for any batch, and every start event's matches are the links' own: with
// keys, each list's entries are grouped by key (stably), so that an entry's children lie in its
// key's group; where a list is out of row or timestamp order, its entries are scanned.
class Links {
 public:
  // Gaps in rows and time: over the lists as they are.
  Links(Gaps gaps, const std::vector<Slice>& lists);

  // Gaps in time: inOrder[k] says that list k never decreases, in rows nor in timestamps;
  // positions[k], when not null, that list k was sorted, and where each of its entries stood in
  // the list as given (the order its matches are written in). The lists are then made in
  // `shares` shares each, which may run side by side: countKeys() for every share of every
  // list, then settle(), then place() for every share of every list.
  Links(Gaps gaps, const Batch& batch, const std::vector<char>& inOrder,
        const std::vector<const std::size_t*>& positions, std::size_t shares);

  // With keys, counts the keys of share `share` of list k, and faults in that share of the
  // pages its entries will be scattered to (so that a signal need not wait for all of them at
  // once). False when `poll` says stop.
  bool countKeys(std::size_t k, std::size_t share, const Poll& poll);

  // Once every share has counted: where each key's group of each list lies.
  void settle();

  // After settle(): the timestamps of the entries of share `share` of list k and, with keys,
  // those entries placed in their groups. False when `poll` says stop.
  bool place(std::size_t k, std::size_t share, const Poll& poll);

  // The children of share `part` of `parts` of every list. Stops early when keepGoing() says so.
  template <typename KeepGoing>
  void findChildren(std::size_t part, std::size_t parts, const KeepGoing& keepGoing);

  // Once every share has its children: the matches of each entry, from the last list up (with
  // gaps in time, of list 0 too). For counts and matches; funnels need
  // findDepths() instead. Scanned lists poll `interrupt`.
  void countMatches(Interrupt* interrupt);

  // With gaps in time, after countMatches(): the matches of start event `start`.
  std::uint64_t startMatches(std::size_t start) const {
    return levels_.size() == 1 ? 1 : entryMatches_[entryOf(start)];
  }

  // For funnels: the deepest level each entry reaches through its children, from the last list
  // up, each list in `parts` shares side by side. With gaps in rows and time, list 0's entries
  // are left to the search (startDepth()), which asks only for the starts it covers.
  void findDepths(std::size_t parts, Interrupt* interrupt);

  // The entry of list 0 in the links that is start event `start` (grouped by key, entries move;
  // otherwise each start is its own entry).
  std::size_t entryOf(std::size_t start) const {
    return entries_.empty() ? start : entries_[start];
  }

  // With gaps in time, after countMatches(): the matches of entry `entry` of list 0.
  std::uint64_t entryMatches(std::size_t entry) const {
    return levels_.size() == 1 ? 1 : entryMatches_[entry];
  }

  // With gaps in time, after findDepths(): the deepest level entry `entry` of list 0 reaches.
  std::size_t depth(std::size_t entry) const { return depths_[0][entry]; }

  // With gaps in rows and time, after findDepths(): the deepest level start event `start`
  // reaches, from its children's depths (`deepest` over list 1's, made by deepestBelow()).
  // Asked for starts in order: their children never move back.
  std::size_t startDepth(std::size_t start, DeepestOf& deepest) const {
    const Range children = ranges_[0][start];
    if (levels_.size() == 2) return children.empty() ? 0 : 1;
    return deepest.in(children);
  }
  // A DeepestOf for startDepth(), one per thread.
  DeepestOf deepestBelow() const;

  const Level* levels() const { return levels_.data(); }

  // The hulls of entry `start` of list 0 through levels 1 to count - 1, each from the ranges of
  // the first and the last entry of the one above, against the windows of the same levels.
  // `covered`: how many leading levels have a hull, not empty and within its window.
  Cover cover(std::size_t start, const Range* windows, std::size_t count, Range* hulls,
              std::size_t& covered) const;

 private:
  void allocate();

  // With gaps in time: the children of the entries [from, to) of list k, all in one key's group,
  // among that group of list k + 1 (`group`). Out of order, that group is scanned whole.
  void findChildrenInTime(std::size_t k, std::size_t from, std::size_t to, Range group);

  // The depths of the entries `entries` of list k, once list k + 1 has its own. Exact children
  // of the next-to-last list all reach the last level; other exact ranges take the deepest of
  // them (DeepestOf) while they only move forward; otherwise the accepted children are taken one
  // by one. Stops early when `poll` says so.
  void findDepths(std::size_t k, Range entries, const Poll& poll);

  // The depth of each of the entries `entries` of list k into out, from the depths of list k + 1
  // (`below`) over exact children ranges (DeepestOf). False, with `out` partly written, once a
  // range moves back.
  bool slideDepths(std::size_t k, Range entries, const std::uint32_t* below,
                   std::uint32_t* out) const;

  Gaps gaps_;
  const Batch* batch_ = nullptr;  // gaps in time: the batch the lists come from
  bool inTime_ = false;
  std::vector<char> inOrder_;           // gaps in time: per list
  std::size_t shares_ = 1;              // gaps in time: of each list, made side by side
  std::vector<KeyGrouping> groupings_;  // gaps in time with keys: per list
  // The arrays of one entry per list entry are LargeVectors: megabytes for large batches.
  std::vector<LargeVector<std::uint64_t>> rows_;   // gaps in time with keys: lists by key
  std::vector<LargeVector<std::uint64_t>> times_;  // gaps in time: each entry's timestamp
  std::vector<const std::size_t*> given_;          // gaps in time: see the constructor
  std::vector<LargeVector<std::size_t>> placed_;   // gaps in time with keys: given_ by group
  std::vector<std::vector<std::size_t>> groups_;   // gaps in time: per list, key g's entries
                                                   // are [groups_[g], groups_[g + 1])
  LargeVector<std::size_t> entries_;               // gaps in time with keys: see entryOf()
  LargeVector<std::uint64_t> entryMatches_;        // gaps in time: per entry of list 0
  std::vector<Level> levels_;
  std::vector<LargeVector<Range>> ranges_;
  std::vector<LargeVector<Wide>> prefix_;
  std::vector<LargeVector<std::uint32_t>> depths_;
};

// ---- Templates and what the search asks for every start event ----

template <typename KeepGoing>
void Links::findChildren(std::size_t part, std::size_t parts, const KeepGoing& keepGoing) {
  for (std::size_t k = 0; k + 1 < levels_.size(); ++k) {
    if (!keepGoing()) return;
    const std::size_t size = levels_[k].values.size();
    const std::size_t from = size * part / parts;
    const std::size_t to = size * (part + 1) / parts;
    if (!inTime_) {
      sweepChildren(levels_[k].values, from, to, levels_[k + 1].values, levels_[k + 1].hull, gaps_,
                    k, ranges_[k].data() + from);
      continue;
    }
    if (from == to) continue;
    const std::vector<std::size_t>& parents = groups_[k];
    const std::vector<std::size_t>& next = groups_[k + 1];
    std::size_t g = static_cast<std::size_t>(
        std::upper_bound(parents.begin(), parents.end(), from) - parents.begin() - 1);
    for (; g + 1 < parents.size() && parents[g] < to; ++g) {
      if (!keepGoing()) return;
      findChildrenInTime(k, std::max(from, parents[g]), std::min(to, parents[g + 1]),
                         {next[g], next[g + 1]});
    }
  }
}

inline Cover Links::cover(std::size_t start, const Range* windows, std::size_t count, Range* hulls,
                          std::size_t& covered) const {
  Range hull{start, start + 1};
  hulls[0] = hull;
  for (covered = 1; covered < count; ++covered) {
    const Range* ranges = ranges_[covered - 1].data();
    hull = {ranges[hull.begin].begin, ranges[hull.end - 1].end};
    if (hull.empty()) return Cover::Empty;
    const Range& window = windows[covered];
    if (hull.begin < window.begin || hull.end > window.end) return Cover::Outside;
    hulls[covered] = hull;
  }
  return Cover::Within;
}

}  // namespace vorn::detail
