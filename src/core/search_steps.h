// The small steps every part of the search is made of: saturating counts, the test between
// consecutive picks of a match, and galloping search over a list.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "batch.h"
#include "search_options.h"

namespace vorn::detail {

using Slice = U64Slice;
// Wide enough that a prefix sum of saturated uint64 counts over any window never overflows.
using Wide = unsigned __int128;

inline std::uint64_t addSaturating(std::uint64_t a, std::uint64_t b) {
  return a > kNoLimit - b ? kNoLimit : a + b;
}

inline std::uint64_t saturate(Wide value) {
  return value > kNoLimit ? kNoLimit : static_cast<std::uint64_t>(value);
}

// A pattern's gaps as the search reads them: gap k joins condition k to condition k + 1, and
// `sums` says what a value plus a gap is past 2^64 - 1.
struct Gaps {
  const std::uint64_t* values = nullptr;
  GapSums sums = GapSums::Wrapping;

  std::uint64_t operator[](std::size_t k) const { return values[k]; }

  // The last value a pick may take after `from`, across gap k.
  std::uint64_t reach(std::uint64_t from, std::size_t k) const {
    const std::uint64_t sum = from + values[k];
    return sum < from ? sum | pastTheTop() : sum;
  }

  // Whether c lies at or after `last` and within gap k of it.
  bool accepts(std::uint64_t last, std::uint64_t c, std::size_t k) const {
    return last <= c && c <= reach(last, k);
  }

  // What a sum past 2^64 - 1 is or-ed with: nothing when it wraps, every bit when it saturates.
  std::uint64_t pastTheTop() const { return sums == GapSums::Saturating ? kNoLimit : 0; }
};

// With gaps in time: row c at or after row `last`, its time t within [lastTime, lastTime + gap].
inline bool acceptsInTime(std::uint64_t last, std::uint64_t lastTime, std::uint64_t c,
                          std::uint64_t t, std::uint64_t gap) {
  return last <= c && lastTime <= t && t - lastTime <= gap;
}

// First index in [from, to) at which `holds` fails, for a predicate that holds on a prefix of the
// range: the next few entries first (the usual answer is close), counted without a branch on
// each (one step at a time, the branch that ends the steps is mispredicted about once per
// search), then doubling steps and bisection.
template <typename Holds>
std::size_t gallop(std::size_t from, std::size_t to, Holds&& holds) {
  constexpr std::size_t kSteps = 4;
  if (to - from > kSteps) {
    std::size_t held = 0;
    for (std::size_t step = 0; step < kSteps; ++step) held += holds(from + step) ? 1 : 0;
    if (held < kSteps) return from + held;  // a prefix holds: the first `held` entries
    from += kSteps;
  } else {
    for (; from < to; ++from) {
      if (!holds(from)) return from;
    }
    return from;
  }
  std::size_t low = from - 1;  // holds(low)
  std::size_t step = 1;
  while (step < to - low && holds(low + step)) {
    low += step;
    step *= 2;
  }
  std::size_t high = std::min(low + step, to);  // fails at high, or high == to
  while (high - low > 1) {
    const std::size_t middle = low + (high - low) / 2;
    (holds(middle) ? low : high) = middle;
  }
  return high;
}

// A run of positions [begin, end) in a list.
struct Range {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool empty() const { return begin == end; }
};

}  // namespace vorn::detail
