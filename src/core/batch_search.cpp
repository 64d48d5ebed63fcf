#include "batch_search.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vorn::detail {

namespace {

// The first position from `from` on in a list of `size` where `holds` fails: galloping when the
// list is in timestamp order (`holds` then holds on a prefix), otherwise scanning one by one.
template <typename Holds>
std::size_t firstFailing(bool sorted, std::size_t from, std::size_t size, Holds&& holds) {
  if (sorted) return gallop(from, size, holds);
  while (from < size && holds(from)) ++from;
  return from;
}

}  // namespace

std::size_t partsFor(std::size_t entries) {
  return entries >= kStartsForTwoChunks && std::thread::hardware_concurrency() > 1 ? 2 : 1;
}

std::size_t chunkCount(const BatchSearch& search, const SearchOptions& options) {
  const std::size_t starts = std::max<std::size_t>(search.starts(), 1);
  if (options.chunks > 0) return std::min(options.chunks, starts);
  // The guessed states are only right when everything is in timestamp order.
  const bool predictable = std::all_of(search.timeSorted.begin(), search.timeSorted.end(),
                                       [](char sorted) { return sorted != 0; });
  return predictable ? partsFor(starts) : 1;
}

BatchSearch::BatchSearch(std::vector<std::uint64_t> patternGaps, GapSums sums, Batch searched,
                         const SearchOptions& options)
    : gaps(std::move(patternGaps)),
      sums(sums),
      batch(std::move(searched)),
      inTime(options.gapsIn == GapsIn::Time) {
  for (const std::uint64_t gap : gaps) {
    exactUpTo.push_back(sums == GapSums::Saturating ? kNoLimit - gap : kNoLimit);
  }
  const std::vector<Slice>& numbers = batch.rowNumbers;
  if (!inTime && !numbers.empty()) {
    bool onePerEntry = numbers.size() == batch.conditions.size();
    for (std::size_t k = 0; onePerEntry && k < numbers.size(); ++k) {
      onePerEntry = numbers[k].size() == batch.conditions[k].size();
    }
    if (!onePerEntry) throw std::invalid_argument("row numbers: not one per entry of each list");
  }
  findOrder();
  if (inTime) return;
  if (options.requireTimeOrder && conditions() > 1) requireTimeOrder();
  sampleWindows();
}

void BatchSearch::requireTimeOrder() const {
  // The order is known already: only a list found out of it is read again, for the place.
  const RowRules rules{batch.timestamps.size(), false, &batch.timestamps};
  for (std::size_t k = 0; k < conditions(); ++k) {
    if (!timeSorted[k]) throw RowRuleError(k, firstBreak(batch.conditions[k], rules));
  }
}

void BatchSearch::findDepths(Interrupt* interrupt) {
  if (links) links->findDepths(parts_, interrupt);
  if (keyedLinks) keyedLinks->findDepths(interrupt);
}

State BatchSearch::before(std::size_t start) const {
  State state = initial();
  std::vector<Range> windows(conditions());
  if (start > 0) advance(state, start - 1, windows.data());
  return state;
}

std::size_t BatchSearch::advance(State& state, std::size_t begin, std::size_t end,
                                 std::size_t needed, Range* windows, std::size_t* filled) const {
  // Local copies: stores to the cursors could otherwise alias every size in sight.
  const Slice* lists = batch.conditions.data();
  const Slice stamps = batch.timestamps;
  const std::uint64_t* gap = gaps.data();
  const std::uint64_t* exact = exactUpTo.data();
  const char* sorted = timeSorted.data();
  std::size_t* cursors = state.cursors.data();
  std::size_t* ends = state.ends.data();
  const bool endsMoveOn = windowsMoveOn;
  const std::size_t n = conditions();
  std::size_t active = state.active;
  std::size_t start = begin;
  for (; start < end && active >= needed; ++start, windows += n, ++filled) {
    std::uint64_t lower = stamps[lists[0][start]];
    std::uint64_t upper = n > 1 ? std::min(lower, exact[0]) + gap[0] : lower;
    windows[0] = {start, start + 1};
    *filled = 0;
    for (std::size_t k = 1; k < active; ++k) {
      // When windows move on, cursors are found afresh from any earlier place: a start whose
      // window k - 1 is empty, and so has no matches, leaves later cursors where they are.
      if (endsMoveOn && *filled + 1 < k) break;
      const Slice list = lists[k];
      const std::size_t size = list.size();
      const std::size_t cursor = firstFailing(
          sorted[k], cursors[k], size, [&](std::size_t i) { return stamps[list[i]] < lower; });
      cursors[k] = cursor;
      if (cursor == size) {
        // Cursors never move back: no later start event can find a candidate here either.
        active = k;
        for (std::size_t j = k; j < n; ++j) cursors[j] = lists[j].size();
        break;
      }
      if (*filled + 1 == k) {
        const std::size_t from = endsMoveOn ? std::max(ends[k], cursor) : cursor;
        const std::size_t last = firstFailing(
            sorted[k], from, size, [&](std::size_t i) { return stamps[list[i]] <= upper; });
        ends[k] = last;
        windows[k] = {cursor, last};
        if (last > cursor) {
          *filled = k;
          if (k + 1 < n) upper = std::min(stamps[list[last - 1]], exact[k]) + gap[k];
        }
      }
      lower = stamps[list[cursor]];
    }
  }
  state.active = active;
  return start - begin;
}

std::size_t BatchSearch::advance(State& state, std::size_t start, Range* windows) const {
  std::size_t filled = 0;
  advance(state, start, start + 1, 0, windows, &filled);
  return filled;
}

void BatchSearch::slices(const Range* windows, std::size_t levels, Slice* out) const {
  const std::vector<Slice>& rows = rowLists();
  for (std::size_t k = 0; k < levels; ++k) {
    out[k] = rows[k].window(windows[k].begin, windows[k].end);
  }
}

Slice BatchSearch::keyedWindow(std::size_t k, std::uint32_t key, Range window) const {
  const KeyGroups& groups = byKey_[k];
  const auto placed = groups.entries.begin();
  const auto first = placed + groups.offsets[key];
  const auto last = placed + groups.offsets[key + 1];
  const auto begin = std::lower_bound(first, last, window.begin);
  const auto end = std::lower_bound(begin, last, window.end);
  return {groups.rows.data() + (begin - placed), static_cast<std::size_t>(end - begin)};
}

void BatchSearch::sampleWindows() {
  constexpr std::size_t kSampled = 1024;
  const std::size_t n = conditions();
  sampled_ = std::min(starts(), kSampled);
  State state = initial();
  std::vector<Range> windows(n);
  for (std::size_t s = 0; s < sampled_ && state.active == n; ++s) {
    if (advance(state, s, windows.data()) + 1 < n || state.active < n) continue;
    for (std::size_t k = 1; k < n; ++k) sampledRows_ += windows[k].end - windows[k].begin;
  }
}

void BatchSearch::groupByKeys(Interrupt* interrupt) {
  const std::size_t lists = conditions();
  byKey_.resize(lists);
  runSideBySide(std::min(parts_, lists - 1), interrupt, [&](std::size_t part, const Poll& poll) {
    for (std::size_t k = 1 + part; k < lists; k += parts_) {
      const Slice& list = batch.conditions[k];
      const Slice& numbers = rowLists()[k];
      KeyGroups& groups = byKey_[k];
      groups.rows.resize(list.size());
      groups.entries.resize(list.size());
      const auto slowStep = [&] { return poll.everyStep(); };
      if (!faultIn(groups.rows.data(), 8 * list.size(), slowStep) ||
          !faultIn(groups.entries.data(), sizeof(std::size_t) * list.size(), slowStep)) {
        return;
      }
      const auto place = [&](std::size_t i, std::size_t at) {
        groups.rows[at] = numbers[i];
        groups.entries[at] = i;
      };
      KeyGrouping grouping(list, batch.keys, batch.keyCount, 1);
      if (!grouping.count(0, poll)) return;
      grouping.settle(groups.offsets);
      if (!grouping.place(0, place, poll)) return;
    }
  });
}

bool BatchSearch::linksPay() const {
  constexpr std::size_t kWindowPerLevel = 1;  // by measurement, against one sweep per entry
  return sampledRows_ >= kWindowPerLevel * (conditions() - 1) * sampled_;
}

void BatchSearch::sortOutOfOrder(Interrupt* interrupt, bool placed) {
  const std::size_t lists = batch.conditions.size();
  sorted_.resize(lists);
  for (std::size_t k = 0; k < lists; ++k) {
    if (rowSorted[k]) continue;
    sorted_[k] = sortRows(batch.conditions[k], interrupt);
    const Slice list{sorted_[k].rows.data(), sorted_[k].rows.size()};
    batch.conditions[k] = list;
    rowSorted[k] = 1;
    // In row order, the timestamps of its rows are in order too unless the column's are not.
    // A local flag and column: a store through a char would make every load be done again.
    const Slice stamps = batch.timestamps;
    bool inOrder = true;
    for (std::size_t i = 1; i < list.size() && inOrder && !stampsSorted; ++i) {
      inOrder = stamps[list[i - 1]] <= stamps[list[i]];
    }
    timeSorted[k] = inOrder;
  }
  if (placed && lists > 0 && !sorted_[0].positions.empty()) {
    startPlaces_.resize(starts());
    for (std::size_t i = 0; i < starts(); ++i) startPlaces_[sorted_[0].positions[i]] = i;
  }
}

void BatchSearch::link(Linking linking, Interrupt* interrupt, bool writing) {
  const std::size_t lists = batch.conditions.size();
  if (links) return;
  if (inTime) {
    sortOutOfOrder(interrupt, writing);
    std::vector<char> inOrder(lists);
    std::vector<const std::size_t*> positions(lists, nullptr);
    for (std::size_t k = 0; k < lists; ++k) {
      inOrder[k] = rowSorted[k] && timeSorted[k];
      if (!sorted_[k].positions.empty()) positions[k] = sorted_[k].positions.data();
    }
    if (!writing && batch.keys &&
        std::all_of(inOrder.begin(), inOrder.end(), [](char in) { return in; })) {
      keyedLinks = std::make_unique<KeyedLinks>(gaps.data(), batch, parts_);
      return;
    }
    // Each thread takes a share of every list: three lists on two threads keep both busy.
    links = std::make_unique<Links>(patternGaps(), batch, inOrder, positions, parts_);
    runSideBySide(parts_, interrupt, [&](std::size_t part, const Poll& poll) {
      for (std::size_t k = 0; k < lists; ++k) {
        if (!links->countKeys(k, part, poll)) return;
      }
    });
    links->settle();
    runSideBySide(parts_, interrupt, [&](std::size_t part, const Poll& poll) {
      for (std::size_t k = 0; k < lists; ++k) {
        if (!links->place(k, part, poll)) return;
      }
    });
  } else if (batch.keys) {
    groupByKeys(interrupt);
    return;
  } else if (lists < 2 || linking == Linking::Never ||
             !std::all_of(rowSorted.begin(), rowSorted.end(), [](char s) { return s; }) ||
             (linking == Linking::Auto && !linksPay())) {
    return;
  } else {
    links = std::make_unique<Links>(patternGaps(), rowLists());
  }
  runSideBySide(parts_, interrupt, [&](std::size_t part, const Poll& poll) {
    links->findChildren(part, parts_, poll);
  });
}

void BatchSearch::findOrder() {
  const std::size_t lists = batch.conditions.size();
  std::size_t listed = 0;
  for (const Slice& list : batch.conditions) listed += list.size();
  parts_ = partsFor(listed);
  const std::size_t parts = parts_;
  // Whether value(i - 1) <= value(i) for every i of share `part` of [1, size).
  const auto ordered = [parts](std::size_t size, std::size_t part, auto&& value) {
    const std::size_t end = size * (part + 1) / parts;
    std::size_t i = std::max<std::size_t>(size * part / parts, 1);
    if (i >= end) return true;
    for (std::uint64_t previous = value(i - 1); i < end; ++i) {
      const std::uint64_t next = value(i);
      if (next < previous) return false;
      previous = next;
    }
    return true;
  };
  // Per part: each list by row, then the timestamps by row; then each list by timestamp.
  std::vector<char> found(parts * (2 * lists + 1), 1);
  const auto run = [&](std::size_t first, std::size_t last, auto&& check) {
    runSideBySide(parts, nullptr, [&](std::size_t part, const Poll&) {
      for (std::size_t slot = first; slot < last; ++slot) {
        found[part * (2 * lists + 1) + slot] = check(slot, part);
      }
    });
  };
  const auto all = [&](std::size_t slot) {
    for (std::size_t part = 0; part < parts; ++part) {
      if (!found[part * (2 * lists + 1) + slot]) return false;
    }
    return true;
  };
  run(0, lists + 1, [&](std::size_t slot, std::size_t part) {
    if (slot == lists) {
      const Slice& stamps = batch.timestamps;
      return ordered(stamps.size(), part, [&](std::size_t i) { return stamps[i]; });
    }
    const Slice& list = batch.conditions[slot];
    return ordered(list.size(), part, [&](std::size_t i) { return list[i]; });
  });
  for (std::size_t k = 0; k < lists; ++k) rowSorted.push_back(all(k));
  // With the timestamps in row order, rows in order have their timestamps in order: only the
  // other lists need a look at the timestamp of every row they list.
  stampsSorted = all(lists);
  run(lists + 1, 2 * lists + 1, [&](std::size_t slot, std::size_t part) {
    const std::size_t k = slot - lists - 1;
    const Slice& list = batch.conditions[k];
    return (stampsSorted && rowSorted[k]) ||
           ordered(list.size(), part, [&](std::size_t i) { return time(list[i]); });
  });
  for (std::size_t k = 0; k < lists; ++k) timeSorted.push_back(all(lists + 1 + k));
  windowsMoveOn = std::all_of(timeSorted.begin(), timeSorted.end(), [](char s) { return s; });
  if (sums == GapSums::Saturating) return;
  // A bound is a timestamp of a listed row plus some of the gaps: the largest sum must fit.
  std::uint64_t reach = 0;
  for (const std::uint64_t gap : gaps) reach = addSaturating(reach, gap);
  for (std::size_t k = 0; k < lists && windowsMoveOn; ++k) {
    const Slice& list = batch.conditions[k];
    if (!list.size()) continue;
    windowsMoveOn = time(list[list.size() - 1]) <= kNoLimit - reach;
  }
}

}  // namespace vorn::detail
