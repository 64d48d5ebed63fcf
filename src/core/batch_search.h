// The search over one batch: the lists and what is known about their order, the cursors that
// find each start event's windows, and the chunks of start events searched side by side.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "batch.h"
#include "interrupt.h"
#include "keyed_links.h"
#include "links.h"
#include "memory.h"
#include "row_sort.h"
#include "search_options.h"
#include "search_steps.h"
#include "team.h"

namespace vorn::detail {

// The pattern, the lists, and what is known about their order. Between two start events the
// whole state of the search is its cursors (State): condition k's candidates for the next start
// are looked for from cursors[k] on.
struct BatchSearch {
  struct State {
    std::vector<std::size_t> cursors;
    // Where the last window of each condition ended: a place its next window's end is looked for
    // from, when windows only move forward (windowsMoveOn). A hint: the search gives the same
    // windows from any end no later than the true one, so states differing here are equal.
    // Cursors are hints too when windows move on: see advance().
    std::vector<std::size_t> ends;
    // Conditions from `active` on are done: one of them ran out of candidates, and no later
    // start event can find any there (their cursors then sit at the ends of their lists).
    std::size_t active;
    bool operator==(const State& other) const {
      return active == other.active && cursors == other.cursors;
    }
  };

  // `patternGaps` in the unit of the batch's timestamps. Throws RowRuleError for a batch that
  // options.requireTimeOrder refuses, std::invalid_argument for row numbers that are not one
  // per entry of each list.
  BatchSearch(std::vector<std::uint64_t> patternGaps, GapSums sums, Batch searched,
              const SearchOptions& options);

  // Makes the links if `linking` wants them and the lists allow them (with gaps in time, always:
  // with keys and every list in order, unless `writing`, the keyed links; a list out of row order
  // is sorted first), or with keys and gaps in rows and time groups the lists by key: on two
  // threads for a large batch. Polls `interrupt` (if any).
  void link(Linking linking, Interrupt* interrupt, bool writing);

  // For funnels, after link(): the depths of the links' entries, on two threads for a large
  // batch. Polls `interrupt` (if any).
  void findDepths(Interrupt* interrupt);

  // Whether start events can be searched from any state: when windows move on.
  bool startsIndependent() const { return windowsMoveOn; }

  std::size_t conditions() const { return gaps.size() + 1; }
  std::size_t starts() const { return batch.conditions[0].size(); }
  std::uint64_t time(std::uint64_t row) const { return batch.timestamps[row]; }

  // Per condition, the row number of each entry, which the gaps between rows are measured on:
  // batch.rowNumbers when given (with gaps in rows and time), otherwise the lists themselves.
  const std::vector<Slice>& rowLists() const {
    return inTime || batch.rowNumbers.empty() ? batch.conditions : batch.rowNumbers;
  }

  State initial() const {
    return {std::vector<std::size_t>(conditions(), 0), std::vector<std::size_t>(conditions(), 0),
            conditions()};
  }

  // A guess of the state before start event `start`: the state a search that began at start - 1
  // reaches. Exact when every list is in timestamp order; checked before it is relied on.
  State before(std::size_t start) const;

  // Moves the cursors on for the start events from `begin` on, until `end` or until fewer than
  // `needed` conditions are active, and finds their windows: those of the i-th are
  // windows[i * conditions() + k], the run of condition k's list from its cursor whose
  // timestamps stay within the window the earlier conditions leave, and filled[i] = m says that
  // windows 1 to m are not empty (later ones are not searched). Returns how many start events
  // it went through. One call for many start events keeps the search's state in registers.
  std::size_t advance(State& state, std::size_t begin, std::size_t end, std::size_t needed,
                      Range* windows, std::size_t* filled) const;

  // advance() for start event `start` alone; returns its `filled`.
  std::size_t advance(State& state, std::size_t start, Range* windows) const;

  void slices(const Range* windows, std::size_t levels, Slice* out) const;

  // With keys and gaps in rows and time: the rows of `key` among the entries `window` of list
  // k > 0, in list order. A window may span most of the batch; the key's rows in it are found
  // by two binary searches, not by a scan.
  Slice keyedWindow(std::size_t k, std::uint32_t key, Range window) const;

  Gaps patternGaps() const { return {gaps.data(), sums}; }

  std::vector<std::uint64_t> gaps;
  GapSums sums;
  // Gaps::reach(t, k) as advance() forms every window's end, in one comparison and one addition:
  // min(t, exactUpTo[k]) + gaps[k]. A larger t is one whose sum saturates (2^64 - 1 for sums
  // that wrap).
  std::vector<std::uint64_t> exactUpTo;
  Batch batch;
  bool inTime;                   // gaps in time: no windows, every start event on the links
  std::vector<char> rowSorted;   // per condition: its row positions never decrease
  std::vector<char> timeSorted;  // per condition: the timestamps of its rows never decrease
  bool stampsSorted = false;     // the timestamps never decrease from row to row
  // Every list in timestamp order, and no window bound wraps past 2^64 (saturating ones never
  // do): then each window bound only moves forward from one start event to the next, and a
  // window's end is looked for from where the last one ended, at an amortised constant cost.
  bool windowsMoveOn = false;
  // With gaps in rows and time: when every list's row positions never decrease and there are no
  // keys. With gaps in time: unless keyedLinks serve.
  std::unique_ptr<Links> links;
  // With gaps in time and keys, when every list is in order of rows and of timestamps and the
  // matches are counted, not written.
  std::unique_ptr<KeyedLinks> keyedLinks;

  // With gaps in time, once the links have counted: the matches of start event `start`.
  std::uint64_t startMatches(std::size_t start) const {
    return keyedLinks ? keyedLinks->startMatches(start) : links->startMatches(start);
  }

  // With gaps in time, once the links have their depths: the deepest level of each start event,
  // one after another in some order (entry 0 to starts() - 1).
  std::size_t depthOfEntry(std::size_t entry) const {
    return keyedLinks ? keyedLinks->depth(entry) : links->depth(entry);
  }

  // With gaps in time, after link(): the row of that entry.
  std::uint64_t rowOfEntry(std::size_t entry) const {
    return keyedLinks ? batch.conditions[0][entry] : links->levels()[0].values[entry];
  }

  // With gaps in time, after link() for writing: the entry of the links' list 0 that is start
  // event `start` (entry `start` of list 0 as given).
  std::size_t linkedEntry(std::size_t start) const {
    return links->entryOf(startPlaces_.empty() ? start : startPlaces_[start]);
  }

 private:
  // With gaps in time: each list out of row order sorted by row, so that its links are swept
  // rather than scanned (a scan per entry costs the square of the list); rowSorted and
  // timeSorted then describe the sorted lists. `placed`: also startPlaces_, which only the
  // writing of matches in start order reads.
  void sortOutOfOrder(Interrupt* interrupt, bool placed);

  // rowSorted, timeSorted and windowsMoveOn, from the pairs of neighbours in each list.
  void findOrder();

  // Throws RowRuleError for the first list whose timestamps decrease, where they do.
  void requireTimeOrder() const;

  // The windows of the first start events: how many rows the windows of those whose windows are
  // all there hold. Trees cost in proportion to them, links to the lists.
  void sampleWindows();

  // Whether links would cost less than trees, from the sample.
  bool linksPay() const;

  // byKey_ for lists 1 on, on parts_ threads.
  void groupByKeys(Interrupt* interrupt);

  // A list's entries grouped by key, each key's in list order.
  struct KeyGroups {
    LargeVector<std::uint64_t> rows;   // the rows
    LargeVector<std::size_t> entries;  // the place of each in the list
    std::vector<std::size_t> offsets;  // key g's are [offsets[g], offsets[g + 1])
  };
  std::vector<KeyGroups> byKey_;

  // With gaps in time: per list, the list sorted by sortOutOfOrder() (none for a list searched
  // as given), which batch.conditions then reads; and list 0's place in it of each start event.
  std::vector<SortedRows> sorted_;
  LargeVector<std::size_t> startPlaces_;

  std::size_t parts_ = 1;  // threads for a pass over the lists
  std::size_t sampled_ = 0;
  std::size_t sampledRows_ = 0;
};

using State = BatchSearch::State;

// Below this many start events (or list entries) a second thread costs more than it saves.
constexpr std::size_t kStartsForTwoChunks = 16384;

// The parts a pass over `entries` start events or list entries is split into: two for a large
// pass on a machine with a second core, otherwise one.
std::size_t partsFor(std::size_t entries);

// The chunks of start events of a pass: SearchOptions::chunks, or partsFor() the start events
// when the guessed states of later chunks are right (everything in timestamp order).
std::size_t chunkCount(const BatchSearch& search, const SearchOptions& options);

// What every chunk of start events shares: its starts, and the state of the search where it
// began (after the run: where it ended).
struct ChunkRun {
  std::size_t begin = 0;
  std::size_t end = 0;
  State state;
  bool stoppedEarly = false;  // left before `end` for a reason of its own
};

// Runs chunk.run(search, poll) over contiguous chunks of the start events side by side. Chunk
// c > 0 starts from a guessed state; once chunk c - 1 has really ended, a chunk whose guess
// differs from that end is run again from it, so the products are those of one pass in order.
// When windows move on, a start event's windows do not depend on the state the search comes
// from (any cursors and ends no later than its own find them), so no chunk is run again.
// Chunks after one that stopped early are dropped.
template <typename Chunk>
void searchInChunks(const BatchSearch& search, std::vector<Chunk>& chunks, Interrupt* interrupt) {
  const std::size_t count = chunks.size();
  std::vector<State> guesses;
  for (std::size_t c = 0; c < count; ++c) {
    chunks[c].begin = search.starts() * c / count;
    chunks[c].end = search.starts() * (c + 1) / count;
    guesses.push_back(c == 0 ? search.initial() : search.before(chunks[c].begin));
    chunks[c].state = guesses.back();
  }
  runSideBySide(count, interrupt,
                [&](std::size_t c, const Poll& poll) { chunks[c].run(search, poll); });
  const Poll poll{interrupt, nullptr, true};
  for (std::size_t c = 1; c < count; ++c) {
    if (chunks[c - 1].stoppedEarly) {
      chunks.resize(c);
      return;
    }
    if (search.startsIndependent() || chunks[c - 1].state == guesses[c]) continue;
    chunks[c].state = chunks[c - 1].state;
    chunks[c].run(search, poll);
  }
}

// The loop of every pass over a chunk: visit(start, filled, windows) for each start event whose
// search has not ended, `filled` and `windows` as BatchSearch::advance finds them; visit returns
// false to stop. The search ends once fewer than `needed` conditions are active.
template <typename Visit>
void eachStart(const BatchSearch& search, ChunkRun& run, std::size_t needed, const Poll& poll,
               Visit&& visit) {
  constexpr std::size_t kBlock = 64;  // start events whose windows are found in one go
  const std::size_t n = search.conditions();
  std::vector<Range> windows(kBlock * n);
  std::size_t filled[kBlock];
  run.stoppedEarly = false;
  for (std::size_t s = run.begin; s < run.end && run.state.active >= needed;) {
    const std::size_t count =
        search.advance(run.state, s, std::min(run.end, s + kBlock), needed, windows.data(), filled);
    for (std::size_t i = 0; i < count; ++i) {
      if (!poll()) return;
      if (!visit(s + i, filled[i], windows.data() + i * n)) {
        run.stoppedEarly = true;
        return;
      }
    }
    s += count;
  }
}

}  // namespace vorn::detail
