/*
 * Builds the levels of a match tree and picks among the children of their entries. For one start
 * event, prepare() goes down the windows, narrows each to a hull, then gives the entries of the
 * level above their child ranges in it; count() in the header sums matches from the last level
 * back, and the walk reads both. Within one call the sweeps only move their bounds forward, so
 * they need parents in order. Levels point into scratch vectors, so a tree holds only until the
 * next prepare().
 */
#include "match_tree.h"

#include <algorithm>

namespace vorn::detail {

void TreeWalk::writeFirst(std::size_t root, std::uint64_t* out, std::uint64_t stride,
                          std::uint64_t position) {
  std::size_t picked = root;
  out[position] = levels_[0].values[root];
  for (std::size_t level = 1; level < count_; ++level) {
    if (levels_[level].positions != nullptr) {
      // front() needs a child with matches: the root has some, and each step keeps to entries
      // whose weight is not zero.
      picked = pick(level - 1, picked, true).front().second;
    } else {
      const Children c = children(level - 1, picked);
      for (std::size_t i = c.range.begin; i < c.range.end; ++i) {
        if (accepted(level - 1, picked, c, i) && weight(level, i) > 0) {
          picked = i;
          break;
        }
      }
    }
    out[level * stride + position] = levels_[level].values[picked];
  }
}

const std::vector<TreeWalk::Pick>& TreeWalk::pick(std::size_t level, std::size_t i, bool matched) {
  if (picks_.size() < count_) picks_.resize(count_);
  // One buffer per level, because the frames of a depth-first walk keep pointers into the picks of
  // upper levels while deeper ones are made.
  std::vector<Pick>& picked = picks_[level + 1];
  picked.clear();
  const std::size_t* positions = levels_[level + 1].positions;
  const Children c = children(level, i);
  for (std::size_t j = c.range.begin; j < c.range.end; ++j) {
    if (accepted(level, i, c, j) && (!matched || weight(level + 1, j) > 0)) {
      picked.emplace_back(positions[j], j);
    }
  }
  // Mostly a window's few children: sorted in place, their places side by side.
  constexpr std::size_t kFew = 32;
  if (picked.size() > kFew) {
    std::sort(picked.begin(), picked.end());
    return picked;
  }
  for (std::size_t a = 1; a < picked.size(); ++a) {
    const Pick next = picked[a];
    std::size_t b = a;
    for (; b > 0 && picked[b - 1].first > next.first; --b) picked[b] = picked[b - 1];
    picked[b] = next;
  }
  return picked;
}

void sweepChildren(const Slice& parents, std::size_t from, std::size_t to, const Slice& next,
                   Range hull, const Gaps& gaps, std::size_t k, Range* out) {
  std::size_t begin = hull.begin;
  std::size_t end = hull.begin;
  for (std::size_t i = from; i < to; ++i) {
    const std::uint64_t parent = parents[i];
    const std::uint64_t last = gaps.reach(parent, k);
    begin = gallop(begin, hull.end, [&](std::size_t j) { return next[j] < parent; });
    // A parent can lie past the previous end, as when row 50 follows row 2 with a gap of 3, and a
    // range must not end before it begins.
    end = std::max(begin, end);
    if (last < parent) {  // the sum wraps: no row fits
      out[i - from] = {begin, begin};
      continue;
    }
    end = gallop(end, hull.end, [&](std::size_t j) { return next[j] <= last; });
    out[i - from] = {begin, end};
  }
}

void sweepChildrenInTime(const Slice& parents, const Slice& parentTimes, std::size_t from,
                         std::size_t to, const Slice& next, const Slice& nextTimes, Range hull,
                         std::uint64_t gap, Range* out) {
  std::size_t fromRow = hull.begin;
  std::size_t fromTime = hull.begin;
  std::size_t end = hull.begin;
  for (std::size_t i = from; i < to; ++i) {
    const std::uint64_t row = parents[i];
    const std::uint64_t time = parentTimes[i];
    const std::uint64_t last = time > kNoLimit - gap ? kNoLimit : time + gap;
    fromRow = gallop(fromRow, hull.end, [&](std::size_t j) { return next[j] < row; });
    fromTime = gallop(fromTime, hull.end, [&](std::size_t j) { return nextTimes[j] < time; });
    // Both bounds must hold. With rows 3, 5, 8 at times 10, 20, 30, a parent at row 4 and time 10
    // with gap 10 has fromRow 1 and fromTime 0; last is 20, so its range is {1, 2}.
    const std::size_t begin = std::max(fromRow, fromTime);
    end =
        gallop(std::max(begin, end), hull.end, [&](std::size_t j) { return nextTimes[j] <= last; });
    out[i - from] = {begin, end};
  }
}

void StartTree::resize(std::size_t count) {
  if (levels_.size() >= count) return;
  levels_.resize(count);
  ranges_.resize(count);
  prefix_.resize(count);
  reached_.resize(count);
}

std::size_t StartTree::prepare(const Slice* windows, std::size_t count) {
  resize(count);
  count_ = count;
  levels_[0] = {windows[0], {0, 1}, 0, nullptr, nullptr};
  for (std::size_t level = 1; level < count; ++level) {
    Level& l = levels_[level];
    l = {windows[level], hullOf(level, windows), 0, nullptr, nullptr};
    // Returns before findChildren(), so the level above has no ranges and its children must not be
    // asked for.
    if (l.hull.empty()) return level;
    l.base = l.hull.begin;
    if (level + 1 < count) {
      std::vector<Wide>& prefix = prefix_[level];
      if (prefix.size() <= l.hull.end - l.hull.begin) prefix.resize(l.hull.end - l.hull.begin + 1);
      l.prefix = prefix.data();
    }
    findChildren(level - 1);
  }
  return count;
}

Range StartTree::hullOf(std::size_t level, const Slice* windows) const {
  constexpr std::size_t kShortWindow = 16;
  const Slice& w = windows[level];
  if (!exact_[level] || w.size() <= kShortWindow) return {0, w.size()};
  const Range parents = levels_[level - 1].hull;
  const Slice& above = windows[level - 1];
  std::uint64_t low = above[parents.begin];
  std::uint64_t high = above[parents.end - 1];
  // Out of order, the ends of a hull are not its extremes: rows 30, 10, 20 would give a low of 30
  // and lose children of 10. Level 0 has a single entry in play, so level 1 needs no scan.
  if (level > 1 && !exact_[level - 1]) {
    for (std::size_t i = parents.begin; i < parents.end; ++i) {
      low = std::min(low, above[i]);
      high = std::max(high, above[i]);
    }
  }
  // A hull may hold more than the children: its end saturates whatever the pattern's sums.
  const std::uint64_t gap = gaps_[level - 1];
  const std::uint64_t last = high > kNoLimit - gap ? kNoLimit : high + gap;
  const std::size_t begin = gallop(0, w.size(), [&](std::size_t i) { return w[i] < low; });
  return {begin, gallop(begin, w.size(), [&](std::size_t i) { return w[i] <= last; })};
}

void StartTree::findChildren(std::size_t level) {
  // With ranges left null, children() offers the whole next hull and accepted() tests each
  // candidate.
  if (!exact_[level + 1]) return;
  Level& l = levels_[level];
  const Range parents = l.hull;
  std::vector<Range>& ranges = ranges_[level];
  if (ranges.size() < parents.end - parents.begin) ranges.resize(parents.end - parents.begin);
  l.ranges = ranges.data();
  const Level& next = levels_[level + 1];
  if (level == 0 || exact_[level]) {
    sweepChildren(l.values, parents.begin, parents.end, next.values, next.hull, gaps_, level,
                  ranges.data());
    return;
  }
  // Each parent gets its own sweep from the start of the hull: after row 9, a shared bound would
  // have passed children of a following row 4.
  for (std::size_t i = parents.begin; i < parents.end; ++i) {  // parents in any order
    sweepChildren(l.values, i, i + 1, next.values, next.hull, gaps_, level,
                  ranges.data() + (i - parents.begin));
  }
}

}  // namespace vorn::detail
