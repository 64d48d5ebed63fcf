/*
 * Turns lists of matching rows into linked levels: each entry gets the range of its children in
 * the next list, and totals are then carried from the last list up to the first. The constructors
 * only size the arrays and point the levels at them. With gaps in time, countKeys(), settle() and
 * place() fill in rows and timestamps; findChildren() then fills the ranges, and countMatches() or
 * findDepths() reads them. The levels hold raw pointers into these arrays, so none of the arrays
 * may be resized once the levels point at them.
 */
#include "links.h"

namespace vorn::detail {

Links::Links(Gaps gaps, const std::vector<Slice>& lists) : gaps_(gaps) {
  for (const Slice& list : lists) levels_.push_back({list, {0, list.size()}, 0, nullptr, nullptr});
  allocate();
}

Links::Links(Gaps gaps, const Batch& batch, const std::vector<char>& inOrder,
             const std::vector<const std::size_t*>& positions, std::size_t shares)
    : gaps_(gaps),
      batch_(&batch),
      inTime_(true),
      inOrder_(inOrder),
      shares_(shares),
      given_(positions) {
  const std::size_t n = batch.conditions.size();
  rows_.resize(n);
  times_.resize(n);
  groups_.resize(n);
  placed_.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t size = batch.conditions[k].size();
    times_[k].resize(size);
    Slice values = batch.conditions[k];
    // List 0's order is the order of the start events, which the plan keeps by itself.
    const std::size_t* places = k > 0 ? given_[k] : nullptr;
    // With keys the level reads a copy of the list, regrouped by place(), so the batch's own list
    // keeps its order. The places have to move along with their entries.
    if (batch.keys) {
      rows_[k].resize(size);
      values = {rows_[k].data(), size};
      if (places != nullptr) {
        placed_[k].resize(size);
        places = placed_[k].data();
      }
    }
    // Children form one exact range only if the list they lie in is in order, hence the look at k
    // + 1. The last list has no children to find.
    const bool exact = k + 1 == n || inOrder[k + 1];
    levels_.push_back(
        {values, {0, size}, 0, nullptr, nullptr, {times_[k].data(), size}, exact, places});
  }
  if (batch.keys && n > 0) {
    entries_.resize(batch.conditions[0].size());
    for (const Slice& list : batch.conditions) {
      groupings_.emplace_back(list, batch.keys, batch.keyCount, shares);
    }
  }
  allocate();
}

bool Links::countKeys(std::size_t k, std::size_t share, const Poll& poll) {
  if (batch_->keys == nullptr) return true;
  // Rows and timestamps both take 8 bytes per entry, so one byte range serves both arrays. Ten
  // entries in three shares give bytes 0-26, 26-53 and 53-80: a cut inside an entry does no harm,
  // as only pages matter here.
  const std::size_t bytes = 8 * batch_->conditions[k].size();
  const std::size_t from = bytes * share / shares_;
  const std::size_t to = bytes * (share + 1) / shares_;
  const auto slowStep = [&] { return poll.everyStep(); };
  return faultIn(reinterpret_cast<unsigned char*>(rows_[k].data()) + from, to - from, slowStep) &&
         faultIn(reinterpret_cast<unsigned char*>(times_[k].data()) + from, to - from, slowStep) &&
         groupings_[k].count(share, poll);
}

void Links::settle() {
  for (std::size_t k = 0; k < levels_.size(); ++k) {
    if (batch_->keys == nullptr) {
      // Without keys the whole list is one group, so findChildren() needs no separate case.
      groups_[k] = {0, batch_->conditions[k].size()};
    } else {
      groupings_[k].settle(groups_[k]);
    }
  }
}

bool Links::place(std::size_t k, std::size_t share, const Poll& poll) {
  const Slice& list = batch_->conditions[k];
  const Slice& stamps = batch_->timestamps;
  std::uint64_t* times = times_[k].data();
  if (batch_->keys == nullptr) {
    const std::size_t end = list.size() * (share + 1) / shares_;
    // Shares meet without gap or overlap: ten entries in three shares are 0-3, 3-6 and 6-10.
    for (std::size_t i = list.size() * share / shares_; i < end; ++i) times[i] = stamps[list[i]];
    return true;
  }
  std::uint64_t* rows = rows_[k].data();
  std::size_t* places = placed_[k].empty() ? nullptr : placed_[k].data();
  return groupings_[k].place(
      share,
      [&](std::size_t i, std::size_t at) {
        rows[at] = list[i];
        times[at] = stamps[list[i]];
        // Start events are numbered by their order in the batch, so the way from i to its new
        // place is kept for entryOf().
        if (k == 0) entries_[i] = at;
        if (places != nullptr) places[at] = given_[k][i];
      },
      poll);
}

void Links::countMatches(Interrupt* interrupt) {
  const TreeWalk tree(gaps_, levels_.data(), levels_.size(), inTime_);
  const std::size_t n = levels_.size();
  // From the next-to-last list down to list 1, since each list's counts are summed from those of
  // the list below it.
  for (std::size_t k = n - 1; k-- > 1;) {
    Wide* prefix = prefix_[k].data();
    const bool scanned = !levels_[k].exact && interrupt != nullptr;
    prefix[0] = 0;
    for (std::size_t i = 0; i < levels_[k].values.size(); ++i) {
      // Running sums make the total over a range of entries one subtraction: counts 2, 0, 3 give
      // 0, 2, 2, 5, and entries [1, 3) have 5 - 2 = 3.
      prefix[i + 1] = prefix[i] + tree.childMatches(k, i);
      if (scanned) interrupt->poll();
    }
  }
  if (!inTime_ || n < 2) return;
  // In the links' order, which reads the ranges and sums in order.
  const std::size_t starts = levels_[0].values.size();
  entryMatches_.resize(starts);
  const bool scanned = !levels_[0].exact && interrupt != nullptr;
  for (std::size_t i = 0; i < starts; ++i) {
    entryMatches_[i] = tree.childMatches(0, i);
    if (scanned) interrupt->poll();
  }
}

void Links::findDepths(std::size_t parts, Interrupt* interrupt) {
  const std::size_t n = levels_.size();
  depths_.resize(n);
  // The last list gets no depths, as its entries can only reach their own level. A list must be
  // finished in all shares before the one above reads it.
  for (std::size_t k = n - 1; k-- > (inTime_ ? 0 : 1);) {
    const std::size_t size = levels_[k].values.size();
    depths_[k].resize(size);
    runSideBySide(parts, interrupt, [&](std::size_t part, const Poll& poll) {
      findDepths(k, {size * part / parts, size * (part + 1) / parts}, poll);
    });
  }
}

DeepestOf Links::deepestBelow() const {
  return DeepestOf(depths_.size() > 1 ? depths_[1].data() : nullptr, 1, levels_.size());
}

void Links::allocate() {
  const std::size_t n = levels_.size();
  ranges_.resize(n);
  prefix_.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t size = levels_[k].values.size();
    if (k + 1 < n) {
      ranges_[k].resize(size);
      levels_[k].ranges = ranges_[k].data();
    }
    // Only the middle lists need running sums; the extra element holds the leading zero.
    if (k >= 1 && k + 1 < n) {
      prefix_[k].resize(size + 1);
      levels_[k].prefix = prefix_[k].data();
    }
  }
}

void Links::findChildrenInTime(std::size_t k, std::size_t from, std::size_t to, Range group) {
  const Level& parents = levels_[k];
  const Level& next = levels_[k + 1];
  Range* out = ranges_[k].data();
  if (!parents.exact) {
    // These ranges are only candidates: the tree walk still has to test each entry in them.
    std::fill(out + from, out + to, group);
  } else if (inOrder_[k]) {
    sweepChildrenInTime(parents.values, parents.times, from, to, next.values, next.times, group,
                        gaps_[k], out + from);
  } else {
    for (std::size_t i = from; i < to; ++i) {  // parents in any order
      // One sweep per parent, because a sweep over several relies on their order to move only
      // forward.
      sweepChildrenInTime(parents.values, parents.times, i, i + 1, next.values, next.times, group,
                          gaps_[k], out + i);
    }
  }
}

void Links::findDepths(std::size_t k, Range entries, const Poll& poll) {
  const std::size_t n = levels_.size();
  std::uint32_t* out = depths_[k].data();
  const std::uint32_t* below = k + 2 < n ? depths_[k + 1].data() : nullptr;
  if (levels_[k].exact && below == nullptr) {
    const Range* ranges = ranges_[k].data();
    for (std::size_t i = entries.begin; i < entries.end; ++i) {
      // Arithmetic, not a choice: whether a range is empty varies from entry to entry.
      out[i] = static_cast<std::uint32_t>(k + (n - 1 - k) * !ranges[i].empty());
    }
    return;
  }
  // When the slide gives up, the loop below starts again from the first entry and overwrites what
  // was written.
  if (levels_[k].exact && slideDepths(k, entries, below, out)) return;
  const TreeWalk tree(gaps_, levels_.data(), n, inTime_);
  for (std::size_t i = entries.begin; i < entries.end && poll(); ++i) {
    const Children c = tree.children(k, i);
    auto deepest = static_cast<std::uint32_t>(k);
    for (std::size_t j = c.range.begin; j < c.range.end; ++j) {
      if (tree.accepted(k, i, c, j)) {
        deepest = std::max(deepest, below ? below[j] : static_cast<std::uint32_t>(n - 1));
      }
    }
    out[i] = deepest;
  }
}

bool Links::slideDepths(std::size_t k, Range entries, const std::uint32_t* below,
                        std::uint32_t* out) const {
  const Range* ranges = ranges_[k].data();
  // Each share has its own DeepestOf, which skips straight to the first range's begin and so never
  // depends on another share.
  DeepestOf deepest(below, k + 1, levels_.size());
  Range previous;
  for (std::size_t i = entries.begin; i < entries.end; ++i) {
    const Range children = ranges[i];
    if (children.begin < previous.begin || children.end < previous.end) return false;
    previous = children;
    // An empty range yields 0, which the maximum lifts to the entry's own level. With k = 1 and
    // depths 2, 3, 2 below, ranges [0, 2), [1, 3) and [3, 3) give 3, 3 and 1.
    out[i] = std::max(static_cast<std::uint32_t>(k), deepest.in(children));
  }
  return true;
}

}  // namespace vorn::detail
