#include "matcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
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

// With gaps in time: row c at or after row `last`, its time t within [lastTime, lastTime + gap].
bool acceptsInTime(std::uint64_t last, std::uint64_t lastTime, std::uint64_t c, std::uint64_t t,
                   std::uint64_t gap) {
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
};

// Walks over the levels of a match tree, from entry `root` of level 0. Counts saturate at
// kNoLimit. Within a level whose entries never decrease, the accepted children of an entry r
// (r <= c <= r + gap) are one range; otherwise the candidates are scanned with accepts() (with
// gaps in time, acceptsInTime()).
class TreeWalk {
 public:
  TreeWalk(const std::uint32_t* gaps, const Level* levels, std::size_t count, bool inTime = false)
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
    if (!inTime_) return accepts(parent.values[i], next.values[child], gaps_[level]);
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
  // depth first in lexicographic order of entries. Stops early when poll() says so, asked every
  // few thousand matches (a root may have millions; its caller asks between roots).
  template <typename Poll>
  void writeAll(std::size_t root, std::uint64_t total, std::uint64_t* out, std::uint64_t stride,
                std::uint64_t position, Poll&& poll) {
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
      const std::size_t i = frame.next++;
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

  // Writes the first match from `root`, which has some, at column `position`.
  void writeFirst(std::size_t root, std::uint64_t* out, std::uint64_t stride,
                  std::uint64_t position) const {
    std::size_t picked = root;
    out[position] = levels_[0].values[root];
    for (std::size_t level = 1; level < count_; ++level) {
      const Children c = children(level - 1, picked);
      for (std::size_t i = c.range.begin; i < c.range.end; ++i) {
        if (accepted(level - 1, picked, c, i) && weight(level, i) > 0) {
          picked = i;
          break;
        }
      }
      out[level * stride + position] = levels_[level].values[picked];
    }
  }

 private:
  struct Frame {
    Children children;
    std::size_t next;
    std::size_t parent;
  };

  Frame frameOf(std::size_t level, std::size_t i) const {
    const Children c = children(level, i);
    return {c, c.range.begin, i};
  }

  // Writes the last level's children of entry i of `level`.
  void writeLeaves(std::size_t level, std::size_t i, std::uint64_t* out) const {
    const Children c = children(level, i);
    const Slice& w = levels_[level + 1].values;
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

  const std::uint32_t* gaps_;
  const Level* levels_;
  std::size_t count_;
  bool inTime_;
  std::vector<Frame> frames_;
};

// The children ranges of the entries [from, to) of a list whose entries never decrease, among
// [begin, end) of the next list (also never decreasing): over parents in order the ranges only
// move forward, so one galloping sweep finds them all.
void sweepChildren(const Slice& parents, std::size_t from, std::size_t to, const Slice& next,
                   Range hull, std::uint64_t gap, Range* out) {
  std::size_t begin = hull.begin;
  std::size_t end = hull.begin;
  for (std::size_t i = from; i < to; ++i) {
    const std::uint64_t parent = parents[i];
    const std::uint64_t last = parent + gap;
    begin = gallop(begin, hull.end, [&](std::size_t j) { return next[j] < parent; });
    end = std::max(begin, end);
    if (last < parent) {  // the sum wraps: no row fits
      out[i - from] = {begin, begin};
      continue;
    }
    end = gallop(end, hull.end, [&](std::size_t j) { return next[j] <= last; });
    out[i - from] = {begin, end};
  }
}

// With gaps in time, the children ranges of the parents [from, to) among [begin, end) of the next
// list, both lists in order of rows and of timestamps: the children of (r, t) are the entries at
// or after row r whose times lie in [t, t + gap], and every bound moves forward with the parents.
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
    const std::size_t begin = std::max(fromRow, fromTime);
    end =
        gallop(std::max(begin, end), hull.end, [&](std::size_t j) { return nextTimes[j] <= last; });
    out[i - from] = {begin, end};
  }
}

// The match tree of one start event over its windows: window 0 holds the start's row first,
// window k the candidates of condition k. Scratch is reused from one start event to the next.
class StartTree {
 public:
  // gaps[k] joins window k to window k + 1; exact[k]: the rows of window k never decrease.
  StartTree(const std::uint32_t* gaps, const char* exact)
      : gaps_(gaps), exact_(exact), walk_(gaps, nullptr, 0) {}

  // The matches over windows[0..count); walk() then writes them. Where the children of an entry
  // are scanned one by one (a window out of row order), keepGoing() is asked after each entry:
  // one start event's windows may then take seconds. It returns false (0 matches) when told to
  // stop, or throws what it throws.
  template <typename KeepGoing>
  std::uint64_t count(const Slice* windows, std::size_t count, const KeepGoing& keepGoing) {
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

  TreeWalk& walk() {
    walk_.reset(levels_.data(), count_);
    return walk_;
  }

  // The deepest level that a chain of accepted children from the start reaches (0: none). Asks
  // keepGoing() as count() does.
  template <typename KeepGoing>
  std::size_t depth(const Slice* windows, std::size_t count, const KeepGoing& keepGoing) {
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

 private:
  void resize(std::size_t count) {
    if (levels_.size() >= count) return;
    levels_.resize(count);
    ranges_.resize(count);
    prefix_.resize(count);
    reached_.resize(count);
  }

  // Finds the hulls and, level by level, the children of each entry of a hull. Returns how many
  // leading hulls are not empty; only those are prepared.
  std::size_t prepare(const Slice* windows, std::size_t count) {
    resize(count);
    count_ = count;
    levels_[0] = {windows[0], {0, 1}, 0, nullptr, nullptr};
    for (std::size_t level = 1; level < count; ++level) {
      Level& l = levels_[level];
      l = {windows[level], hullOf(level, windows), 0, nullptr, nullptr};
      if (l.hull.empty()) return level;
      l.base = l.hull.begin;
      if (level + 1 < count) {
        std::vector<Wide>& prefix = prefix_[level];
        if (prefix.size() <= l.hull.end - l.hull.begin)
          prefix.resize(l.hull.end - l.hull.begin + 1);
        l.prefix = prefix.data();
      }
      findChildren(level - 1);
    }
    return count;
  }

  // A range of window `level` that holds every accepted child of every entry of the hull of
  // the level above; nothing outside it is ever looked at. Narrowing a short window costs more
  // than it saves.
  Range hullOf(std::size_t level, const Slice* windows) const {
    constexpr std::size_t kShortWindow = 16;
    const Slice& w = windows[level];
    if (!exact_[level] || w.size() <= kShortWindow) return {0, w.size()};
    const Range parents = levels_[level - 1].hull;
    const Slice& above = windows[level - 1];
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
    return {begin, gallop(begin, w.size(), [&](std::size_t i) { return w[i] <= last; })};
  }

  // The children of each entry of the hull of `level` among the hull of level + 1, when the
  // entries of level + 1 never decrease.
  void findChildren(std::size_t level) {
    if (!exact_[level + 1]) return;
    Level& l = levels_[level];
    const Range parents = l.hull;
    std::vector<Range>& ranges = ranges_[level];
    if (ranges.size() < parents.end - parents.begin) ranges.resize(parents.end - parents.begin);
    l.ranges = ranges.data();
    const Level& next = levels_[level + 1];
    if (level == 0 || exact_[level]) {
      sweepChildren(l.values, parents.begin, parents.end, next.values, next.hull, gaps_[level],
                    ranges.data());
      return;
    }
    for (std::size_t i = parents.begin; i < parents.end; ++i) {  // parents in any order
      sweepChildren(l.values, i, i + 1, next.values, next.hull, gaps_[level],
                    ranges.data() + (i - parents.begin));
    }
  }

  const std::uint32_t* gaps_;
  const char* exact_;
  std::size_t count_ = 0;
  std::vector<Level> levels_;
  std::vector<std::vector<Range>> ranges_;  // per level: each hull entry's children
  std::vector<std::vector<Wide>> prefix_;   // per level: prefix sums of the entries' matches
  std::vector<std::vector<std::int64_t>> reached_;
  TreeWalk walk_;
};

// Whether a start event's matches are those of the batch's links: its hulls (the rows its matches
// could use) may be empty, lie within its windows (the rows its timestamps allow), or not.
enum class Cover { Empty, Within, Outside };

// Whether to go on: the calling thread polls the interrupt (which throws to abandon the call),
// other threads only look whether the call has been abandoned.
struct Poll {
  Poll(Interrupt* interrupt, const std::atomic<bool>* abandoned, bool caller)
      : interrupt(interrupt),
        abandoned(abandoned),
        owner(caller && interrupt != nullptr && interrupt->ownedByThisThread()) {}

  Interrupt* interrupt;
  const std::atomic<bool>* abandoned;
  bool owner;  // on the thread that made the interrupt, which alone runs its check

  bool operator()() const {
    if (interrupt != nullptr) {
      if (owner) {
        interrupt->pollOnOwner();
      } else if (interrupt->stopRequested()) {
        return false;
      }
    }
    return abandoned == nullptr || !abandoned->load(std::memory_order_relaxed);
  }

  // As operator(), reading the check's clock on every call: for steps that may each take
  // milliseconds.
  bool everyStep() const {
    if (owner) interrupt->checkIfDue();
    return (*this)();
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

// The entries of a list grouped by key, stably (a counting sort), in shares of the list that may
// run side by side: each share counts its keys, settle() turns the counts into each share's first
// place per key, then each share places its entries. The member functions taking a keepGoing()
// ask it every few thousand entries and return false when told to stop.
class KeyGrouping {
 public:
  KeyGrouping(const Slice& list, const std::uint32_t* keys, std::size_t keyCount,
              std::size_t shares)
      : list_(list),
        keys_(keys),
        next_(shares, std::vector<std::size_t>(std::max<std::size_t>(keyCount, 1), 0)) {}

  template <typename KeepGoing>
  bool count(std::size_t share, const KeepGoing& keepGoing) {
    std::vector<std::size_t>& counts = next_[share];
    return eachEntry(share, keepGoing, [&](std::size_t i) { ++counts[keys_[list_[i]]]; });
  }

  // Once every share has counted: key g's places are offsets[g] to offsets[g + 1].
  void settle(std::vector<std::size_t>& offsets) {
    const std::size_t keyCount = next_[0].size();
    offsets.resize(keyCount + 1);
    std::size_t at = 0;
    for (std::size_t key = 0; key < keyCount; ++key) {
      offsets[key] = at;
      for (std::vector<std::size_t>& next : next_) at += std::exchange(next[key], at);
    }
    offsets[keyCount] = at;
  }

  // After settle(): place(i, at) puts entry i of share `share` at place `at`.
  template <typename Place, typename KeepGoing>
  bool place(std::size_t share, Place&& place, const KeepGoing& keepGoing) {
    std::vector<std::size_t>& next = next_[share];
    return eachEntry(share, keepGoing, [&](std::size_t i) { place(i, next[keys_[list_[i]]]++); });
  }

 private:
  // visit(i) for the entries i of share `share`, in order.
  template <typename KeepGoing, typename Visit>
  bool eachEntry(std::size_t share, const KeepGoing& keepGoing, Visit&& visit) const {
    constexpr std::size_t kEntriesPerAsk = 4096;
    const std::size_t shares = next_.size();
    const Range entries{list_.size() * share / shares, list_.size() * (share + 1) / shares};
    for (std::size_t i = entries.begin; i < entries.end; ++i) {
      if ((i - entries.begin) % kEntriesPerAsk == 0 && !keepGoing()) return false;
      visit(i);
    }
    return true;
  }

  Slice list_;
  const std::uint32_t* keys_;
  std::vector<std::vector<std::size_t>> next_;  // per share, per key: a count, then a place
};

// The deepest of the depths below[j], each in [lowest, levels), of the entries j in ranges whose
// begins never move back, nor do the ends of those not empty; 0 for an empty range. It keeps
// the last entry of each depth seen so far and takes the deepest of those in the range: a
// step per depth, without a branch on the depths met (they vary from entry to entry, and a
// sliding queue of entries mispredicted on them).
class DeepestOf {
 public:
  DeepestOf(const std::uint32_t* below, std::size_t lowest, std::size_t levels)
      : below_(below), lowest_(lowest), last_(levels, kNone) {}

  std::uint32_t in(Range range) {
    next_ = std::max(next_, range.begin);
    for (; next_ < range.end; ++next_) last_[below_[next_]] = next_;
    std::uint32_t deepest = 0;
    for (std::size_t d = lowest_; d < last_.size(); ++d) {
      const bool within = last_[d] - range.begin < range.end - range.begin;  // kNone is not
      deepest = within ? static_cast<std::uint32_t>(d) : deepest;
    }
    return deepest;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const std::uint32_t* below_;
  std::size_t lowest_;
  std::vector<std::size_t> last_;  // per depth, the last entry before next_ that has it
  std::size_t next_ = 0;           // the entries before it have been seen
};

// The children and the match counts of every entry of every list: one sweep per list instead of
// a tree per start event. With gaps in rows and time, for a batch whose lists all never decrease:
// a start event whose hulls lie within its windows has exactly the matches these links give it.
// With gaps in time, for any batch, and every start event's matches are the links' own: with
// keys, each list's entries are grouped by key (stably), so that an entry's children lie in its
// key's group; where a list is out of row or timestamp order, its entries are scanned.
class Links {
 public:
  // Gaps in rows and time: over the lists as they are.
  Links(const std::uint32_t* gaps, const std::vector<Slice>& lists) : gaps_(gaps) {
    for (const Slice& list : lists)
      levels_.push_back({list, {0, list.size()}, 0, nullptr, nullptr});
    allocate();
  }

  // Gaps in time: inOrder[k] says that list k never decreases, in rows nor in timestamps. The
  // lists are then made in `shares` shares each, which may run side by side: countKeys() for
  // every share of every list, then settle(), then place() for every share of every list.
  Links(const std::uint32_t* gaps, const Batch& batch, const std::vector<char>& inOrder,
        std::size_t shares)
      : gaps_(gaps), batch_(&batch), inTime_(true), inOrder_(inOrder), shares_(shares) {
    const std::size_t n = batch.conditions.size();
    rows_.resize(n);
    times_.resize(n);
    groups_.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t size = batch.conditions[k].size();
      times_[k].resize(size);
      Slice values = batch.conditions[k];
      if (batch.keys) {
        rows_[k].resize(size);
        values = {rows_[k].data(), size};
      }
      const bool exact = k + 1 == n || inOrder[k + 1];
      levels_.push_back({values, {0, size}, 0, nullptr, nullptr, {times_[k].data(), size}, exact});
    }
    if (batch.keys && n > 0) {
      entries_.resize(batch.conditions[0].size());
      for (const Slice& list : batch.conditions) {
        groupings_.emplace_back(list, batch.keys, batch.keyCount, shares);
      }
    }
    allocate();
  }

  // With keys, counts the keys of share `share` of list k, and faults in that share of the
  // pages its entries will be scattered to (so that a signal need not wait for all of them at
  // once). False when `poll` says stop.
  bool countKeys(std::size_t k, std::size_t share, const Poll& poll) {
    if (batch_->keys == nullptr) return true;
    const std::size_t bytes = 8 * batch_->conditions[k].size();
    const std::size_t from = bytes * share / shares_;
    const std::size_t to = bytes * (share + 1) / shares_;
    const auto slowStep = [&] { return poll.everyStep(); };
    return faultIn(reinterpret_cast<unsigned char*>(rows_[k].data()) + from, to - from, slowStep) &&
           faultIn(reinterpret_cast<unsigned char*>(times_[k].data()) + from, to - from,
                   slowStep) &&
           groupings_[k].count(share, poll);
  }

  // Once every share has counted: where each key's group of each list lies.
  void settle() {
    for (std::size_t k = 0; k < levels_.size(); ++k) {
      if (batch_->keys == nullptr) {
        groups_[k] = {0, batch_->conditions[k].size()};
      } else {
        groupings_[k].settle(groups_[k]);
      }
    }
  }

  // After settle(): the timestamps of the entries of share `share` of list k and, with keys,
  // those entries placed in their groups. False when `poll` says stop.
  bool place(std::size_t k, std::size_t share, const Poll& poll) {
    const Slice& list = batch_->conditions[k];
    const Slice& stamps = batch_->timestamps;
    std::uint64_t* times = times_[k].data();
    if (batch_->keys == nullptr) {
      const std::size_t end = list.size() * (share + 1) / shares_;
      for (std::size_t i = list.size() * share / shares_; i < end; ++i) times[i] = stamps[list[i]];
      return true;
    }
    std::uint64_t* rows = rows_[k].data();
    return groupings_[k].place(
        share,
        [&](std::size_t i, std::size_t at) {
          rows[at] = list[i];
          times[at] = stamps[list[i]];
          if (k == 0) entries_[i] = at;
        },
        poll);
  }

  // The children of share `part` of `parts` of every list. Stops early when keepGoing() says so.
  template <typename KeepGoing>
  void findChildren(std::size_t part, std::size_t parts, const KeepGoing& keepGoing) {
    for (std::size_t k = 0; k + 1 < levels_.size(); ++k) {
      if (!keepGoing()) return;
      const std::size_t size = levels_[k].values.size();
      const std::size_t from = size * part / parts;
      const std::size_t to = size * (part + 1) / parts;
      if (!inTime_) {
        sweepChildren(levels_[k].values, from, to, levels_[k + 1].values, levels_[k + 1].hull,
                      gaps_[k], ranges_[k].data() + from);
        continue;
      }
      if (from == to) continue;
      const std::vector<std::size_t>& parents = groups_[k];
      const std::vector<std::size_t>& next = groups_[k + 1];
      std::size_t g = static_cast<std::size_t>(
          std::upper_bound(parents.begin(), parents.end(), from) - parents.begin() - 1);
      for (; g + 1 < parents.size() && parents[g] < to; ++g) {
        if (!keepGoing()) return;
        findChildrenInTime(k, std::max(from, parents[g]), std::min(to, parents[g + 1]),
                           {next[g], next[g + 1]});
      }
    }
  }

  // Once every share has its children: the matches of each entry, from the last list up (with
  // gaps in time, of list 0 too). For counts and matches; funnels need
  // findDepths() instead. Scanned lists poll `interrupt`.
  void countMatches(Interrupt* interrupt) {
    const TreeWalk tree(gaps_, levels_.data(), levels_.size(), inTime_);
    const std::size_t n = levels_.size();
    for (std::size_t k = n - 1; k-- > 1;) {
      Wide* prefix = prefix_[k].data();
      const bool scanned = !levels_[k].exact && interrupt != nullptr;
      prefix[0] = 0;
      for (std::size_t i = 0; i < levels_[k].values.size(); ++i) {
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

  // With gaps in time, after countMatches(): the matches of start event `start`.
  std::uint64_t startMatches(std::size_t start) const {
    return levels_.size() == 1 ? 1 : entryMatches_[entryOf(start)];
  }

  // For funnels: the deepest level each entry reaches through its children, from the last list
  // up, each list in `parts` shares side by side. With gaps in rows and time, list 0's entries
  // are left to the search (startDepth()), which asks only for the starts it covers.
  void findDepths(std::size_t parts, Interrupt* interrupt) {
    const std::size_t n = levels_.size();
    depths_.resize(n);
    for (std::size_t k = n - 1; k-- > (inTime_ ? 0 : 1);) {
      const std::size_t size = levels_[k].values.size();
      depths_[k].resize(size);
      sideBySide(parts, interrupt, [&](std::size_t part, const Poll& poll) {
        findDepths(k, {size * part / parts, size * (part + 1) / parts}, poll);
      });
    }
  }

  // The entry of list 0 in the links that is start event `start` (grouped by key, entries move;
  // otherwise each start is its own entry).
  std::size_t entryOf(std::size_t start) const {
    return entries_.empty() ? start : entries_[start];
  }

  // With gaps in time, after countMatches(): the matches of entry `entry` of list 0.
  std::uint64_t entryMatches(std::size_t entry) const {
    return levels_.size() == 1 ? 1 : entryMatches_[entry];
  }

  // With gaps in time, after findDepths(): the deepest level entry `entry` of list 0 reaches.
  std::size_t depth(std::size_t entry) const { return depths_[0][entry]; }

  // With gaps in rows and time, after findDepths(): the deepest level start event `start`
  // reaches, from its children's depths (`deepest` over list 1's, made by deepestBelow()).
  // Asked for starts in order: their children never move back.
  std::size_t startDepth(std::size_t start, DeepestOf& deepest) const {
    const Range children = ranges_[0][start];
    if (levels_.size() == 2) return children.empty() ? 0 : 1;
    return deepest.in(children);
  }
  // A DeepestOf for startDepth(), one per thread.
  DeepestOf deepestBelow() const {
    return DeepestOf(depths_.size() > 1 ? depths_[1].data() : nullptr, 1, levels_.size());
  }

  const Level* levels() const { return levels_.data(); }

  // The hulls of entry `start` of list 0 through levels 1 to count - 1, each from the ranges of
  // the first and the last entry of the one above, against the windows of the same levels.
  // `covered`: how many leading levels have a hull, not empty and within its window.
  Cover cover(std::size_t start, const Range* windows, std::size_t count, Range* hulls,
              std::size_t& covered) const {
    Range hull{start, start + 1};
    hulls[0] = hull;
    for (covered = 1; covered < count; ++covered) {
      const Range* ranges = ranges_[covered - 1].data();
      hull = {ranges[hull.begin].begin, ranges[hull.end - 1].end};
      if (hull.empty()) return Cover::Empty;
      const Range& window = windows[covered];
      if (hull.begin < window.begin || hull.end > window.end) return Cover::Outside;
      hulls[covered] = hull;
    }
    return Cover::Within;
  }

 private:
  void allocate() {
    const std::size_t n = levels_.size();
    ranges_.resize(n);
    prefix_.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t size = levels_[k].values.size();
      if (k + 1 < n) {
        ranges_[k].resize(size);
        levels_[k].ranges = ranges_[k].data();
      }
      if (k >= 1 && k + 1 < n) {
        prefix_[k].resize(size + 1);
        levels_[k].prefix = prefix_[k].data();
      }
    }
  }

  // With gaps in time: the children of the entries [from, to) of list k, all in one key's group,
  // among that group of list k + 1 (`group`). Out of order, that group is scanned whole.
  void findChildrenInTime(std::size_t k, std::size_t from, std::size_t to, Range group) {
    const Level& parents = levels_[k];
    const Level& next = levels_[k + 1];
    Range* out = ranges_[k].data();
    if (!parents.exact) {
      std::fill(out + from, out + to, group);
    } else if (inOrder_[k]) {
      sweepChildrenInTime(parents.values, parents.times, from, to, next.values, next.times, group,
                          gaps_[k], out + from);
    } else {
      for (std::size_t i = from; i < to; ++i) {  // parents in any order
        sweepChildrenInTime(parents.values, parents.times, i, i + 1, next.values, next.times, group,
                            gaps_[k], out + i);
      }
    }
  }

  // The depths of the entries `entries` of list k, once list k + 1 has its own. Exact children
  // of the next-to-last list all reach the last level; other exact ranges take the deepest of
  // them (DeepestOf) while they only move forward; otherwise the accepted children are taken one
  // by one. Stops early when `poll` says so.
  void findDepths(std::size_t k, Range entries, const Poll& poll) {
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

  // The depth of each of the entries `entries` of list k into out, from the depths of list k + 1
  // (`below`) over exact children ranges (DeepestOf). False, with `out` partly written, once a
  // range moves back.
  bool slideDepths(std::size_t k, Range entries, const std::uint32_t* below,
                   std::uint32_t* out) const {
    const Range* ranges = ranges_[k].data();
    DeepestOf deepest(below, k + 1, levels_.size());
    Range previous;
    for (std::size_t i = entries.begin; i < entries.end; ++i) {
      const Range children = ranges[i];
      if (children.begin < previous.begin || children.end < previous.end) return false;
      previous = children;
      out[i] = std::max(static_cast<std::uint32_t>(k), deepest.in(children));
    }
    return true;
  }

  const std::uint32_t* gaps_;
  const Batch* batch_ = nullptr;  // gaps in time: the batch the lists come from
  bool inTime_ = false;
  std::vector<char> inOrder_;           // gaps in time: per list
  std::size_t shares_ = 1;              // gaps in time: of each list, made side by side
  std::vector<KeyGrouping> groupings_;  // gaps in time with keys: per list
  // The arrays of one entry per list entry are LargeVectors: megabytes for large batches.
  std::vector<LargeVector<std::uint64_t>> rows_;   // gaps in time with keys: lists by key
  std::vector<LargeVector<std::uint64_t>> times_;  // gaps in time: each entry's timestamp
  std::vector<std::vector<std::size_t>> groups_;   // gaps in time: per list, key g's entries
                                                   // are [groups_[g], groups_[g + 1])
  LargeVector<std::size_t> entries_;               // gaps in time with keys: see entryOf()
  LargeVector<std::uint64_t> entryMatches_;        // gaps in time: per entry of list 0
  std::vector<Level> levels_;
  std::vector<LargeVector<Range>> ranges_;
  std::vector<LargeVector<Wide>> prefix_;
  std::vector<LargeVector<std::uint32_t>> depths_;
};

// With keys and gaps in time, over a batch whose lists are all in order of rows and of
// timestamps. The children of an entry of list k (its key's entries of list k + 1 at or after
// its row, timed from its timestamp to that plus the gap) are then consecutive among its key's
// entries of list k + 1: the run between what a cursor on rows and timestamps has passed and
// what a cursor on timestamps plus the gap has reached. One sweep per pair of lists moves both
// cursors and keeps, per key, what each has taken in; every entry then finds its matches or its
// depth. The lists are read where they lie and in order: nothing is grouped by key. For counts
// and funnels; matches are written from the grouped links, whose children lie side by side.
class KeyedLinks {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // `parts`: threads for the sweeps.
  KeyedLinks(const std::uint32_t* gaps, const Batch& batch, std::size_t parts)
      : gaps_(gaps), batch_(batch), conditions_(batch.conditions.size()), parts_(parts) {}

  // The matches of every entry. Polls `interrupt`; throws std::bad_alloc or what it throws.
  void countMatches(Interrupt* interrupt) { sweepAll<MatchTally>(matches_, interrupt); }

  // After countMatches(): the matches of start event `start`.
  std::uint64_t startMatches(std::size_t start) const {
    return conditions_ == 1 ? 1 : matches_[0][start];
  }

  // The deepest level each entry reaches through its children. Polls and throws as
  // countMatches().
  void findDepths(Interrupt* interrupt) { sweepAll<DepthTally>(depths_, interrupt); }

  // After findDepths(): the deepest level start event `start` reaches.
  std::size_t depth(std::size_t start) const { return conditions_ == 1 ? 0 : depths_[0][start]; }

 private:
  // What done_ holds for a sweep that stopped early: its results will never be complete.
  static constexpr std::size_t kAbandoned = kNone;

  std::size_t size(std::size_t k) const { return batch_.conditions[k].size(); }

  // A sweep with a Tally for each pair of lists k, k + 1, from the last pair up, each filling
  // results[k] (one value per entry of list k): the sweep of pair k reads what that of pair k + 1
  // finds for list k + 1's entries. On two threads, the first takes the upper half of the pairs,
  // the other the rest, each sweep following the one below it as done_ says how far that one has
  // come. Any order of the halves finishes: the upper one never waits for the lower.
  template <typename Tally, typename Value>
  void sweepAll(std::vector<LargeVector<Value>>& results, Interrupt* interrupt) {
    const std::size_t pairs = conditions_ - 1;
    results.resize(conditions_);
    for (std::size_t k = 0; k < pairs; ++k) results[k].resize(size(k));
    if (pairs == 0) return;
    done_ = std::make_unique<std::atomic<std::size_t>[]>(conditions_);
    for (std::size_t k = 0; k + 1 < conditions_; ++k) done_[k].store(0);
    done_[pairs].store(size(pairs));
    const std::size_t parts = std::min(parts_, pairs);
    sideBySide(parts, interrupt, [&](std::size_t part, const Poll& poll) {
      const std::size_t last = pairs * (parts - part) / parts;  // this part's pairs are below it
      for (std::size_t k = last; k-- > pairs * (parts - part - 1) / parts;) {
        bool finished = false;
        try {
          Tally tally(*this, k);
          finished = sweep(k, tally, poll);
        } catch (...) {
          done_[k].store(kAbandoned, std::memory_order_release);
          throw;
        }
        done_[k].store(finished ? size(k) : kAbandoned, std::memory_order_release);
        if (!finished) return;
      }
    });
  }

  // Calls tally.reach(key, j, passed) for each entry j of list k + 1 as the children of list
  // k's entries come to include it (`passed`: it already left them), tally.pass(key, j,
  // reached) as they leave it for good (`reached`: it was included), and tally.parent(key, i)
  // for each entry i of list k once its children are the entries of its key reached and not
  // passed. Reads list k + 1's entries only as far as done_[k + 1] says they are complete;
  // publishes its own progress in done_[k]. False when told to stop.
  template <typename Tally>
  bool sweep(std::size_t k, Tally& tally, const Poll& poll) const {
    constexpr std::size_t kEntriesPerAsk = 4096;
    const Slice parents = batch_.conditions[k];
    const Slice children = batch_.conditions[k + 1];
    const Slice stamps = batch_.timestamps;
    const std::uint32_t* keys = batch_.keys;
    const std::uint64_t gap = gaps_[k];
    const std::size_t size = children.size();
    std::size_t ready = 0;  // list k + 1's entries before it are complete
    // Waits until more of list k + 1 is complete; false when that will never be.
    const auto waitForMore = [&] {
      while (true) {
        const std::size_t done = done_[k + 1].load(std::memory_order_acquire);
        if (done == kAbandoned || !poll()) return false;
        if (done > ready || done == size) {
          ready = done;
          return true;
        }
        std::this_thread::yield();
      }
    };
    if (!waitForMore()) return false;
    std::size_t reached = 0;
    std::size_t passed = 0;
    for (std::size_t i = 0; i < parents.size(); ++i) {
      if (i % kEntriesPerAsk == 0) {
        done_[k].store(i, std::memory_order_release);
        if (!poll()) return false;
      }
      const std::uint64_t row = parents[i];
      const std::uint64_t time = stamps[row];
      const std::uint64_t last = time > kNoLimit - gap ? kNoLimit : time + gap;
      while (true) {
        for (; reached < ready && stamps[children[reached]] <= last; ++reached) {
          tally.reach(keys[children[reached]], reached, reached < passed);
        }
        if (reached < ready || ready == size) break;
        if (!waitForMore()) return false;
      }
      while (true) {
        for (; passed < ready && (children[passed] < row || stamps[children[passed]] < time);
             ++passed) {
          tally.pass(keys[children[passed]], passed, passed < reached);
        }
        if (passed < ready || ready == size) break;
        if (!waitForMore()) return false;
      }
      tally.parent(keys[row], i);
    }
    return true;
  }

  // The matches from entry j of list k through the last list.
  std::uint64_t weight(std::size_t k, std::size_t j) const {
    return k + 1 == conditions_ ? 1 : matches_[k][j];
  }

  // Matches: per key, the matches through the entries each cursor has taken in.
  class MatchTally {
   public:
    MatchTally(KeyedLinks& links, std::size_t k)
        : links_(links), k_(k), keys_(links.batch_.keyCount) {}

    void reach(std::uint32_t key, std::size_t j, bool) {
      keys_[key].reached += links_.weight(k_ + 1, j);
    }

    void pass(std::uint32_t key, std::size_t j, bool) {
      keys_[key].passed += links_.weight(k_ + 1, j);
    }

    void parent(std::uint32_t key, std::size_t i) {
      const Key& state = keys_[key];
      links_.matches_[k_][i] =
          state.reached > state.passed ? saturate(state.reached - state.passed) : 0;
    }

   private:
    struct Key {
      Wide reached = 0;  // below 2^128: at most 2^64 entries of at most 2^64 - 1 each
      Wide passed = 0;
    };
    KeyedLinks& links_;
    std::size_t k_;
    std::vector<Key> keys_;
  };

  // Depths. Where list k + 1 is one of the last two lists, its entries have two depths at most
  // (with children or without): per key, counts of the entries reached and passed (as
  // MatchTally's sums), all of them and the deepest ones, say which depths lie in between.
  // Otherwise, per key, the entries reached and not passed whose depth no later one of them
  // matches or exceeds (a queue, deepest first, linked through the entries), so that the front
  // is the deepest child.
  class DepthTally {
   public:
    DepthTally(KeyedLinks& links, std::size_t k)
        : links_(links),
          k_(k),
          counted_(k + 3 >= links.conditions_),
          counts_(counted_ ? links.batch_.keyCount : 0),
          queues_(counted_ ? 0 : links.batch_.keyCount),
          below_(counted_ ? 0 : links.size(k + 1)),
          above_(counted_ ? 0 : links.size(k + 1)) {}

    void reach(std::uint32_t key, std::size_t j, bool passed) {
      if (counted_) {
        ++counts_[key].reached;
        counts_[key].reachedDeepest += deepest(j);
        return;
      }
      if (passed) return;
      const std::uint32_t depth = depthOf(j);
      Queue& queue = queues_[key];
      while (queue.tail != kNone && depthOf(queue.tail) <= depth) queue.tail = below_[queue.tail];
      below_[j] = queue.tail;
      (queue.tail == kNone ? queue.head : above_[queue.tail]) = j;
      queue.tail = j;
    }

    void pass(std::uint32_t key, std::size_t j, bool reached) {
      if (counted_) {
        ++counts_[key].passed;
        counts_[key].passedDeepest += deepest(j);
        return;
      }
      Queue& queue = queues_[key];
      if (!reached || queue.head != j) return;
      if (queue.tail == j) {
        queue.head = queue.tail = kNone;
      } else {
        queue.head = above_[j];
        below_[queue.head] = kNone;
      }
    }

    void parent(std::uint32_t key, std::size_t i) {
      std::uint32_t& depth = links_.depths_[k_][i];
      if (counted_) {
        const Counts& counts = counts_[key];
        std::size_t level = k_;
        if (counts.reachedDeepest > counts.passedDeepest) {
          level = links_.conditions_ - 1;
        } else if (counts.reached > counts.passed) {
          level = k_ + 1;
        }
        depth = static_cast<std::uint32_t>(level);
        return;
      }
      const std::size_t deepest = queues_[key].head;
      depth = deepest == kNone ? static_cast<std::uint32_t>(k_) : depthOf(deepest);
    }

   private:
    // Per key, entries reached and passed so far: children are those reached and not passed.
    struct Counts {
      std::size_t reached = 0;
      std::size_t passed = 0;
      std::size_t reachedDeepest = 0;
      std::size_t passedDeepest = 0;
    };
    struct Queue {
      std::size_t head = kNone;
      std::size_t tail = kNone;
    };
    std::uint32_t depthOf(std::size_t j) const {
      return k_ + 2 == links_.conditions_ ? static_cast<std::uint32_t>(k_ + 1)
                                          : links_.depths_[k_ + 1][j];
    }
    // Whether entry j of list k + 1 reaches the last list.
    bool deepest(std::size_t j) const { return depthOf(j) + 1 == links_.conditions_; }
    KeyedLinks& links_;
    std::size_t k_;
    bool counted_;
    std::vector<Counts> counts_;
    std::vector<Queue> queues_;
    LargeVector<std::size_t> below_;  // per entry of list k + 1 queued: the one before it
    LargeVector<std::size_t> above_;  // per entry of list k + 1 queued: the one after it
  };

  const std::uint32_t* gaps_;
  const Batch& batch_;
  std::size_t conditions_;
  std::size_t parts_;
  std::vector<LargeVector<std::uint64_t>> matches_;  // per list but the last, per entry
  std::vector<LargeVector<std::uint32_t>> depths_;   // per list but the last, per entry
  // Per list: how many of its entries the sweep that finds them has completed.
  std::unique_ptr<std::atomic<std::size_t>[]> done_;
};

}  // namespace

// ---- The search over one batch ----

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

  BatchSearch(std::vector<std::uint32_t> patternGaps, Batch searched, GapsIn gapsIn)
      : gaps(std::move(patternGaps)), batch(std::move(searched)), inTime(gapsIn == GapsIn::Time) {
    findOrder();
    if (!inTime) sampleWindows();
  }

  // Makes the links if `linking` wants them and the lists allow them (with gaps in time, always:
  // with keys and every list in order, unless `writing`, the keyed links), or with keys and gaps
  // in rows and time groups the lists by key: on two threads for a large batch. Polls
  // `interrupt` (if any).
  void link(Linking linking, Interrupt* interrupt, bool writing);

  // For funnels, after link(): the depths of the links' entries, on two threads for a large
  // batch. Polls `interrupt` (if any).
  void findDepths(Interrupt* interrupt) {
    if (links) links->findDepths(parts_, interrupt);
    if (keyedLinks) keyedLinks->findDepths(interrupt);
  }

  // Whether start events can be searched from any state: when windows move on.
  bool startsIndependent() const { return windowsMoveOn; }

  std::size_t conditions() const { return gaps.size() + 1; }
  std::size_t starts() const { return batch.conditions[0].size(); }
  std::uint64_t time(std::uint64_t row) const { return batch.timestamps[row]; }

  State initial() const {
    return {std::vector<std::size_t>(conditions(), 0), std::vector<std::size_t>(conditions(), 0),
            conditions()};
  }

  // A guess of the state before start event `start`: the state a search that began at start - 1
  // reaches. Exact when every list is in timestamp order; checked before it is relied on.
  State before(std::size_t start) const {
    State state = initial();
    std::vector<Range> windows(conditions());
    if (start > 0) advance(state, start - 1, windows.data());
    return state;
  }

  // Moves the cursors on for the start events from `begin` on, until `end` or until fewer than
  // `needed` conditions are active, and finds their windows: those of the i-th are
  // windows[i * conditions() + k], the run of condition k's list from its cursor whose
  // timestamps stay within the window the earlier conditions leave, and filled[i] = m says that
  // windows 1 to m are not empty (later ones are not searched). Returns how many start events
  // it went through. One call for many start events keeps the search's state in registers.
  std::size_t advance(State& state, std::size_t begin, std::size_t end, std::size_t needed,
                      Range* windows, std::size_t* filled) const {
    // Local copies: stores to the cursors could otherwise alias every size in sight.
    const Slice* lists = batch.conditions.data();
    const Slice stamps = batch.timestamps;
    const std::uint32_t* gap = gaps.data();
    const char* sorted = timeSorted.data();
    std::size_t* cursors = state.cursors.data();
    std::size_t* ends = state.ends.data();
    const bool endsMoveOn = windowsMoveOn;
    const std::size_t n = conditions();
    std::size_t active = state.active;
    std::size_t start = begin;
    for (; start < end && active >= needed; ++start, windows += n, ++filled) {
      std::uint64_t lower = stamps[lists[0][start]];
      std::uint64_t upper = n > 1 ? lower + gap[0] : lower;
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
            if (k + 1 < n) upper = stamps[list[last - 1]] + gap[k];
          }
        }
        lower = stamps[list[cursor]];
      }
    }
    state.active = active;
    return start - begin;
  }

  // advance() for start event `start` alone; returns its `filled`.
  std::size_t advance(State& state, std::size_t start, Range* windows) const {
    std::size_t filled = 0;
    advance(state, start, start + 1, 0, windows, &filled);
    return filled;
  }

  // The first position from `from` on in a list of `size` where `holds` fails: galloping when
  // the list is in timestamp order (`holds` then holds on a prefix), otherwise scanning one by
  // one.
  template <typename Holds>
  static std::size_t firstFailing(bool sorted, std::size_t from, std::size_t size, Holds&& holds) {
    if (sorted) return gallop(from, size, holds);
    while (from < size && holds(from)) ++from;
    return from;
  }

  void slices(const Range* windows, std::size_t levels, Slice* out) const {
    for (std::size_t k = 0; k < levels; ++k) {
      out[k] = batch.conditions[k].window(windows[k].begin, windows[k].end);
    }
  }

  // With keys and gaps in rows and time: the rows of `key` among the entries `window` of list
  // k > 0, in list order. A window may span most of the batch; the key's rows in it are found
  // by two binary searches, not by a scan.
  Slice keyedWindow(std::size_t k, std::uint32_t key, Range window) const {
    const KeyGroups& groups = byKey_[k];
    const auto placed = groups.entries.begin();
    const auto first = placed + groups.offsets[key];
    const auto last = placed + groups.offsets[key + 1];
    const auto begin = std::lower_bound(first, last, window.begin);
    const auto end = std::lower_bound(begin, last, window.end);
    return {groups.rows.data() + (begin - placed), static_cast<std::size_t>(end - begin)};
  }

  std::vector<std::uint32_t> gaps;
  Batch batch;
  bool inTime;                   // gaps in time: no windows, every start event on the links
  std::vector<char> rowSorted;   // per condition: its row positions never decrease
  std::vector<char> timeSorted;  // per condition: the timestamps of its rows never decrease
  // Every list in timestamp order, and no window bound wraps past 2^64: then each window bound
  // only moves forward from one start event to the next, and a window's end is looked for from
  // where the last one ended, at an amortised constant cost.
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

 private:
  // rowSorted, timeSorted and windowsMoveOn, from the pairs of neighbours in each list.
  void findOrder();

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

  std::size_t parts_ = 1;  // threads for a pass over the lists
  std::size_t sampled_ = 0;
  std::size_t sampledRows_ = 0;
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

}  // namespace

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
  sideBySide(std::min(parts_, lists - 1), interrupt, [&](std::size_t part, const Poll& poll) {
    for (std::size_t k = 1 + part; k < lists; k += parts_) {
      const Slice& list = batch.conditions[k];
      KeyGroups& groups = byKey_[k];
      groups.rows.resize(list.size());
      groups.entries.resize(list.size());
      const auto slowStep = [&] { return poll.everyStep(); };
      if (!faultIn(groups.rows.data(), 8 * list.size(), slowStep) ||
          !faultIn(groups.entries.data(), sizeof(std::size_t) * list.size(), slowStep)) {
        return;
      }
      const auto place = [&](std::size_t i, std::size_t at) {
        groups.rows[at] = list[i];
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

void BatchSearch::link(Linking linking, Interrupt* interrupt, bool writing) {
  const std::size_t lists = batch.conditions.size();
  if (links) return;
  if (inTime) {
    std::vector<char> inOrder(lists);
    for (std::size_t k = 0; k < lists; ++k) inOrder[k] = rowSorted[k] && timeSorted[k];
    if (!writing && batch.keys &&
        std::all_of(inOrder.begin(), inOrder.end(), [](char in) { return in; })) {
      keyedLinks = std::make_unique<KeyedLinks>(gaps.data(), batch, parts_);
      return;
    }
    // Each thread takes a share of every list: three lists on two threads keep both busy.
    links = std::make_unique<Links>(gaps.data(), batch, inOrder, parts_);
    sideBySide(parts_, interrupt, [&](std::size_t part, const Poll& poll) {
      for (std::size_t k = 0; k < lists; ++k) {
        if (!links->countKeys(k, part, poll)) return;
      }
    });
    links->settle();
    sideBySide(parts_, interrupt, [&](std::size_t part, const Poll& poll) {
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
    links = std::make_unique<Links>(gaps.data(), batch.conditions);
  }
  sideBySide(parts_, interrupt,
             [&](std::size_t part, const Poll& poll) { links->findChildren(part, parts_, poll); });
}

void BatchSearch::findOrder() {
  const std::size_t lists = batch.conditions.size();
  std::size_t listed = 0;
  for (const Slice& list : batch.conditions) listed += list.size();
  parts_ = listed >= kStartsForTwoChunks && std::thread::hardware_concurrency() > 1 ? 2 : 1;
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
    sideBySide(parts, nullptr, [&](std::size_t part, const Poll&) {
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
  const bool stampsInOrder = all(lists);
  run(lists + 1, 2 * lists + 1, [&](std::size_t slot, std::size_t part) {
    const std::size_t k = slot - lists - 1;
    const Slice& list = batch.conditions[k];
    return (stampsInOrder && rowSorted[k]) ||
           ordered(list.size(), part, [&](std::size_t i) { return time(list[i]); });
  });
  for (std::size_t k = 0; k < lists; ++k) timeSorted.push_back(all(lists + 1 + k));
  windowsMoveOn = std::all_of(timeSorted.begin(), timeSorted.end(), [](char s) { return s; });
  // A bound is a timestamp of a listed row plus some of the gaps: the largest sum must fit.
  std::uint64_t reach = 0;
  for (const std::uint32_t gap : gaps) reach = addSaturating(reach, gap);
  for (std::size_t k = 0; k < lists && windowsMoveOn; ++k) {
    const Slice& list = batch.conditions[k];
    if (!list.size()) continue;
    windowsMoveOn = time(list[list.size() - 1]) <= kNoLimit - reach;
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
  sideBySide(count, interrupt,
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

// Matches kept as they are found, in blocks written column by column (value k of match m of a
// block at k * stride() + m), so that a tree walk writes them as it writes a result; blocks are
// never moved nor cleared. The matches of one start event share a block. At most `limit` in all.
// Blocks grow to megabytes and come from allocateLarge: ten million matches would otherwise fault
// in 60,000 fresh 4 KiB pages on every call.
class MatchColumns {
 public:
  MatchColumns(std::size_t conditions, std::uint64_t limit)
      : conditions_(conditions), limit_(limit) {}

  std::uint64_t size() const { return size_; }

  // Room for `more` matches in the last block; false, changing nothing, past the limit.
  bool reserve(std::uint64_t more) {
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

  // Where the next match goes, after reserve().
  std::uint64_t* data() { return blocks_.back().values.data(); }
  std::uint64_t stride() const { return blocks_.back().capacity; }
  std::uint64_t position() const { return blocks_.back().size; }

  // Counts `added` matches written at position() on.
  void grow(std::uint64_t added) {
    blocks_.back().size += added;
    size_ += added;
  }

  // Writes every match from column `position` of the rows out + k * stride.
  void copyTo(std::uint64_t* out, std::uint64_t stride, std::uint64_t position) const {
    for (const Block& block : blocks_) {
      for (std::size_t k = 0; k < conditions_; ++k) {
        std::copy_n(block.values.data() + k * block.capacity, block.size,
                    out + k * stride + position);
      }
      position += block.size;
    }
  }

 private:
  struct Block {
    LargeVector<std::uint64_t> values;
    std::uint64_t capacity;
    std::uint64_t size;
  };
  std::size_t conditions_;
  std::uint64_t limit_;
  std::uint64_t size_ = 0;
  std::vector<Block> blocks_;
};

// The matches of one start event: from the batch's links when they cover it, otherwise from a
// tree over its windows. Both are kept for the start's writing.
class StartCounter {
 public:
  // A start whose windows hold at most this many rows in all has them tried in every
  // combination: cheaper than a tree, and it keeps its matches (at most kTinyMatches, from
  // windows of 3 and 3 rows) on the way, for those who write them.
  static constexpr std::size_t kTinyRows = 6;
  static constexpr std::uint64_t kTinyMatches = 9;
  // The most matches of a start a first pass keeps.
  static constexpr std::uint64_t kKept = 2;

  enum class Tiny { Count, Keep };  // whether tiny starts keep their matches (kept())

  StartCounter(const BatchSearch& search, Tiny tiny)
      : keepsTiny_(tiny == Tiny::Keep),
        search_(search),
        tree_(search.gaps.data(), search.rowSorted.data()),
        linked_(search.gaps.data(), search.links ? search.links->levels() : nullptr,
                search.conditions()),
        linkedDepths_(search.links ? search.links->deepestBelow() : DeepestOf(nullptr, 0, 0)),
        slices_(search.conditions()),
        hulls_(search.conditions()),
        kept_(kTinyMatches * (kTinyRows + 1)) {}

  // The matches of `start` over `levels` windows (all of them not empty); way() tells how they
  // were counted, and so how they are written.
  std::uint64_t count(std::size_t start, const Range* windows, std::size_t levels,
                      const Poll& poll) {
    if (tiny(windows, levels)) return walkTiny(windows, levels);
    cover_ = coverOf(start, windows, levels);
    if (cover_ == Cover::Empty) return 0;
    if (cover_ == Cover::Within) {
      way_ = Way::Links;
      return levels == 1 ? 1 : linked_.childMatches(0, start);
    }
    return countWithTree(windows, levels, poll);
  }

  std::uint64_t countWithTree(const Range* windows, std::size_t levels, const Poll& poll) {
    way_ = Way::Tree;
    slicesOf(windows, levels);
    return tree_.count(slices_.data(), levels, poll);
  }

  // The deepest level that `start` reaches over `levels` windows.
  std::size_t depth(std::size_t start, const Range* windows, std::size_t levels, const Poll& poll) {
    if (levels == 1) return 0;
    if (tiny(windows, levels)) {
      walkTiny(windows, levels, Stop::AtLastLevel);
      return deepest_;
    }
    cover_ = coverOf(start, windows, levels);
    if (cover_ == Cover::Outside) {
      slicesOf(windows, levels);
      return tree_.depth(slices_.data(), levels, poll);
    }
    // Every chain within the windows is one of the links', and the other way round.
    return std::min(levels - 1, search_.links->startDepth(start, linkedDepths_));
  }

  // Counts the matches of `start` over `levels` windows (all of them not empty) and appends
  // them to `out` (only the first with PerStart::First). Returns false when they do not fit.
  bool append(std::size_t start, const Range* windows, std::size_t levels, PerStart perStart,
              MatchColumns& out, const Poll& poll) {
    std::uint64_t count = this->count(start, windows, levels, poll);
    if (count == 0) return true;
    if (perStart == PerStart::First) count = 1;
    if (!out.reserve(count)) return false;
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

  enum class Way { Tiny, Links, Tree };
  Way way() const { return way_; }
  TreeWalk& linkedWalk() { return linked_; }
  TreeWalk& treeWalk() { return tree_.walk(); }
  // After a tiny count: value k of kept match m.
  std::uint64_t kept(std::size_t m, std::size_t k) const { return kept_[m * (kTinyRows + 1) + k]; }

 private:
  Cover coverOf(std::size_t start, const Range* windows, std::size_t levels) {
    if (!search_.links) return Cover::Outside;
    return search_.links->cover(start, windows, levels, hulls_.data(), covered_);
  }

  // The windows as slices of the lists; with keys, each narrowed to the rows of the start's key,
  // in list order (so that the tree never sees a tuple of mixed keys).
  void slicesOf(const Range* windows, std::size_t levels) {
    search_.slices(windows, levels, slices_.data());
    const std::uint32_t* keys = search_.batch.keys;
    if (keys == nullptr) return;
    const std::uint32_t key = keys[slices_[0][0]];
    for (std::size_t k = 1; k < levels; ++k) slices_[k] = search_.keyedWindow(k, key, windows[k]);
  }

  bool tiny(const Range* windows, std::size_t levels) const {
    std::size_t rows = 0;
    for (std::size_t k = 1; k < levels && rows <= kTinyRows; ++k) {
      rows += windows[k].end - windows[k].begin;
    }
    return rows <= kTinyRows;
  }

  // Where walkTiny stops: after every combination, or (for a depth alone) at the first chain
  // that reaches the last level, when the count and the kept matches are left incomplete.
  enum class Stop { AtEnd, AtLastLevel };

  // Every combination of one row per window, in lexicographic order of window positions:
  // counts the matches, keeps them all (a tiny start has at most kTinyMatches) and finds the
  // deepest level a chain reaches. Local arrays: a tiny start has at most kTinyRows + 1 levels.
  std::uint64_t walkTiny(const Range* windows, std::size_t levels, Stop stop = Stop::AtEnd) {
    way_ = Way::Tiny;
    constexpr std::size_t kLevels = kTinyRows + 1;
    const Slice* lists = search_.batch.conditions.data();
    const std::uint32_t* gaps = search_.gaps.data();
    const std::uint32_t* keys = search_.batch.keys;
    std::size_t picks[kLevels];
    std::uint64_t tuple[kLevels] = {};  // whole, so that a kept match is a copy of fixed size
    tuple[0] = lists[0][windows[0].begin];
    const std::uint32_t key = keys ? keys[tuple[0]] : 0;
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
      const std::uint64_t value = lists[level][picks[level]];
      if (!accepts(tuple[level - 1], value, gaps[level - 1]) || (keys && keys[value] != key)) {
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

  bool keepsTiny_;
  const BatchSearch& search_;
  StartTree tree_;
  TreeWalk linked_;
  DeepestOf linkedDepths_;  // over list 1's depths in the links, for funnels
  std::vector<Slice> slices_;
  std::vector<Range> hulls_;
  std::vector<std::uint64_t> kept_;
  Cover cover_ = Cover::Outside;
  std::size_t covered_ = 0;
  std::size_t deepest_ = 0;
  Way way_ = Way::Tree;
};

struct CountChunk : ChunkRun {
  std::uint64_t matches = 0;

  void run(const BatchSearch& search, const Poll& poll) {
    const std::size_t n = search.conditions();
    StartCounter counter(search, StartCounter::Tiny::Count);
    matches = 0;
    eachStart(search, *this, n, poll,
              [&](std::size_t start, std::size_t filled, const Range* windows) {
                if (filled + 1 == n)
                  matches = addSaturating(matches, counter.count(start, windows, n, poll));
                return true;
              });
  }
};

struct FunnelChunk : ChunkRun {
  std::vector<std::uint64_t> deepest;  // [j]: start events whose deepest level is j

  void run(const BatchSearch& search, const Poll& poll) {
    const std::size_t n = search.conditions();
    StartCounter counter(search, StartCounter::Tiny::Count);
    deepest.assign(n, 0);
    // Once condition k is done, the patterns cut before k still go on: a start event counts for
    // the levels its windows reach, and the search ends when only condition 0 is left.
    eachStart(search, *this, 2, poll,
              [&](std::size_t start, std::size_t filled, const Range* windows) {
                ++deepest[counter.depth(start, windows, filled + 1, poll)];
                return true;
              });
  }
};

// Below this many matches per start event (in a sample of them), one pass pays: writing the
// matches as they are found costs less than searching again, and keeping them takes little room.
constexpr std::uint64_t kOnePassMatchesPerStart = 8;

bool fewMatches(const BatchSearch& search, const Poll& poll) {
  constexpr std::size_t kSampled = 1024;
  const std::size_t n = search.conditions();
  const std::size_t sampled = std::min(search.starts(), kSampled);
  StartCounter counter(search, StartCounter::Tiny::Count);
  State state = search.initial();
  std::vector<Range> windows(n);
  std::uint64_t matches = 0;
  for (std::size_t s = 0; s < sampled && state.active == n; ++s) {
    if (search.advance(state, s, windows.data()) + 1 < n || state.active < n) continue;
    matches = addSaturating(matches, counter.count(s, windows.data(), n, poll));
  }
  return matches <= kOnePassMatchesPerStart * sampled;
}

std::string gibibytes(std::uint64_t bytes) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << static_cast<double>(bytes) / (1 << 30) << " GiB";
  return text.str();
}

// With gaps in time, where every start event's matches are the links': the matches of each
// entry of list 0 that has some, written from column placed[entry] of the rows out + k * stride
// (`stride` matches in all). Entry after entry of list 0 (grouped by key with keys), so that the
// links and `placed` are read in order and only the writes land apart; each thread takes about
// half of the matches.
void writeFromLinks(const BatchSearch& search, const LargeVector<std::uint64_t>& placed,
                    PerStart perStart, std::uint64_t* out, std::uint64_t stride,
                    Interrupt* interrupt) {
  constexpr std::size_t kEntriesPerPoll = 4096;
  const Links& links = *search.links;
  const std::size_t entries = search.starts();
  const std::size_t parts =
      entries >= kStartsForTwoChunks && std::thread::hardware_concurrency() > 1 ? 2 : 1;
  // Where the second part begins: the entry past which about half of the matches lie.
  std::size_t middle = entries;
  if (parts == 2) {
    const std::uint64_t half = stride / 2;
    std::uint64_t sum = 0;
    for (middle = 0; middle < entries && sum < half; ++middle) {
      const std::uint64_t matches = links.entryMatches(middle);
      sum += perStart == PerStart::First ? std::min<std::uint64_t>(matches, 1) : matches;
    }
  }
  sideBySide(parts, interrupt, [&](std::size_t part, const Poll& poll) {
    TreeWalk tree(search.gaps.data(), links.levels(), search.conditions(), true);
    const std::size_t begin = part == 0 ? 0 : middle;
    const std::size_t end = part + 1 == parts ? entries : middle;
    for (std::size_t entry = begin; entry < end; ++entry) {
      if ((entry - begin) % kEntriesPerPoll == 0 && !poll()) return;
      const std::uint64_t matches = links.entryMatches(entry);
      if (matches == 0) continue;
      if (perStart == PerStart::First) {
        tree.writeFirst(entry, out, stride, placed[entry]);
      } else {
        tree.writeAll(entry, matches, out, stride, placed[entry], poll);
      }
    }
  });
}

}  // namespace

// ---- MatchPlan ----

// A chunk of the first pass: the match counts of its start events that have some, and what the
// second pass writes them from. A start covered by the batch's links keeps its index alone. Of
// the others, one with few matches keeps the matches themselves, which take no more room than
// its windows and spare the second pass a search; the rest keep their windows.
struct MatchPlan::Chunk : ChunkRun {
  enum class Source : unsigned char { Links, Kept, Windows };

  // One pass instead: every match kept in `found` as soon as it is counted (for batches with few
  // matches, where a second pass would search again for little to write). `found` holds at most
  // `room` matches; past them the chunk stops and says so.
  bool onePass = false;
  std::uint64_t room = kNoLimit;
  bool overflowed = false;
  std::shared_ptr<MatchColumns> found;

  LargeVector<std::uint64_t> counts;  // per start event with matches
  LargeVector<Source> sources;        // per start event with matches
  LargeVector<std::size_t> linked;    // per start from the links: its index in list 0
  LargeVector<std::uint64_t> kept;    // per start with few: its rows, condition after condition
  LargeVector<Range> windows;         // per other start: windows 0 to conditions - 1
  std::uint64_t matches = 0;
  std::uint64_t maxMatches = kNoLimit;
  PerStart perStart = PerStart::All;

  void run(const BatchSearch& search, const Poll& poll) {
    if (onePass) return runOnce(search, poll);
    const std::size_t n = search.conditions();
    StartCounter counter(search, StartCounter::Tiny::Keep);
    // Reserved, not touched: growing by copies costs more than the pages ever used.
    constexpr std::size_t kReserved = std::size_t{1} << 22;
    counts.clear();
    sources.clear();
    linked.clear();
    kept.clear();
    windows.clear();
    counts.reserve(std::min(end - begin, kReserved));
    sources.reserve(std::min(end - begin, kReserved));
    matches = 0;
    eachStart(search, *this, n, poll,
              [&](std::size_t start, std::size_t filled, const Range* found) {
                if (filled + 1 < n) return true;
                std::uint64_t count = counter.count(start, found, n, poll);
                if (count == 0) return true;
                if (perStart == PerStart::First) count = 1;
                counts.push_back(count);
                if (counter.way() == StartCounter::Way::Links) {
                  sources.push_back(Source::Links);
                  linked.push_back(start);
                } else if (count <= StartCounter::kKept) {
                  sources.push_back(Source::Kept);
                  const std::size_t at = kept.size();
                  kept.resize(at + n * count);
                  std::uint64_t* rows = kept.data() + at;
                  if (counter.way() == StartCounter::Way::Tiny) {
                    for (std::size_t k = 0; k < n; ++k) {
                      for (std::size_t m = 0; m < count; ++m)
                        rows[k * count + m] = counter.kept(m, k);
                    }
                  } else if (perStart == PerStart::First) {
                    counter.treeWalk().writeFirst(0, rows, 1, 0);
                  } else {
                    counter.treeWalk().writeAll(0, count, rows, count, 0, [] { return true; });
                  }
                } else {
                  sources.push_back(Source::Windows);
                  windows.insert(windows.end(), found, found + n);
                }
                matches = addSaturating(matches, count);
                return matches <= maxMatches;
              });
  }

  void runOnce(const BatchSearch& search, const Poll& poll) {
    const std::size_t n = search.conditions();
    StartCounter counter(search, StartCounter::Tiny::Keep);
    found = std::make_shared<MatchColumns>(n, room);
    overflowed = false;
    eachStart(search, *this, n, poll,
              [&](std::size_t start, std::size_t filled, const Range* windows) {
                if (filled + 1 < n) return true;
                overflowed = !counter.append(start, windows, n, perStart, *found, poll);
                return !overflowed && found->size() <= maxMatches;
              });
    matches = found->size();
  }

  // Writes this chunk's matches from column `position` of the rows out + k * stride.
  void write(const BatchSearch& search, std::uint64_t* out, std::uint64_t stride,
             std::uint64_t position, const Poll& poll) const {
    const std::size_t n = search.conditions();
    if (onePass) return found->copyTo(out, stride, position);
    StartCounter counter(search, StartCounter::Tiny::Count);
    const std::uint64_t* rows = kept.data();
    const Range* found = windows.data();
    const std::size_t* start = linked.data();
    for (std::size_t i = 0; i < counts.size(); ++i) {
      if (!poll()) return;
      const std::uint64_t count = counts[i];
      if (sources[i] == Source::Kept) {
        for (std::size_t k = 0; k < n; ++k, rows += count) {
          for (std::size_t m = 0; m < count; ++m) out[k * stride + position + m] = rows[m];
        }
      } else {
        std::size_t root = 0;
        TreeWalk* tree = &counter.linkedWalk();
        if (sources[i] == Source::Links) {
          root = *start++;  // gaps in rows and time: its own entry in the links
        } else {
          // Recounted only to rebuild the tree. A start kept here has matches: none means the
          // call is being abandoned midway, and nothing more is written.
          if (counter.countWithTree(found, n, poll) == 0) return;
          found += n;
          tree = &counter.treeWalk();
        }
        if (perStart == PerStart::First) {
          tree->writeFirst(root, out, stride, position);
        } else {
          tree->writeAll(root, count, out, stride, position, poll);
        }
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
  if (search_->inTime) return writeFromLinks(*search_, placed_, perStart_, out, size_, interrupt);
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
  auto search = std::make_shared<BatchSearch>(maxGaps_, batch, options.gapsIn);
  plan.search_ = search;
  plan.perStart_ = options.perStart;
  const auto runChunks = [&](bool onePass) {
    plan.chunks_.assign(chunkCount(*search, options), MatchPlan::Chunk());
    for (MatchPlan::Chunk& chunk : plan.chunks_) {
      chunk.maxMatches = options.maxMatches;
      chunk.perStart = options.perStart;
      chunk.onePass = onePass;
      if (onePass && options.passes == Passes::Auto) {
        // A batch denser than its sample said goes back to two passes before its matches take
        // much more memory than its lists.
        chunk.room = 2 * kOnePassMatchesPerStart * (search->starts() / plan.chunks_.size() + 1024);
      }
    }
    searchInChunks(*search, plan.chunks_, options.interrupt);
    return std::none_of(plan.chunks_.begin(), plan.chunks_.end(),
                        [](const MatchPlan::Chunk& chunk) { return chunk.overflowed; });
  };
  search->link(options.linking, options.interrupt, true);
  if (search->links) search->links->countMatches(options.interrupt);
  if (search->inTime) {
    // Every start is on the links, which know its matches: they are placed without a search,
    // in start order, each at its entry's place, which the writer then reads in order.
    const Links& links = *search->links;
    const std::size_t starts = search->starts();
    plan.placed_.resize(starts);
    const bool firstOnly = options.perStart == PerStart::First;
    for (std::size_t s = 0; s < starts; ++s) {
      if (s % 4096 == 0 && options.interrupt) options.interrupt->pollEveryStep();
      const std::size_t entry = links.entryOf(s);
      const std::uint64_t matches = links.entryMatches(entry);
      if (matches == 0) continue;
      plan.placed_[entry] = plan.size_;
      plan.size_ = addSaturating(plan.size_, firstOnly ? 1 : matches);
      if (plan.size_ > options.maxMatches) break;
    }
    plan.exceeded_ = plan.size_ > options.maxMatches;
    return plan;
  }
  const bool onePass = options.passes == Passes::One ||
                       (options.passes == Passes::Auto &&
                        fewMatches(*search, Poll{options.interrupt, nullptr, true}));
  if (!onePass || !runChunks(true)) runChunks(false);
  for (const MatchPlan::Chunk& chunk : plan.chunks_) {
    plan.size_ = addSaturating(plan.size_, chunk.matches);
  }
  plan.exceeded_ = plan.size_ > options.maxMatches;
  return plan;
}

std::uint64_t CEP::count(const Batch& batch, const SearchOptions& options) const {
  BatchSearch search(maxGaps_, batch, options.gapsIn);
  search.link(options.linking, options.interrupt, false);
  if (search.links) search.links->countMatches(options.interrupt);
  if (search.keyedLinks) {
    search.keyedLinks->countMatches(options.interrupt);
  }
  if (search.inTime) {
    // Every start's matches are the links': summed without a search.
    std::uint64_t total = 0;
    for (std::size_t s = 0; s < search.starts(); ++s) {
      if (s % 4096 == 0 && options.interrupt) options.interrupt->pollEveryStep();
      total = addSaturating(total, search.startMatches(s));
    }
    return total;
  }
  std::vector<CountChunk> chunks(chunkCount(search, options));
  searchInChunks(search, chunks, options.interrupt);
  std::uint64_t total = 0;
  for (const CountChunk& chunk : chunks) total = addSaturating(total, chunk.matches);
  return total;
}

std::vector<std::uint64_t> CEP::funnel(const Batch& batch, const SearchOptions& options) const {
  BatchSearch search(maxGaps_, batch, options.gapsIn);
  search.link(options.linking, options.interrupt, false);
  search.findDepths(options.interrupt);
  std::vector<std::uint64_t> reached(numConditions(), 0);
  reached[0] = search.starts();
  if (numConditions() == 1) return reached;
  if (search.inTime) {
    // Every start's depth is the links': tallied over list 0's entries, in whatever order.
    for (std::size_t entry = 0; entry < search.starts(); ++entry) {
      if (entry % 4096 == 0 && options.interrupt) options.interrupt->pollEveryStep();
      if (const std::size_t deepest = search.depthOfEntry(entry)) ++reached[deepest];
    }
  } else {
    std::vector<FunnelChunk> chunks(chunkCount(search, options));
    searchInChunks(search, chunks, options.interrupt);
    for (const FunnelChunk& chunk : chunks) {
      for (std::size_t j = 1; j < numConditions(); ++j) reached[j] += chunk.deepest[j];
    }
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
  const std::uint64_t total = tree.count(windows.data(), levels, [] { return true; });
  if (total > std::vector<std::uint64_t>().max_size() / levels) throw std::bad_alloc();
  std::vector<std::uint64_t> rows(levels * total);
  tree.walk().writeAll(0, total, rows.data(), total, 0, [] { return true; });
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

// A validated Arrow batch: the timestamps' view, which must outlive the search over it.
struct ArrowBatch {
  std::unique_ptr<BufferView> timestamps;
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

  // A record is checked live before any other field of it is read: a released record's format
  // may already be freed. The condition columns get the same check from intake, in column order.
  checkLive(arrowArrayPtrs[0], arrowSchemaPtrs[0]);
  const char* format = schemaAt(arrowSchemaPtrs[0])->format;
  assertWithMessage(format != nullptr, "format must not be null");
  assertWithMessage(format[0] == 'L', "format must be uint64_t");
  ArrowBatch imported;
  imported.timestamps = bufferFromArrow(arrowArrayPtrs[0], arrowSchemaPtrs[0]);
  const auto rowCount = static_cast<std::uint64_t>(imported.timestamps->length);
  imported.batch.timestamps = {imported.timestamps->data, static_cast<std::size_t>(rowCount)};

  // The condition columns are searched in place, not copied.
  for (std::size_t i = 1; i < arrowArrayPtrs.size(); ++i) {
    const Column column = importColumn(arrowArrayPtrs[i], arrowSchemaPtrs[i]);
    assertWithMessage(column.type == ElementType::UInt64,
                      "condition column " + std::to_string(i) +
                          " must hold uint64 row positions (format \"L\"), got format \"" +
                          printableFormat(schemaAt(arrowSchemaPtrs[i])->format) + "\"");
    if (i > numConditions) continue;  // checked like the others, but not searched
    const Slice rows{column.data, static_cast<std::size_t>(column.length)};
    std::uint64_t largest = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) largest = std::max(largest, rows[r]);
    // The search reads the timestamp of every listed row.
    assertWithMessage(largest < rowCount, "row position " + std::to_string(largest) +
                                              " in condition column " + std::to_string(i) +
                                              " is beyond the " + std::to_string(rowCount) +
                                              " rows of the timestamp column");
    imported.batch.conditions.push_back(rows);
  }
  return imported;
}

}  // namespace

MatchPlan CEP::matchArrowBatch(const std::vector<Address>& arrowArrayPtrs,
                               const std::vector<Address>& arrowSchemaPtrs,
                               Interrupt* interrupt) const {
  const ArrowBatch imported = importBatch(numConditions(), arrowArrayPtrs, arrowSchemaPtrs);
  SearchOptions options;
  options.interrupt = interrupt;
  return plan(imported.batch, options);
}

}  // namespace vorn
