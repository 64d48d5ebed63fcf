// The match tree: one level per condition, each an interval of a list (a start event's window of
// it, or all of it) whose entries each have their accepted children in the next level. Counts are
// prefix sums over the levels, from the last one up; matches are written depth first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <utility>
#include <vector>

#include "search_steps.h"

namespace vorn::detail {

// Accepted children of a parent: the entries of `range`, all of them when `exact`, otherwise
// those that the relation between picks accepts.
struct Children {
  Range range;
  bool exact;
};

// One level of a match tree: entries of a list (a start's window of it, or all of it), the range
// of them in play, where each one's children are in the next level, and prefix sums of the
// entries' matches. A match is a chain of accepted children, one entry per level.
struct Level {
  Slice values;
  Range hull;
  std::size_t base = 0;           // entry i's slot in `ranges` and `prefix` is i - base
  const Range* ranges = nullptr;  // children in the next level; null: scan its hull
  const Wide* prefix = nullptr;   // matches through entry i: prefix[i+1] - prefix[i] (shifted
                                  // by base); null at the last level, where each is one
  Slice times{};                  // with gaps in time: the timestamp of each entry
  bool exact = true;              // the ranges hold accepted children only, not candidates
  // When the entries are not in the order of their list as given (it was sorted to be linked):
  // the place of each entry in that list. Children are then written in the order of these.
  const std::size_t* positions = nullptr;
};

// Walks over the levels of a match tree, from entry `root` of level 0. Counts saturate at
// kNoLimit. Within a level whose entries never decrease, the accepted children of an entry r
// (r <= c <= r + gap) are one range; otherwise the candidates are scanned with Gaps::accepts()
// (with gaps in time, acceptsInTime()).
class TreeWalk {
 public:
  TreeWalk(Gaps gaps, const Level* levels, std::size_t count, bool inTime = false)
      : gaps_(gaps), levels_(levels), count_(count), inTime_(inTime) {}

  void reset(const Level* levels, std::size_t count) {
    levels_ = levels;
    count_ = count;
  }

  // The accepted children of entry i of `level`. The relation between consecutive picks lives
  // here and where the ranges are made.
  Children children(std::size_t level, std::size_t i) const {
    const Level& l = levels_[level];
    if (l.ranges == nullptr) return {levels_[level + 1].hull, false};
    return {l.ranges[i - l.base], l.exact};
  }

  bool accepted(std::size_t level, std::size_t i, const Children& c, std::size_t child) const {
    if (c.exact) return true;
    const Level& parent = levels_[level];
    const Level& next = levels_[level + 1];
    if (!inTime_) return gaps_.accepts(parent.values[i], next.values[child], level);
    return acceptsInTime(parent.values[i], parent.times[i], next.values[child], next.times[child],
                         gaps_[level]);
  }

  // The matches from entry i of `level` through the last level.
  std::uint64_t weight(std::size_t level, std::size_t i) const {
    const Level& l = levels_[level];
    if (level + 1 == count_) return 1;
    return saturate(l.prefix[i + 1 - l.base] - l.prefix[i - l.base]);
  }

  // The matches through the children of entry i of `level`.
  std::uint64_t childMatches(std::size_t level, std::size_t i) const {
    const Children c = children(level, i);
    const Level& next = levels_[level + 1];
    if (c.exact) {
      if (level + 2 == count_) return c.range.end - c.range.begin;
      return saturate(next.prefix[c.range.end - next.base] -
                      next.prefix[c.range.begin - next.base]);
    }
    std::uint64_t sum = 0;
    for (std::size_t j = c.range.begin; j < c.range.end; ++j) {
      if (accepted(level, i, c, j)) sum = addSaturating(sum, weight(level + 1, j));
    }
    return sum;
  }

  // Writes the `total` matches from `root` at column `position` of the rows out + k * stride,
  // depth first in lexicographic order of entries (of their places in their lists as given, for
  // a level with positions). Stops early when poll() says so, asked every few thousand matches
  // (a root may have millions; its caller asks between roots).
  template <typename Poll>
  void writeAll(std::size_t root, std::uint64_t total, std::uint64_t* out, std::uint64_t stride,
                std::uint64_t position, Poll&& poll);

  // Writes the first match from `root`, which has some, at column `position`.
  void writeFirst(std::size_t root, std::uint64_t* out, std::uint64_t stride,
                  std::uint64_t position);

 private:
  // A child picked for its place in its list as given: (place, entry).
  using Pick = std::pair<std::size_t, std::size_t>;

  // The children of an entry being walked: the range `children`, or when `picked` is set the
  // entries of picked[0] to picked[children.range.end - 1], accepted and in their lists' order.
  struct Frame {
    Children children;
    std::size_t next;
    std::size_t parent;
    const Pick* picked;
  };

  Frame frameOf(std::size_t level, std::size_t i) {
    const Children c = children(level, i);
    if (levels_[level + 1].positions == nullptr) return {c, c.range.begin, i, nullptr};
    const std::vector<Pick>& picked = pick(level, i, true);
    return {{{0, picked.size()}, true}, 0, i, picked.data()};
  }

  // The accepted children of entry i of `level` (only those with matches when `matched`), in
  // the order of their places in their list as given; in picks_[level + 1].
  const std::vector<Pick>& pick(std::size_t level, std::size_t i, bool matched);

  // Writes the last level's children of entry i of `level`.
  void writeLeaves(std::size_t level, std::size_t i, std::uint64_t* out);

  Gaps gaps_;
  const Level* levels_;
  std::size_t count_;
  bool inTime_;
  std::vector<Frame> frames_;
  std::vector<std::vector<Pick>> picks_;  // per level: the children picked, see pick()
};

// The children ranges of the entries [from, to) of a list whose entries never decrease, among
// [begin, end) of the next list (also never decreasing), across gap k: over parents in order the
// ranges only move forward, so one galloping sweep finds them all.
void sweepChildren(const Slice& parents, std::size_t from, std::size_t to, const Slice& next,
                   Range hull, const Gaps& gaps, std::size_t k, Range* out);

// With gaps in time, the children ranges of the parents [from, to) among [begin, end) of the next
// list, both lists in order of rows and of timestamps: the children of (r, t) are the entries at
// or after row r whose times lie in [t, t + gap], and every bound moves forward with the parents.
void sweepChildrenInTime(const Slice& parents, const Slice& parentTimes, std::size_t from,
                         std::size_t to, const Slice& next, const Slice& nextTimes, Range hull,
                         std::uint64_t gap, Range* out);

// The match tree of one start event over its windows: window 0 holds the start's row first,
// window k the candidates of condition k. Scratch is reused from one start event to the next.
class StartTree {
 public:
  // gaps[k] joins window k to window k + 1; exact[k]: the rows of window k never decrease.
  StartTree(Gaps gaps, const char* exact) : gaps_(gaps), exact_(exact), walk_(gaps, nullptr, 0) {}

  // The matches over windows[0..count); walk() then writes them. Where the children of an entry
  // are scanned one by one (a window out of row order), keepGoing() is asked after each entry:
  // one start event's windows may then take seconds. It returns false (0 matches) when told to
  // stop, or throws what it throws.
  template <typename KeepGoing>
  std::uint64_t count(const Slice* windows, std::size_t count, const KeepGoing& keepGoing);

  TreeWalk& walk() {
    walk_.reset(levels_.data(), count_);
    return walk_;
  }

  // The deepest level that a chain of accepted children from the start reaches (0: none). Asks
  // keepGoing() as count() does.
  template <typename KeepGoing>
  std::size_t depth(const Slice* windows, std::size_t count, const KeepGoing& keepGoing);

 private:
  void resize(std::size_t count);

  // Finds the hulls and, level by level, the children of each entry of a hull. Returns how many
  // leading hulls are not empty; only those are prepared.
  std::size_t prepare(const Slice* windows, std::size_t count);

  // A range of window `level` that holds every accepted child of every entry of the hull of
  // the level above; nothing outside it is ever looked at. Narrowing a short window costs more
  // than it saves.
  Range hullOf(std::size_t level, const Slice* windows) const;

  // The children of each entry of the hull of `level` among the hull of level + 1, when the
  // entries of level + 1 never decrease.
  void findChildren(std::size_t level);

  Gaps gaps_;
  const char* exact_;
  std::size_t count_ = 0;
  std::vector<Level> levels_;
  std::vector<std::vector<Range>> ranges_;  // per level: each hull entry's children
  std::vector<std::vector<Wide>> prefix_;   // per level: prefix sums of the entries' matches
  std::vector<std::vector<std::int64_t>> reached_;
  TreeWalk walk_;
};

// ---- Templates and the inner loops of writing ----

template <typename Poll>
void TreeWalk::writeAll(std::size_t root, std::uint64_t total, std::uint64_t* out,
                        std::uint64_t stride, std::uint64_t position, Poll&& poll) {
  constexpr std::uint64_t kMatchesPerPoll = 4096;
  if (total == 0) return;
  std::fill_n(out + position, total, levels_[0].values[root]);
  if (count_ == 1) return;
  if (count_ == 2) {
    writeLeaves(0, root, out + stride + position);
    return;
  }
  // An explicit stack: a pattern may have thousands of conditions. Frame k walks the children
  // (in level k) of the entry picked in level k - 1.
  frames_.resize(count_);
  frames_[1] = frameOf(0, root);
  std::size_t level = 1;
  std::uint64_t unpolled = 0;  // matches written since the last poll
  while (true) {
    Frame& frame = frames_[level];
    if (frame.next == frame.children.range.end) {
      if (level == 1) return;
      --level;
      continue;
    }
    const std::size_t i = frame.picked ? frame.picked[frame.next++].second : frame.next++;
    if (!accepted(level - 1, frame.parent, frame.children, i)) continue;
    const std::uint64_t matches = weight(level, i);
    if (matches == 0) continue;
    std::fill_n(out + level * stride + position, matches, levels_[level].values[i]);
    if (level + 2 == count_) {
      writeLeaves(level, i, out + (level + 1) * stride + position);
      position += matches;
      unpolled += matches;
      if (unpolled >= kMatchesPerPoll) {
        unpolled = 0;
        if (!poll()) return;
      }
    } else {
      frames_[level + 1] = frameOf(level, i);
      ++level;
    }
  }
}

inline void TreeWalk::writeLeaves(std::size_t level, std::size_t i, std::uint64_t* out) {
  const Children c = children(level, i);
  const Slice& w = levels_[level + 1].values;
  if (levels_[level + 1].positions != nullptr) {
    for (const Pick& picked : pick(level, i, false)) *out++ = w[picked.second];
    return;
  }
  if (c.exact) {
    // Most runs of leaves are a few rows: copied in place rather than by a call to memcpy.
    constexpr std::size_t kShortRun = 4;
    const std::size_t count = c.range.end - c.range.begin;
    if (count <= kShortRun) {
      for (std::size_t j = 0; j < count; ++j) out[j] = w[c.range.begin + j];
    } else {
      std::memcpy(out, static_cast<const unsigned char*>(w.data) + 8 * c.range.begin, 8 * count);
    }
    return;
  }
  for (std::size_t j = c.range.begin; j < c.range.end; ++j) {
    if (accepted(level, i, c, j)) *out++ = w[j];
  }
}

template <typename KeepGoing>
std::uint64_t StartTree::count(const Slice* windows, std::size_t count,
                               const KeepGoing& keepGoing) {
  if (prepare(windows, count) < count) return 0;
  const TreeWalk& tree = walk();
  for (std::size_t level = count - 1; level-- > 1;) {
    const Range hull = levels_[level].hull;
    std::vector<Wide>& prefix = prefix_[level];
    const bool scanned = levels_[level].ranges == nullptr;
    prefix[0] = 0;
    for (std::size_t i = hull.begin; i < hull.end; ++i) {
      prefix[i - hull.begin + 1] = prefix[i - hull.begin] + tree.childMatches(level, i);
      if (scanned && !keepGoing()) return 0;
    }
  }
  return count == 1 ? 1 : tree.childMatches(0, 0);
}

template <typename KeepGoing>
std::size_t StartTree::depth(const Slice* windows, std::size_t count, const KeepGoing& keepGoing) {
  const std::size_t usable = prepare(windows, count);
  const TreeWalk& tree = walk();
  reached_[0].assign(2, 1);
  std::size_t deepest = 0;
  for (std::size_t level = 1; level < usable; ++level) {
    const Range hull = levels_[level].hull;
    const Range parents = levels_[level - 1].hull;
    std::vector<std::int64_t>& reached = reached_[level];
    reached.assign(hull.end - hull.begin + 1, 0);
    for (std::size_t i = parents.begin; i < parents.end; ++i) {
      if (reached_[level - 1][i - parents.begin] <= 0) continue;
      const Children c = tree.children(level - 1, i);
      if (c.exact) {  // a difference array, summed below
        ++reached[c.range.begin - hull.begin];
        --reached[c.range.end - hull.begin];
        continue;
      }
      for (std::size_t j = c.range.begin; j < c.range.end; ++j) {
        if (tree.accepted(level - 1, i, c, j)) reached[j - hull.begin] = 1;
      }
      if (!keepGoing()) return 0;
    }
    if (exact_[level]) std::partial_sum(reached.begin(), reached.end(), reached.begin());
    if (std::none_of(reached.begin(), reached.end() - 1, [](std::int64_t r) { return r > 0; })) {
      break;
    }
    deepest = level;
  }
  return deepest;
}

}  // namespace vorn::detail
