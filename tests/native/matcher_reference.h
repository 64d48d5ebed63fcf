// The matcher written out plainly, for the native tests and the fuzz targets: no shared code with
// the library (it only reads a pattern's gaps from it), every combination tried.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "matcher.h"

namespace vorn_test {

using Lists = std::vector<std::vector<std::uint64_t>>;

// A pattern's gaps as the reference reads them: 64 bits wide, and a value plus a gap either
// wrapping modulo 2^64 (the patterns of 32-bit gaps) or stopping at 2^64 - 1 (CEP::within).
struct Gaps {
  std::vector<std::uint64_t> values;
  bool saturating = false;

  // Implicit: the patterns of 32-bit gaps are written as their lists.
  Gaps(const std::vector<std::uint32_t>& gaps) : values(gaps.begin(), gaps.end()) {}  // NOLINT
  Gaps(std::vector<std::uint64_t> gaps, bool saturates)
      : values(std::move(gaps)), saturating(saturates) {}

  std::size_t size() const { return values.size(); }
  std::uint64_t operator[](std::size_t k) const { return values[k]; }

  // `from` plus gap k, as the pattern adds them.
  std::uint64_t reach(std::uint64_t from, std::size_t k) const {
    if (saturating && from > ~std::uint64_t{0} - values[k]) return ~std::uint64_t{0};
    return from + values[k];
  }
};

// The gaps of a pattern of numbers (a pattern of time spans: in `unit`).
inline Gaps gapsOf(const vorn::CEP& cep, vorn::TimeUnit unit = vorn::TimeUnit::None) {
  return {cep.gapsIn(unit), cep.sums() == vorn::GapSums::Saturating};
}

// Does c follow `last` within gap k?
inline bool withinGap(std::uint64_t last, std::uint64_t c, const Gaps& gaps, std::size_t k) {
  return last <= c && c <= gaps.reach(last, k);
}

// Every tuple from candidates[0][0] through one value of each later list, each within its gap
// after the previous one, in lexicographic order of list positions.
inline void extendTuples(const Lists& candidates, const Gaps& gaps,
                         std::vector<std::uint64_t>& prefix, Lists& out) {
  const std::size_t k = prefix.size();
  if (k == candidates.size()) {
    out.push_back(prefix);
    return;
  }
  for (const std::uint64_t value : candidates[k]) {
    if (!withinGap(prefix.back(), value, gaps, k - 1)) continue;
    prefix.push_back(value);
    extendTuples(candidates, gaps, prefix, out);
    prefix.pop_back();
  }
}

inline Lists referenceTuples(const Gaps& gaps, const Lists& candidates) {
  Lists out;
  std::vector<std::uint64_t> prefix{candidates[0][0]};
  extendTuples(candidates, gaps, prefix, out);
  return out;
}

// The sparse search: per start event, forward-only cursors narrow each later condition to a
// window of timestamps; the matches are the tuples over those windows. Returns, per entry of
// lists[0] the search reached, the tuples of that start event (a cursor that reaches the end of
// its list ends the whole search, so later entries get none). With fewer lists than conditions
// the pattern is cut after the last list.
inline std::vector<Lists> referenceStarts(const Gaps& gaps,
                                          const std::vector<std::uint64_t>& timestamps,
                                          const Lists& lists) {
  const std::size_t n = std::min(gaps.size() + 1, lists.size());
  std::vector<Lists> starts(lists[0].size());
  std::vector<std::size_t> cursors(n, 0);
  for (std::size_t s = 0; s < lists[0].size(); ++s) {
    const std::uint64_t start = lists[0][s];
    Lists windows(n);
    windows[0].push_back(start);
    std::uint64_t lower = timestamps[start];
    std::uint64_t upper = n > 1 ? gaps.reach(lower, 0) : lower;
    for (std::size_t k = 1; k < n; ++k) {
      const std::vector<std::uint64_t>& rows = lists[k];
      while (cursors[k] < rows.size() && timestamps[rows[cursors[k]]] < lower) ++cursors[k];
      if (cursors[k] == rows.size()) return starts;
      const std::uint64_t first = timestamps[rows[cursors[k]]];
      bool earlierNonEmpty = true;
      for (std::size_t j = 1; j < k; ++j) earlierNonEmpty = earlierNonEmpty && !windows[j].empty();
      if (earlierNonEmpty) {
        for (std::size_t p = cursors[k]; p < rows.size() && timestamps[rows[p]] <= upper; ++p) {
          windows[k].push_back(rows[p]);
        }
      }
      lower = first;
      if (k + 1 < n && !windows[k].empty()) upper = gaps.reach(timestamps[windows[k].back()], k);
    }
    bool complete = true;
    for (const auto& window : windows) complete = complete && !window.empty();
    if (complete) starts[s] = referenceTuples(gaps, windows);
  }
  return starts;
}

// Every match of referenceStarts in order, one column per condition.
inline Lists referenceSearch(const Gaps& gaps, const std::vector<std::uint64_t>& timestamps,
                             const Lists& lists) {
  Lists found(gaps.size() + 1);
  for (const Lists& tuples : referenceStarts(gaps, timestamps, lists)) {
    for (const std::vector<std::uint64_t>& tuple : tuples) {
      for (std::size_t k = 0; k < tuple.size(); ++k) found[k].push_back(tuple[k]);
    }
  }
  return found;
}

// The first match of each start event that has one, one column per condition.
inline Lists referenceFirsts(const Gaps& gaps, const std::vector<std::uint64_t>& timestamps,
                             const Lists& lists) {
  Lists found(gaps.size() + 1);
  for (const Lists& tuples : referenceStarts(gaps, timestamps, lists)) {
    if (tuples.empty()) continue;
    for (std::size_t k = 0; k < tuples[0].size(); ++k) found[k].push_back(tuples[0][k]);
  }
  return found;
}

// Entry j: the entries of lists[0] that start a match of the pattern cut after condition j.
inline std::vector<std::uint64_t> referenceFunnel(const Gaps& gaps,
                                                  const std::vector<std::uint64_t>& timestamps,
                                                  const Lists& lists) {
  std::vector<std::uint64_t> funnel;
  for (std::size_t j = 0; j <= gaps.size(); ++j) {
    const Lists cut(lists.begin(), lists.begin() + static_cast<std::ptrdiff_t>(j + 1));
    std::uint64_t starting = 0;
    for (const Lists& tuples : referenceStarts(gaps, timestamps, cut)) starting += !tuples.empty();
    funnel.push_back(starting);
  }
  return funnel;
}

// With gaps in time: every tuple of one entry per list from lists[0][start] on, each row at or
// after the previous one, its timestamp at or after the previous one's and at most the gap later
// (no wrapping), in lexicographic order of list positions.
inline void extendInTime(const Gaps& gaps, const std::vector<std::uint64_t>& timestamps,
                         const Lists& lists, std::vector<std::uint64_t>& prefix, Lists& out) {
  const std::size_t k = prefix.size();
  if (k == lists.size()) {
    out.push_back(prefix);
    return;
  }
  const std::uint64_t last = prefix.back();
  for (const std::uint64_t row : lists[k]) {
    const std::uint64_t from = timestamps[last];
    const std::uint64_t t = timestamps[row];
    if (row < last || t < from || t - from > gaps[k - 1]) continue;
    prefix.push_back(row);
    extendInTime(gaps, timestamps, lists, prefix, out);
    prefix.pop_back();
  }
}

// Per entry of lists[0], its tuples with gaps in time (the pattern cut after the last list).
inline std::vector<Lists> referenceStartsInTime(const Gaps& gaps,
                                                const std::vector<std::uint64_t>& timestamps,
                                                const Lists& lists) {
  std::vector<Lists> starts(lists[0].size());
  for (std::size_t s = 0; s < lists[0].size(); ++s) {
    std::vector<std::uint64_t> prefix{lists[0][s]};
    extendInTime(gaps, timestamps, lists, prefix, starts[s]);
  }
  return starts;
}

// Per start, only its tuples whose rows all share one key.
inline std::vector<Lists> sameKey(std::vector<Lists> starts,
                                  const std::vector<std::uint32_t>& keys) {
  for (Lists& tuples : starts) {
    tuples.erase(std::remove_if(tuples.begin(), tuples.end(),
                                [&](const std::vector<std::uint64_t>& tuple) {
                                  for (const std::uint64_t row : tuple) {
                                    if (keys[row] != keys[tuple[0]]) return true;
                                  }
                                  return false;
                                }),
                 tuples.end());
  }
  return starts;
}

// The tuples of every start in order (all of them, or the first of each start that has some), one
// column per condition.
inline Lists columnsOf(const std::vector<Lists>& starts, std::size_t conditions, bool firstOnly) {
  Lists found(conditions);
  for (const Lists& tuples : starts) {
    for (std::size_t m = 0; m < tuples.size() && (m == 0 || !firstOnly); ++m) {
      for (std::size_t k = 0; k < tuples[m].size(); ++k) found[k].push_back(tuples[m][k]);
    }
  }
  return found;
}

// The funnel of any per-start reference: startsOf(cut) for the lists cut after each condition.
template <typename StartsOf>
std::vector<std::uint64_t> funnelOf(const Lists& lists, std::size_t conditions,
                                    StartsOf&& startsOf) {
  std::vector<std::uint64_t> funnel;
  for (std::size_t j = 0; j < conditions; ++j) {
    const Lists cut(lists.begin(), lists.begin() + static_cast<std::ptrdiff_t>(j + 1));
    std::uint64_t starting = 0;
    for (const Lists& tuples : startsOf(cut)) starting += !tuples.empty();
    funnel.push_back(starting);
  }
  return funnel;
}

}  // namespace vorn_test
