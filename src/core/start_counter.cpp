/*
 * Each chunk pass builds one StartCounter and hands it the windows of one start event after
 * another. The counter picks a way to count, records it in way_ and leaves behind what writing
 * needs: kept tuples, the links' walk or a built tree. That state belongs to the latest start
 * alone, so a start's matches must be written before the next is counted, and concurrent callers
 * need a counter each. Appended matches gather in MatchColumns, whose blocks copyTo lays end to
 * end in the caller's columns.
 */
#include "start_counter.h"

#include <algorithm>

namespace vorn::detail {

// Comparing with the room left avoids the overflow that size_ + more could have. When the last
// block's tail is too short it stays unused and a new block opens, which keeps a start's matches
// together. Capacities double from 256 up to 2^18, unless one request is larger: after a block of
// 256, asking for 1000 gives 1000, not 512.
bool MatchColumns::reserve(std::uint64_t more) {
  if (more > limit_ - size_) return false;
  if (!blocks_.empty() && more <= blocks_.back().capacity - blocks_.back().size) return true;
  constexpr std::uint64_t kFirst = 256;
  constexpr std::uint64_t kLargest = std::uint64_t{1} << 18;
  const std::uint64_t usual =
      blocks_.empty() ? kFirst : std::min(2 * blocks_.back().capacity, kLargest);
  const std::uint64_t capacity = std::max(more, usual);
  Block block{{}, capacity, 0};
  block.values.resize(conditions_ * capacity);  // left unset: written before read
  blocks_.push_back(std::move(block));
  return true;
}

// Only the filled part of each block's columns is copied. With blocks holding 250 and 100 matches,
// the second lands at position + 250 in every column.
void MatchColumns::copyTo(std::uint64_t* out, std::uint64_t stride, std::uint64_t position) const {
  for (const Block& block : blocks_) {
    for (std::size_t k = 0; k < conditions_; ++k) {
      std::copy_n(block.values.data() + k * block.capacity, block.size,
                  out + k * stride + position);
    }
    position += block.size;
  }
}

// The counter keeps a reference to `search`, which must outlive it. Without links the linked
// members are built empty, and coverOf then answers Outside, so they are not consulted.
StartCounter::StartCounter(const BatchSearch& search, Tiny tiny)
    : keepsTiny_(tiny == Tiny::Keep),
      search_(search),
      tree_(search.patternGaps(), search.rowSorted.data()),
      linked_(search.patternGaps(), search.links ? search.links->levels() : nullptr,
              search.conditions()),
      linkedDepths_(search.links ? search.links->deepestBelow() : DeepestOf(nullptr, 0, 0)),
      slices_(search.conditions()),
      hulls_(search.conditions()),
      kept_(kTinyMatches * (kTinyRows + 1)) {}

std::uint64_t StartCounter::countWithTree(const Range* windows, std::size_t levels,
                                          const Poll& poll) {
  way_ = Way::Tree;
  slicesOf(windows, levels);
  return tree_.count(slices_.data(), levels, poll);
}

std::size_t StartCounter::depth(std::size_t start, const Range* windows, std::size_t levels,
                                const Poll& poll) {
  if (levels == 1) return 0;
  if (tiny(windows, levels)) {
    walkTiny(windows, levels, Stop::AtLastLevel);
    return deepest_;
  }
  cover_ = coverOf(start, windows, levels);
  if (cover_ == Cover::Outside) {
    slicesOf(windows, levels);
    // Only Outside needs the tree; a start whose cover is Empty still takes its depth from the
    // links.
    return tree_.depth(slices_.data(), levels, poll);
  }
  // Every chain within the windows is one of the links', and the other way round.
  return std::min(levels - 1, search_.links->startDepth(start, linkedDepths_));
}

// Counting first lets reserve find one block for the whole start, and a refusal leaves `out`
// unchanged.
bool StartCounter::append(std::size_t start, const Range* windows, std::size_t levels,
                          PerStart perStart, MatchColumns& out, const Poll& poll) {
  std::uint64_t count = this->count(start, windows, levels, poll);
  if (count == 0) return true;
  if (perStart == PerStart::First) count = 1;
  if (!out.reserve(count)) return false;
  // These values exist only in a counter built with Tiny::Keep; otherwise kept_ still holds its
  // initial zeros. The walk's order makes match 0 the one that PerStart::First wants.
  if (way_ == Way::Tiny) {
    std::uint64_t* values = out.data() + out.position();
    for (std::size_t k = 0; k < levels; ++k, values += out.stride()) {
      for (std::uint64_t m = 0; m < count; ++m) values[m] = kept(m, k);
    }
    out.grow(count);
    return true;
  }
  TreeWalk& tree = way_ == Way::Links ? linked_ : tree_.walk();
  // Plans with gaps in time never come here: in the other links a start is its own entry.
  const std::size_t root = way_ == Way::Links ? start : 0;
  if (perStart == PerStart::First) {
    tree.writeFirst(root, out.data(), out.stride(), out.position());
  } else {
    tree.writeAll(root, count, out.data(), out.stride(), out.position(), poll);
  }
  out.grow(count);
  return true;
}

void StartCounter::slicesOf(const Range* windows, std::size_t levels) {
  search_.slices(windows, levels, slices_.data());
  const std::uint32_t* keys = search_.batch.keys;
  if (keys == nullptr) return;
  // Keys are indexed by row position, so the start's entry is first looked up in list 0.
  const std::uint32_t key = keys[search_.batch.conditions[0][windows[0].begin]];
  for (std::size_t k = 1; k < levels; ++k) slices_[k] = search_.keyedWindow(k, key, windows[k]);
}

// A depth-first walk with one cursor per level: a rejected pick skips every combination below it,
// and a used-up window steps back and advances the level before. With gap 5, a start at 10 and one
// window of 8, 12 and 16, only 12 passes, giving one match and depth 1.
std::uint64_t StartCounter::walkTiny(const Range* windows, std::size_t levels, Stop stop) {
  way_ = Way::Tiny;
  // No window is empty, so six rows fill at most six levels after the start's own.
  constexpr std::size_t kLevels = kTinyRows + 1;
  const Slice* lists = search_.batch.conditions.data();
  const Slice* numbers = search_.rowLists().data();
  const Gaps gaps = search_.patternGaps();
  const std::uint32_t* keys = search_.batch.keys;
  std::size_t picks[kLevels];
  std::uint64_t tuple[kLevels] = {};  // whole, so that a kept match is a copy of fixed size
  tuple[0] = numbers[0][windows[0].begin];
  const std::uint32_t key = keys ? keys[lists[0][windows[0].begin]] : 0;
  std::uint64_t found = 0;
  std::size_t deepest = 0;
  const auto keep = [&] {
    if (keepsTiny_) std::copy_n(tuple, kLevels, kept_.begin() + found * kLevels);
    ++found;
  };
  if (levels == 1) keep();
  std::size_t level = 1;
  if (levels > 1) picks[1] = windows[1].begin;  // a pattern of one condition has no window 1
  while (levels > 1) {
    if (picks[level] == windows[level].end) {
      if (--level == 0) break;
      ++picks[level];
      continue;
    }
    const std::uint64_t value = numbers[level][picks[level]];
    // Gaps are tested on `numbers`, but the key needs the batch's own row at the same pick.
    if (!gaps.accepts(tuple[level - 1], value, level - 1) ||
        (keys && keys[lists[level][picks[level]]] != key)) {
      ++picks[level];
      continue;
    }
    tuple[level] = value;
    deepest = std::max(deepest, level);
    if (level + 1 == levels) {
      if (stop == Stop::AtLastLevel) break;
      keep();
      ++picks[level];
    } else {
      ++level;
      picks[level] = windows[level].begin;
    }
  }
  deepest_ = deepest;
  return found;
}

void CountChunk::run(const BatchSearch& search, const Poll& poll) {
  const std::size_t n = search.conditions();
  StartCounter counter(search, StartCounter::Tiny::Count);
  matches = 0;
  eachStart(search, *this, n, poll,
            [&](std::size_t start, std::size_t filled, const Range* windows) {
              // A start whose windows stop short of the last condition has no match and is
              // skipped.
              if (filled + 1 == n)
                matches = addSaturating(matches, counter.count(start, windows, n, poll));
              return true;
            });
}

void FunnelChunk::run(const BatchSearch& search, const Poll& poll) {
  const std::size_t n = search.conditions();
  const Slice& starts = search.batch.conditions[0];
  const std::uint32_t* keys = search.batch.keys;
  StartCounter counter(search, StartCounter::Tiny::Count);
  deepest.assign(n, 0);
  keyDepths.assign(byKey ? search.batch.keyCount : 0, 0);
  // Once condition k is done, the patterns cut before k still go on: a start event counts for
  // the levels its windows reach, and the search ends when only condition 0 is left.
  eachStart(search, *this, 2, poll,
            [&](std::size_t start, std::size_t filled, const Range* windows) {
              const std::size_t depth = counter.depth(start, windows, filled + 1, poll);
              if (byKey) {
                // Depth is stored plus one, so 0 is left for a key without a start event; a start
                // reaching level 2 records 3.
                std::uint32_t& reached = keyDepths[keys[starts[start]]];
                reached = std::max(reached, static_cast<std::uint32_t>(depth + 1));
              } else {
                ++deepest[depth];
              }
              return true;
            });
}

}  // namespace vorn::detail
