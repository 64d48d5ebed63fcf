// How a search over one batch runs: what the gaps bound, which matches it keeps, and the ways of
// searching it may choose from (all of which give the same results).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "interrupt.h"

namespace vorn {

// What a gap bounds between consecutive picks x(k), x(k+1) of a match.
enum class GapsIn {
  // Rows and timestamps: per start event, forward-only cursors narrow each condition to a window
  // of timestamps, and x(k) <= x(k+1) <= x(k) + gap in rows.
  RowsAndTime,
  // Timestamps only: x(k) <= x(k+1) in rows, t(k) <= t(k+1) <= t(k) + gap in timestamps (never
  // wrapping past 2^64). Every entry of condition 0 starts a search of the whole lists.
  Time,
};

// How a pick or a window bound plus a gap is formed once it passes 2^64 - 1, with gaps in rows and
// time (in time, bounds always stop at 2^64 - 1).
enum class GapSums {
  Wrapping,    // modulo 2^64: the patterns of 32-bit gaps, as they always were
  Saturating,  // at 2^64 - 1: the patterns of 64-bit gaps, where 2^64 - 1 is any distance
};

enum class PerStart {
  All,    // every match
  First,  // the first match of each start event, in the usual order
};

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// How the matches of the start events are counted and written when every list's row positions
// never decrease: each from a tree over its own windows, or from links made once over the
// whole lists (a linear pass that pays when windows are long). Results are the same.
enum class Linking {
  Auto,    // links when a sample of start events says they pay
  Always,  // links whenever the lists allow them
  Never,   // a tree per start event
};

// How MatchPlan finds the matches with gaps in rows and time: count first and write them in a
// second pass (no memory but the result's), or keep them as they are found (cheaper when windows
// are short). Results are the same.
enum class Passes {
  Auto,  // one pass when a sample of start events has short windows, back to two past a bound
  One,   // one pass, whatever the batch
  Two,   // count, then write
};

struct SearchOptions {
  GapsIn gapsIn = GapsIn::RowsAndTime;
  PerStart perStart = PerStart::All;
  // The first pass stops as soon as it has found more matches than this (MatchPlan::exceeded).
  std::uint64_t maxMatches = kNoLimit;
  // Contiguous chunks of start events searched side by side; 0 chooses by the batch's size.
  std::size_t chunks = 0;
  // Polled on the calling thread; other threads leave early once its check has thrown.
  Interrupt* interrupt = nullptr;
  // With gaps in time every start event searches the whole lists: links are always made.
  Linking linking = Linking::Auto;
  Passes passes = Passes::Auto;
  // With gaps in rows and time and two conditions or more: throw RowRuleError for a list whose
  // timestamps decrease (RowRules) instead of searching it as it comes, its cursors passing for
  // good the rows timed before a window.
  bool requireTimeOrder = false;
};

}  // namespace vorn
