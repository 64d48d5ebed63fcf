#include "matcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <iomanip>
#include <mutex>
#include <new>
#include <numeric>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "check.h"
#include "memory.h"

namespace vorn {

namespace {

using Slice = U64Slice;
// Wide enough that a prefix sum of saturated uint64 counts over any window never overflows.
using Wide = unsigned __int128;

std::uint64_t addSaturating(std::uint64_t a, std::uint64_t b) {
  return a > kNoLimit - b ? kNoLimit : a + b;
}

std::uint64_t saturate(Wide value) {
  return value > kNoLimit ? kNoLimit : static_cast<std::uint64_t>(value);
}

bool accepts(std::uint64_t last, std::uint64_t c, std::uint64_t gap) {
  return last <= c && c <= last + gap;  // the sum wraps modulo 2^64
}

// First index in [from, to) at which `holds` fails, for a predicate that holds on a prefix of the
// range: a few steps one by one (the usual answer is close), then doubling steps and bisection.
template <typename Holds>
std::size_t gallop(std::size_t from, std::size_t to, Holds&& holds) {
  constexpr std::size_t kSteps = 8;
  for (const std::size_t stop = std::min(to, from + kSteps); from < stop; ++from) {
    if (!holds(from)) return from;
  }
  if (from == to) return from;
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

bool nonDecreasing(const Slice& s) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] < s[i - 1]) return false;
  }
  return true;
}

struct Range {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool empty() const { return begin == end; }
};

// Accepted children of a parent: the entries of `range`, all of them when `exact`, otherwise
// those that accepts() the parent.
struct Children {
  Range range;
  bool exact;
};

// The matches of one start event over its windows: window 0 holds the start's row first, window
// k the candidates of condition k. A match is a chain of accepted children, one per window; the
// chains are counted level by level from the last, then written depth first in lexicographic
// order of window positions. Scratch is reused from one start event to the next.
//
// Within a window whose rows never decrease, the accepted children of a row r (r <= c <= r +
// gap) are one range; over parents in order the ranges only move forward, so one galloping
// sweep finds them all, and an entry's matches are a difference of prefix sums over the next
// level. Windows in another order are scanned per parent. Counts saturate at kNoLimit.
class StartTree {
 public:
  // gaps[k] joins window k to window k + 1; exact[k]: the rows of window k never decrease.
  StartTree(const std::uint32_t* gaps, const char* exact) : gaps_(gaps), exact_(exact) {}

  // The matches over windows[0..levels).
  std::uint64_t count(const Slice* windows, std::size_t levels) {
    total_ = 0;
    if (prepare(windows, levels) < levels) return 0;
    for (std::size_t level = levels - 1; level-- > 1;) {
      const Range hull = hulls_[level];
      std::vector<Wide>& prefix = prefix_[level];
      if (prefix.size() <= hull.end - hull.begin) prefix.resize(hull.end - hull.begin + 1);
      prefix[0] = 0;
      for (std::size_t i = hull.begin; i < hull.end; ++i) {
        prefix[i - hull.begin + 1] = prefix[i - hull.begin] + childMatches(level, i);
      }
    }
    return total_ = levels == 1 ? 1 : childMatches(0, 0);
  }

  // After count(): writes its matches at column `position` of the rows out + k * stride. Stops
  // early when poll() says so.
  template <typename Poll>
  void writeAll(std::uint64_t* out, std::uint64_t stride, std::uint64_t position, Poll&& poll) {
    if (total_ == 0) return;
    std::fill_n(out + position, total_, start());
    if (levels_ == 1) return;
    if (levels_ == 2) {
      writeLeaves(0, 0, out + stride + position);
      return;
    }
    // An explicit stack: a pattern may have thousands of conditions. Frame k walks the children
    // (in window k) of the entry picked in window k - 1.
    frames_.resize(levels_);
    frames_[1] = frameOf(0, 0);
    std::size_t level = 1;
    while (true) {
      Frame& frame = frames_[level];
      if (frame.next == frame.children.range.end) {
        if (level == 1) return;
        --level;
        continue;
      }
      const std::size_t i = frame.next++;
      const std::uint64_t value = windows_[level][i];
      if (!frame.children.exact && !accepts(frame.parent, value, gaps_[level - 1])) continue;
      const std::uint64_t matches = weight(level, i);
      if (matches == 0) continue;
      std::fill_n(out + level * stride + position, matches, value);
      if (level + 2 == levels_) {
        writeLeaves(level, i, out + (level + 1) * stride + position);
        position += matches;
        if (!poll()) return;
      } else {
        frames_[level + 1] = frameOf(level, i);
        ++level;
      }
    }
  }

  // After count() found some: writes the first of its matches at column `position`.
  void writeFirst(std::uint64_t* out, std::uint64_t stride, std::uint64_t position) const {
    std::size_t picked = 0;
    out[position] = start();
    for (std::size_t level = 1; level < levels_; ++level) {
      const std::uint64_t parent = windows_[level - 1][picked];
      const Children c = children(level - 1, picked);
      for (std::size_t i = c.range.begin; i < c.range.end; ++i) {
        if ((c.exact || accepts(parent, windows_[level][i], gaps_[level - 1])) &&
            weight(level, i) > 0) {
          picked = i;
          break;
        }
      }
      out[level * stride + position] = windows_[level][picked];
    }
  }

  // The deepest level that a chain of accepted children from the start reaches (0: none).
  std::size_t depth(const Slice* windows, std::size_t levels) {
    const std::size_t usable = prepare(windows, levels);
    reached_[0].assign(2, 1);
    std::size_t deepest = 0;
    for (std::size_t level = 1; level < usable; ++level) {
      const Range hull = hulls_[level];
      const Range parents = hulls_[level - 1];
      std::vector<std::int64_t>& reached = reached_[level];
      reached.assign(hull.end - hull.begin + 1, 0);
      for (std::size_t i = parents.begin; i < parents.end; ++i) {
        if (reached_[level - 1][i - parents.begin] <= 0) continue;
        const Children c = children(level - 1, i);
        if (c.exact) {  // a difference array, summed below
          ++reached[c.range.begin - hull.begin];
          --reached[c.range.end - hull.begin];
          continue;
        }
        const std::uint64_t parent = windows_[level - 1][i];
        for (std::size_t j = c.range.begin; j < c.range.end; ++j) {
          if (accepts(parent, windows_[level][j], gaps_[level - 1])) reached[j - hull.begin] = 1;
        }
      }
      if (exact_[level]) std::partial_sum(reached.begin(), reached.end(), reached.begin());
      if (std::none_of(reached.begin(), reached.end() - 1, [](std::int64_t r) { return r > 0; })) {
        break;
      }
      deepest = level;
    }
    return deepest;
  }

 private:
  struct Frame {
    Children children;
    std::size_t next;
    std::uint64_t parent;
  };

  std::uint64_t start() const { return windows_[0][0]; }

  // Finds the hulls and, level by level, the children of each entry of a hull. Returns how many
  // leading hulls are not empty; only those are prepared.
  std::size_t prepare(const Slice* windows, std::size_t levels) {
    windows_ = windows;
    levels_ = levels;
    if (hulls_.size() < levels) {
      hulls_.resize(levels);
      ranges_.resize(levels);
      prefix_.resize(levels);
      reached_.resize(levels);
    }
    hulls_[0] = {0, 1};
    for (std::size_t level = 1; level < levels; ++level) {
      findHull(level);
      if (hulls_[level].empty()) return level;
      findChildren(level - 1);
    }
    return levels;
  }

  // hulls_[k]: a range of window k that holds every accepted child of every entry of
  // hulls_[k - 1]; nothing outside it is ever looked at. Narrowing a short window costs more
  // than it saves.
  void findHull(std::size_t level) {
    constexpr std::size_t kShortWindow = 16;
    const Slice& w = windows_[level];
    hulls_[level] = {0, w.size()};
    if (!exact_[level] || w.size() <= kShortWindow) return;
    const Range parents = hulls_[level - 1];
    const Slice& above = windows_[level - 1];
    std::uint64_t low = above[parents.begin];
    std::uint64_t high = above[parents.end - 1];
    if (level > 1 && !exact_[level - 1]) {
      for (std::size_t i = parents.begin; i < parents.end; ++i) {
        low = std::min(low, above[i]);
        high = std::max(high, above[i]);
      }
    }
    const std::uint64_t gap = gaps_[level - 1];
    const std::uint64_t last = high > kNoLimit - gap ? kNoLimit : high + gap;
    const std::size_t begin = gallop(0, w.size(), [&](std::size_t i) { return w[i] < low; });
    hulls_[level] = {begin, gallop(begin, w.size(), [&](std::size_t i) { return w[i] <= last; })};
  }

  // The accepted children of each entry of hulls_[level] among hulls_[level + 1], when that
  // window's rows never decrease. The relation between consecutive picks lives here.
  void findChildren(std::size_t level) {
    const std::size_t next = level + 1;
    if (!exact_[next]) return;
    const Range parents = hulls_[level];
    const Range hull = hulls_[next];
    const Slice& above = windows_[level];
    const Slice& w = windows_[next];
    const std::uint64_t gap = gaps_[level];
    std::vector<Range>& ranges = ranges_[level];
    if (ranges.size() < parents.end - parents.begin) ranges.resize(parents.end - parents.begin);
    // Over parents in order the ranges only move forward; otherwise each starts afresh.
    const bool sweep = level == 0 || exact_[level];
    std::size_t begin = hull.begin;
    std::size_t end = hull.begin;
    for (std::size_t i = parents.begin; i < parents.end; ++i) {
      const std::uint64_t parent = above[i];
      const std::uint64_t last = parent + gap;
      if (!sweep) begin = end = hull.begin;
      begin = gallop(begin, hull.end, [&](std::size_t j) { return w[j] < parent; });
      end = std::max(begin, end);
      if (last >= parent) {  // otherwise the sum wraps and no row fits
        end = gallop(end, hull.end, [&](std::size_t j) { return w[j] <= last; });
      }
      ranges[i - parents.begin] = {begin, last >= parent ? end : begin};
    }
  }

  // The children of entry i of window `level` in window level + 1.
  Children children(std::size_t level, std::size_t i) const {
    if (!exact_[level + 1]) return {hulls_[level + 1], false};
    return {ranges_[level][i - hulls_[level].begin], true};
  }

  Frame frameOf(std::size_t level, std::size_t i) const {
    const Children c = children(level, i);
    return {c, c.range.begin, windows_[level][i]};
  }

  // The matches from entry i of window `level` through the last window.
  std::uint64_t weight(std::size_t level, std::size_t i) const {
    if (level + 1 == levels_) return 1;
    const std::size_t base = hulls_[level].begin;
    return saturate(prefix_[level][i + 1 - base] - prefix_[level][i - base]);
  }

  // The matches through the children of entry i of window `level`.
  std::uint64_t childMatches(std::size_t level, std::size_t i) const {
    const std::size_t next = level + 1;
    const Children c = children(level, i);
    if (c.exact) {
      if (next + 1 == levels_) return c.range.end - c.range.begin;
      const std::size_t base = hulls_[next].begin;
      return saturate(prefix_[next][c.range.end - base] - prefix_[next][c.range.begin - base]);
    }
    const std::uint64_t parent = windows_[level][i];
    std::uint64_t sum = 0;
    for (std::size_t j = c.range.begin; j < c.range.end; ++j) {
      if (accepts(parent, windows_[next][j], gaps_[level])) sum = addSaturating(sum, weight(next, j));
    }
    return sum;
  }

  // Writes the last window's children of entry i of window `level`.
  void writeLeaves(std::size_t level, std::size_t i, std::uint64_t* out) const {
    const Children c = children(level, i);
    const Slice& w = windows_[level + 1];
    if (c.exact) {
      std::memcpy(out, static_cast<const unsigned char*>(w.data) + 8 * c.range.begin,
                  8 * (c.range.end - c.range.begin));
      return;
    }
    const std::uint64_t parent = windows_[level][i];
    for (std::size_t j = c.range.begin; j < c.range.end; ++j) {
      if (accepts(parent, w[j], gaps_[level])) *out++ = w[j];
    }
  }

  const std::uint32_t* gaps_;
  const char* exact_;
  const Slice* windows_ = nullptr;
  std::size_t levels_ = 0;
  std::uint64_t total_ = 0;
  std::vector<Range> hulls_;
  std::vector<std::vector<Range>> ranges_;  // per level: each hull entry's children
  std::vector<std::vector<Wide>> prefix_;   // per level: prefix sums of the entries' weights
  std::vector<std::vector<std::int64_t>> reached_;
  std::vector<Frame> frames_;
};

}  // namespace

// ---- The search over one batch ----

// The pattern, the lists, and what is known about their order. Between two start events the
// whole state of the search is its cursors (State): condition k's candidates for the next start
// are looked for from cursors[k] on.
struct BatchSearch {
  struct State {
    std::vector<std::size_t> cursors;
    // Conditions from `active` on are done: one of them ran out of candidates, and no later
    // start event can find any there (their cursors then sit at the ends of their lists).
    std::size_t active;
    bool operator==(const State& other) const {
      return active == other.active && cursors == other.cursors;
    }
  };

  BatchSearch(std::vector<std::uint32_t> patternGaps, Batch searched)
      : gaps(std::move(patternGaps)), batch(std::move(searched)) {
    findOrder();
  }

  std::size_t conditions() const { return gaps.size() + 1; }
  std::size_t starts() const { return batch.conditions[0].size(); }
  std::uint64_t time(std::uint64_t row) const { return batch.timestamps[row]; }

  State initial() const { return {std::vector<std::size_t>(conditions(), 0), conditions()}; }

  // A guess of the state before start event `start`: the state a search that began at start - 1
  // reaches. Exact when every list is in timestamp order; checked before it is relied on.
  State before(std::size_t start) const {
    State state = initial();
    std::vector<Range> windows(conditions());
    if (start > 0) advance(state, start - 1, windows.data());
    return state;
  }

  // Moves the cursors on for start event `start` and finds its windows: windows[k] is the run of
  // condition k's list from its cursor whose timestamps stay within the window the earlier
  // conditions leave. Returns m: windows 1 to m are not empty (later ones are not searched).
  std::size_t advance(State& state, std::size_t start, Range* windows) const {
    const Slice& starts = batch.conditions[0];
    windows[0] = {start, start + 1};
    std::uint64_t lower = time(starts[start]);
    std::uint64_t upper = conditions() > 1 ? lower + gaps[0] : lower;
    std::size_t filled = 0;
    for (std::size_t k = 1; k < state.active; ++k) {
      const Slice& list = batch.conditions[k];
      std::size_t& cursor = state.cursors[k];
      cursor = firstFailing(k, cursor, [&](std::size_t i) { return time(list[i]) < lower; });
      if (cursor == list.size()) {
        // Cursors never move back: no later start event can find a candidate here either.
        state.active = k;
        for (std::size_t j = k; j < conditions(); ++j) {
          state.cursors[j] = batch.conditions[j].size();
        }
        return filled;
      }
      if (filled + 1 == k) {
        const std::size_t end =
            firstFailing(k, cursor, [&](std::size_t i) { return time(list[i]) <= upper; });
        windows[k] = {cursor, end};
        if (end > cursor) {
          filled = k;
          if (k + 1 < conditions()) upper = time(list[end - 1]) + gaps[k];
        }
      }
      lower = time(list[cursor]);
    }
    return filled;
  }

  // The first position from `from` on in condition k's list where `holds` fails, scanning one by
  // one; galloping when the list is in timestamp order, where `holds` is then monotone.
  template <typename Holds>
  std::size_t firstFailing(std::size_t k, std::size_t from, Holds&& holds) const {
    const std::size_t size = batch.conditions[k].size();
    if (timeSorted[k]) return gallop(from, size, holds);
    while (from < size && holds(from)) ++from;
    return from;
  }

  void slices(const Range* windows, std::size_t levels, Slice* out) const {
    for (std::size_t k = 0; k < levels; ++k) {
      out[k] = batch.conditions[k].window(windows[k].begin, windows[k].end);
    }
  }

  std::vector<std::uint32_t> gaps;
  Batch batch;
  std::vector<char> rowSorted;   // per condition: its row positions never decrease
  std::vector<char> timeSorted;  // per condition: the timestamps of its rows never decrease

 private:
  // rowSorted and timeSorted, from the pairs of neighbours in each list: on two threads for a
  // large batch, each taking one half of every list.
  void findOrder();
};

namespace {

using State = BatchSearch::State;

// Below this many start events a second thread costs more than it saves.
constexpr std::size_t kStartsForTwoChunks = 16384;

std::size_t chunkCount(const BatchSearch& search, const SearchOptions& options) {
  const std::size_t starts = std::max<std::size_t>(search.starts(), 1);
  if (options.chunks > 0) return std::min(options.chunks, starts);
  // The guessed states are only right when everything is in timestamp order.
  const bool predictable = std::all_of(search.timeSorted.begin(), search.timeSorted.end(),
                                       [](char sorted) { return sorted != 0; });
  if (!predictable || starts < kStartsForTwoChunks || std::thread::hardware_concurrency() < 2) {
    return 1;
  }
  return 2;
}

// Whether to go on: the calling thread polls the interrupt (which throws to abandon the call),
// other threads only look whether the call has been abandoned.
struct Poll {
  Interrupt* interrupt;
  const std::atomic<bool>* abandoned;
  bool caller;

  bool operator()() const {
    if (interrupt != nullptr) {
      if (caller) {
        interrupt->poll();
      } else if (interrupt->stopRequested()) {
        return false;
      }
    }
    return abandoned == nullptr || !abandoned->load(std::memory_order_relaxed);
  }
};

// Runs work(c, poll) for c = 0 to count - 1: 0 on the calling thread, the others on threads of
// their own (on the calling thread afterwards when no thread can be had). Exceptions are
// rethrown on the calling thread once every thread has finished.
template <typename Work>
void sideBySide(std::size_t count, Interrupt* interrupt, Work&& work) {
  std::atomic<bool> abandoned{false};
  std::vector<std::exception_ptr> failures(count);
  std::mutex mutex;
  std::condition_variable finishing;
  std::size_t running = 0;
  std::vector<std::thread> threads;
  std::vector<std::size_t> onCaller{0};
  for (std::size_t c = 1; c < count; ++c) {
    try {
      threads.emplace_back([&, c] {
        try {
          work(c, Poll{interrupt, &abandoned, false});
        } catch (...) {
          failures[c] = std::current_exception();
        }
        const std::lock_guard<std::mutex> lock(mutex);
        --running;
        finishing.notify_one();
      });
      const std::lock_guard<std::mutex> lock(mutex);
      ++running;
    } catch (const std::system_error&) {
      onCaller.push_back(c);
    }
  }
  const Poll poll{interrupt, &abandoned, true};
  try {
    for (const std::size_t c : onCaller) work(c, poll);
    // Waiting polls too, so that a signal still ends the call while other threads work.
    std::unique_lock<std::mutex> lock(mutex);
    while (!finishing.wait_for(lock, std::chrono::milliseconds(1), [&] { return running == 0; })) {
      lock.unlock();
      poll();
      lock.lock();
    }
  } catch (...) {
    abandoned.store(true);
    for (std::thread& thread : threads) thread.join();
    throw;
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace

void BatchSearch::findOrder() {
  std::size_t listed = 0;
  for (const Slice& list : batch.conditions) listed += list.size();
  const std::size_t parts = listed >= kStartsForTwoChunks && std::thread::hardware_concurrency() > 1 ? 2 : 1;
  const std::size_t lists = batch.conditions.size();
  std::vector<char> byRow(parts * lists, 1);
  std::vector<char> byTime(parts * lists, 1);
  sideBySide(parts, nullptr, [&](std::size_t part, const Poll&) {
    for (std::size_t k = 0; k < lists; ++k) {
      const Slice& list = batch.conditions[k];
      const std::size_t begin = std::max<std::size_t>(list.size() * part / parts, 1);
      const std::size_t end = list.size() * (part + 1) / parts;
      if (begin >= end) continue;
      bool rows = true;
      bool times = true;
      std::uint64_t row = list[begin - 1];
      std::uint64_t stamp = time(row);
      for (std::size_t i = begin; i < end && (rows || times); ++i) {
        const std::uint64_t nextRow = list[i];
        const std::uint64_t nextStamp = time(nextRow);
        rows = rows && row <= nextRow;
        times = times && stamp <= nextStamp;
        row = nextRow;
        stamp = nextStamp;
      }
      byRow[part * lists + k] = rows;
      byTime[part * lists + k] = times;
    }
  });
  rowSorted.assign(lists, 1);
  timeSorted.assign(lists, 1);
  for (std::size_t part = 0; part < parts; ++part) {
    for (std::size_t k = 0; k < lists; ++k) {
      rowSorted[k] = rowSorted[k] && byRow[part * lists + k];
      timeSorted[k] = timeSorted[k] && byTime[part * lists + k];
    }
  }
}

namespace {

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
  sideBySide(count, interrupt, [&](std::size_t c, const Poll& poll) { chunks[c].run(search, poll); });
  const Poll poll{interrupt, nullptr, true};
  for (std::size_t c = 1; c < count; ++c) {
    if (chunks[c - 1].stoppedEarly) {
      chunks.resize(c);
      return;
    }
    if (chunks[c - 1].state == guesses[c]) continue;
    chunks[c].state = chunks[c - 1].state;
    chunks[c].run(search, poll);
  }
}

// The loop of every pass over a chunk: visit(start, filled) for each start event whose search
// has not ended, `filled` as BatchSearch::advance returns it; visit returns false to stop. The
// search ends once fewer than `needed` conditions are active.
template <typename Visit>
void eachStart(const BatchSearch& search, ChunkRun& run, std::size_t needed, const Poll& poll,
               std::vector<Range>& windows, Visit&& visit) {
  run.stoppedEarly = false;
  windows.resize(search.conditions());
  for (std::size_t s = run.begin; s < run.end && run.state.active >= needed; ++s) {
    if (!poll()) return;
    const std::size_t filled = search.advance(run.state, s, windows.data());
    if (!visit(s, filled)) {
      run.stoppedEarly = true;
      return;
    }
  }
}

struct CountChunk : ChunkRun {
  std::uint64_t matches = 0;

  void run(const BatchSearch& search, const Poll& poll) {
    const std::size_t n = search.conditions();
    std::vector<Range> windows;
    std::vector<Slice> slices(n);
    StartTree tree(search.gaps.data(), search.rowSorted.data());
    matches = 0;
    eachStart(search, *this, n, poll, windows, [&](std::size_t, std::size_t filled) {
      if (filled + 1 == n && state.active == n) {
        search.slices(windows.data(), n, slices.data());
        matches = addSaturating(matches, tree.count(slices.data(), n));
      }
      return true;
    });
  }
};

struct FunnelChunk : ChunkRun {
  std::vector<std::uint64_t> deepest;  // [j]: start events whose deepest level is j

  void run(const BatchSearch& search, const Poll& poll) {
    const std::size_t n = search.conditions();
    std::vector<Range> windows;
    std::vector<Slice> slices(n);
    StartTree tree(search.gaps.data(), search.rowSorted.data());
    deepest.assign(n, 0);
    // Once condition k is done, the patterns cut before k still go on: a start event counts for
    // the levels its windows reach, and the search ends when only condition 0 is left.
    eachStart(search, *this, 2, poll, windows, [&](std::size_t, std::size_t filled) {
      search.slices(windows.data(), filled + 1, slices.data());
      ++deepest[tree.depth(slices.data(), filled + 1)];
      return true;
    });
  }
};

std::string gibibytes(std::uint64_t bytes) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << static_cast<double>(bytes) / (1 << 30) << " GiB";
  return text.str();
}

}  // namespace

// ---- MatchPlan ----

// A chunk of the first pass: the match counts of its start events that have some, and what the
// second pass writes them from. A start with few matches keeps the matches themselves, which
// take no more room than its windows and spare the second pass a search; the others keep their
// windows.
struct MatchPlan::Chunk : ChunkRun {
  static constexpr std::uint64_t kKeptMatches = 2;

  std::vector<std::uint64_t> counts;  // per start event with matches
  std::vector<std::uint64_t> kept;    // per start with few: its rows, condition after condition
  std::vector<Range> windows;         // per other start: windows 0 to conditions - 1
  std::uint64_t matches = 0;
  std::uint64_t maxMatches = kNoLimit;
  PerStart perStart = PerStart::All;

  void run(const BatchSearch& search, const Poll& poll) {
    const std::size_t n = search.conditions();
    std::vector<Range> found;
    std::vector<Slice> slices(n);
    StartTree tree(search.gaps.data(), search.rowSorted.data());
    // Reserved, not touched: growing by copies costs more than the pages ever used.
    constexpr std::size_t kReserved = std::size_t{1} << 22;
    counts.clear();
    kept.clear();
    windows.clear();
    counts.reserve(std::min(end - begin, kReserved));
    kept.reserve(std::min((end - begin) * n, kReserved));
    matches = 0;
    eachStart(search, *this, n, poll, found, [&](std::size_t, std::size_t filled) {
      if (filled + 1 < n || state.active < n) return true;
      search.slices(found.data(), n, slices.data());
      std::uint64_t count = tree.count(slices.data(), n);
      if (count == 0) return true;
      if (perStart == PerStart::First) count = 1;
      counts.push_back(count);
      if (count <= kKeptMatches) {
        const std::size_t at = kept.size();
        kept.resize(at + n * count);
        if (perStart == PerStart::First) {
          tree.writeFirst(kept.data() + at, 1, 0);
        } else {
          tree.writeAll(kept.data() + at, count, 0, [] { return true; });
        }
      } else {
        windows.insert(windows.end(), found.begin(), found.end());
      }
      matches = addSaturating(matches, count);
      return matches <= maxMatches;
    });
  }

  // Writes this chunk's matches from column `position` of the rows out + k * stride.
  void write(const BatchSearch& search, std::uint64_t* out, std::uint64_t stride,
             std::uint64_t position, const Poll& poll) const {
    const std::size_t n = search.conditions();
    std::vector<Slice> slices(n);
    StartTree tree(search.gaps.data(), search.rowSorted.data());
    const std::uint64_t* rows = kept.data();
    const Range* found = windows.data();
    for (const std::uint64_t count : counts) {
      if (!poll()) return;
      if (count <= kKeptMatches) {
        for (std::size_t k = 0; k < n; ++k, rows += count) {
          std::copy_n(rows, count, out + k * stride + position);
        }
      } else {
        search.slices(found, n, slices.data());
        found += n;
        tree.count(slices.data(), n);
        tree.writeAll(out, stride, position, poll);
      }
      position += count;
    }
  }
};

MatchPlan::MatchPlan() = default;
MatchPlan::MatchPlan(MatchPlan&&) noexcept = default;
MatchPlan& MatchPlan::operator=(MatchPlan&&) noexcept = default;
MatchPlan::~MatchPlan() = default;

std::size_t MatchPlan::conditions() const { return search_->conditions(); }

std::uint64_t MatchPlan::resultBytes() const {
  const std::uint64_t perMatch = 8 * conditions();
  return size_ > kNoLimit / perMatch ? kNoLimit : size_ * perMatch;
}

void MatchPlan::checkResultFits() const {
  // Reading the limits costs tens of microseconds: not worth it for a small result.
  constexpr std::uint64_t kSmallResult = std::uint64_t{1} << 20;
  const std::uint64_t needed = resultBytes();
  if (needed <= kSmallResult) return;
  const std::uint64_t available = availableMemory();
  if (needed <= available) return;
  std::ostringstream message;
  message << "the result of " << size_ << " matches of " << conditions() << " conditions needs "
          << needed << " bytes (" << gibibytes(needed) << "), more than the " << available
          << " bytes (" << gibibytes(available)
          << ") this process can still get; count the matches with CEP.count(), take one match "
             "per start event with CEP.match(..., per_start=\"first\"), or refuse such batches "
             "early with CEP.match(..., max_matches=...)";
  throw OutOfMemory(message.str());
}

void MatchPlan::fill(std::uint64_t* out, Interrupt* interrupt) const {
  if (exceeded_) return;
  std::vector<std::uint64_t> positions{0};
  for (const Chunk& chunk : chunks_) positions.push_back(positions.back() + chunk.matches);
  sideBySide(chunks_.size(), interrupt, [&](std::size_t c, const Poll& poll) {
    chunks_[c].write(*search_, out, size_, positions[c], poll);
  });
}

// ---- CEP ----

std::size_t firstRowBeyond(const U64Slice& rows, std::uint64_t rowCount) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] >= rowCount) return i;
  }
  return rows.size();
}

CEP::CEP(std::vector<std::uint32_t> gaps) : maxGaps_(std::move(gaps)) {}

MatchPlan CEP::plan(const Batch& batch, const SearchOptions& options) const {
  MatchPlan plan;
  plan.search_ = std::make_shared<const BatchSearch>(maxGaps_, batch);
  plan.perStart_ = options.perStart;
  plan.chunks_.resize(chunkCount(*plan.search_, options));
  for (MatchPlan::Chunk& chunk : plan.chunks_) {
    chunk.maxMatches = options.maxMatches;
    chunk.perStart = options.perStart;
  }
  searchInChunks(*plan.search_, plan.chunks_, options.interrupt);
  for (const MatchPlan::Chunk& chunk : plan.chunks_) {
    plan.size_ = addSaturating(plan.size_, chunk.matches);
  }
  plan.exceeded_ = plan.size_ > options.maxMatches;
  return plan;
}

std::uint64_t CEP::count(const Batch& batch, const SearchOptions& options) const {
  const BatchSearch search(maxGaps_, batch);
  std::vector<CountChunk> chunks(chunkCount(search, options));
  searchInChunks(search, chunks, options.interrupt);
  std::uint64_t total = 0;
  for (const CountChunk& chunk : chunks) total = addSaturating(total, chunk.matches);
  return total;
}

std::vector<std::uint64_t> CEP::funnel(const Batch& batch, const SearchOptions& options) const {
  const BatchSearch search(maxGaps_, batch);
  std::vector<std::uint64_t> reached(numConditions(), 0);
  reached[0] = search.starts();
  if (numConditions() == 1) return reached;
  std::vector<FunnelChunk> chunks(chunkCount(search, options));
  searchInChunks(search, chunks, options.interrupt);
  for (const FunnelChunk& chunk : chunks) {
    for (std::size_t j = 1; j < numConditions(); ++j) reached[j] += chunk.deepest[j];
  }
  // A start whose deepest level is j counts for every cut up to j.
  for (std::size_t j = numConditions() - 1; j-- > 1;) reached[j] += reached[j + 1];
  return reached;
}

std::vector<Tuple> CEP::findTuples(Columns candidates) const {
  const std::size_t levels = std::min<std::size_t>(candidates.size(), numConditions());
  if (levels == 0 || candidates[0].empty()) return {};
  std::vector<Slice> windows;
  std::vector<char> exact;
  for (std::size_t k = 0; k < levels; ++k) {
    windows.push_back({candidates[k].data(), candidates[k].size()});
    exact.push_back(nonDecreasing(windows.back()));
  }
  StartTree tree(maxGaps_.data(), exact.data());
  const std::uint64_t total = tree.count(windows.data(), levels);
  if (total > std::vector<std::uint64_t>().max_size() / levels) throw std::bad_alloc();
  std::vector<std::uint64_t> rows(levels * total);
  tree.writeAll(rows.data(), total, 0, [] { return true; });
  std::vector<Tuple> tuples(total, Tuple(levels));
  for (std::size_t k = 0; k < levels; ++k) {
    for (std::size_t m = 0; m < total; ++m) tuples[m][k] = rows[k * total + m];
  }
  return tuples;
}

Columns CEP::sparseFind(const void* timestamps, Columns conditions) const {
  const std::size_t numConditions = maxGaps_.size() + 1;
  assertWithMessage(conditions.size() >= numConditions,
                    "need one row-position list per condition of the pattern");
  for (std::size_t i = 0; i < numConditions; ++i) {
    assertWithMessage(conditions[i].size() > 0, "condition is empty, should not happen");
  }
  // Every listed row is read, so the timestamps reach at least as far as the largest.
  Batch batch{{timestamps, 0}, {}};
  for (std::size_t i = 0; i < numConditions; ++i) {
    batch.conditions.push_back({conditions[i].data(), conditions[i].size()});
    for (const std::uint64_t row : conditions[i]) {
      batch.timestamps.length = std::max<std::size_t>(batch.timestamps.length, row + 1);
    }
  }
  const MatchPlan found = plan(batch);
  std::vector<std::uint64_t> rows(numConditions * found.size());
  found.fill(rows.data());
  Columns result(numConditions);
  for (std::size_t k = 0; k < numConditions; ++k) {
    const auto begin = rows.begin() + static_cast<std::ptrdiff_t>(k * found.size());
    result[k].assign(begin, begin + static_cast<std::ptrdiff_t>(found.size()));
  }
  return result;
}

namespace {

// A validated Arrow batch: the columns' views, which must outlive the search over them.
struct ArrowBatch {
  std::unique_ptr<BufferView> timestamps;
  std::vector<std::unique_ptr<BufferView>> views;
  Batch batch;
};

const ArrowSchema* schemaAt(Address arrowSchemaPtr) {
  assertWithMessage(arrowSchemaPtr != 0, "arrowSchema address must not be 0");
  return reinterpret_cast<const ArrowSchema*>(arrowSchemaPtr);
}

ArrowBatch importBatch(std::size_t numConditions, const std::vector<Address>& arrowArrayPtrs,
                       const std::vector<Address>& arrowSchemaPtrs) {
  assertWithMessage(arrowArrayPtrs.size() == arrowSchemaPtrs.size(),
                    "arrowArrayPtrs and arrowSchemaPtrs must be the same size");
  assertWithMessage(arrowArrayPtrs.size() >= numConditions + std::size_t{1},
                    "a pattern of " + std::to_string(numConditions) + " conditions needs " +
                        std::to_string(numConditions + std::size_t{1}) +
                        " columns (timestamps, then one per condition), got " +
                        std::to_string(arrowArrayPtrs.size()));

  const char* format = schemaAt(arrowSchemaPtrs[0])->format;
  assertWithMessage(format != nullptr, "format must not be null");
  assertWithMessage(format[0] == 'L', "format must be uint64_t");
  ArrowBatch imported;
  imported.timestamps = bufferFromArrow(arrowArrayPtrs[0], arrowSchemaPtrs[0]);
  const auto rowCount = static_cast<std::uint64_t>(imported.timestamps->length);
  imported.batch.timestamps = {imported.timestamps->data, static_cast<std::size_t>(rowCount)};

  // The condition columns are searched in place, not copied.
  for (std::size_t i = 1; i < arrowArrayPtrs.size(); ++i) {
    ArrowColumn column = importColumn(arrowArrayPtrs[i], arrowSchemaPtrs[i]);
    assertWithMessage(column.type == ElementType::UInt64,
                      "condition column " + std::to_string(i) +
                          " must hold uint64 row positions (format \"L\"), got format \"" +
                          printableFormat(schemaAt(arrowSchemaPtrs[i])->format) + "\"");
    if (i > numConditions) continue;  // checked like the others, but not searched
    const Slice rows{column.view->data, static_cast<std::size_t>(column.view->length)};
    std::uint64_t largest = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) largest = std::max(largest, rows[r]);
    // The search reads the timestamp of every listed row.
    assertWithMessage(largest < rowCount, "row position " + std::to_string(largest) +
                                              " in condition column " + std::to_string(i) +
                                              " is beyond the " + std::to_string(rowCount) +
                                              " rows of the timestamp column");
    imported.batch.conditions.push_back(rows);
    imported.views.push_back(std::move(column.view));
  }
  return imported;
}

}  // namespace

MatchPlan CEP::matchArrowBatch(const std::vector<Address>& arrowArrayPtrs,
                               const std::vector<Address>& arrowSchemaPtrs) const {
  const ArrowBatch imported = importBatch(numConditions(), arrowArrayPtrs, arrowSchemaPtrs);
  return plan(imported.batch);
}

}  // namespace vorn
