#include "stream.h"

#include <algorithm>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "search_steps.h"

namespace vorn {

namespace {

[[noreturn]] void refuse(const std::string& what) { throw StreamInputError(what); }

// The gaps the stream searches with: a pattern of time spans has them in the unit of its
// timestamps, and none before the first batch has set it (nothing is retained then).
std::vector<std::uint64_t> gapsOf(const StreamState& state) {
  if (state.pattern.timeSpans() && state.unit == TimeUnit::None) return {};
  return state.pattern.gapsIn(state.unit);
}

// At most 2^64 - 1: beyond it no timestamp is left out.
std::uint64_t sumOfGaps(const StreamState& state) {
  std::uint64_t sum = 0;
  for (const std::uint64_t gap : gapsOf(state)) sum = detail::addSaturating(sum, gap);
  return sum;
}

// The earliest timestamp a start event that can still gain matches may have.
std::uint64_t cutoffOf(std::uint64_t latest, const StreamState& state) {
  const std::uint64_t reach = sumOfGaps(state);
  return latest > reach ? latest - reach : 0;
}

void checkBatch(const Batch& batch, const StreamState& state, std::uint64_t largest) {
  const U64Slice& stamps = batch.timestamps;
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    const std::uint64_t t = stamps[i];
    if (i == 0 && state.rowsFed > 0 && t < state.latest) {
      refuse("timestamps: the batch starts at " + std::to_string(t) +
             ", before the latest timestamp already fed, " + std::to_string(state.latest));
    }
    if (i > 0 && t < stamps[i - 1]) {
      refuse("timestamps: row " + std::to_string(i) + " holds " + std::to_string(t) +
             ", below the " + std::to_string(stamps[i - 1]) + " before it; a stream takes " +
             "timestamps that never decrease");
    }
    if (t > largest) {
      refuse("timestamps: row " + std::to_string(i) + " holds " + std::to_string(t) +
             ", which leaves no room for the pattern's gaps (a stream takes timestamps up to " +
             std::to_string(largest) + ")");
    }
  }
  for (std::size_t i = 0; batch.keys != nullptr && i < stamps.size(); ++i) {
    if (batch.keys[i] >= batch.keyCount) {
      refuse("keys: row " + std::to_string(i) + " holds key id " + std::to_string(batch.keys[i]) +
             ", beyond the " + std::to_string(batch.keyCount) + " keys of the table");
    }
  }
  for (std::size_t k = 0; k < batch.conditions.size(); ++k) {
    const U64Slice& list = batch.conditions[k];
    const RowBreak broken = firstBreak(list, {stamps.size(), true});
    if (broken.fault == RowFault::None) continue;
    const std::size_t i = broken.position;
    const std::string where = "conditions[" + std::to_string(k) + "]: row " + std::to_string(i);
    if (broken.fault == RowFault::Beyond) {
      refuse(where + " holds position " + std::to_string(list[i]) + ", beyond the " +
             std::to_string(stamps.size()) + " rows of timestamps");
    }
    refuse(where + " holds position " + std::to_string(list[i]) + ", not above the " +
           std::to_string(list[i - 1]) + " before it; a stream takes strictly ascending " +
           "row positions");
  }
}

// The retained rows followed by the new batch's listed rows, side by side as one batch for the
// engine: combined row i is entry i of its columns, however far apart the row numbers lie. With
// gaps in rows and time each list carries its rows' global numbers, which the gaps are measured
// on and the matches come as; with gaps in time only the order of rows counts, which the
// combined rows keep, and the matches come as combined rows.
struct Combined {
  std::size_t retainedRows = 0;
  std::vector<std::uint64_t> global;  // per combined row: its global number
  std::vector<std::uint64_t> stamps;  // per combined row: its timestamp
  // Per condition: the combined rows it lists (the retained ones first), and how many are
  // retained ones.
  std::vector<std::vector<std::uint64_t>> members;
  std::vector<std::size_t> retainedMembers;
  // With gaps in rows and time, per condition: the global numbers of its members.
  std::vector<std::vector<std::uint64_t>> numbers;
  // When keyed, the combined rows' key ids: the batch's own, and past them those of the retained
  // rows' keys that the batch does not have.
  const KeyTable* batchKeys = nullptr;
  KeyTable olderKeys;
  std::vector<std::uint32_t> keyAt;  // per combined row
  std::uint32_t keyCount = 0;
  TimeUnit unit = TimeUnit::None;  // of the timestamps

  // The canonical bytes of key `id`.
  const std::string& keyBytes(std::uint32_t id) const {
    return id < batchKeys->size()
               ? batchKeys->canonical(id)
               : olderKeys.canonical(id - static_cast<std::uint32_t>(batchKeys->size()));
  }

  // The global number of a row of a match the search returned.
  std::uint64_t globalOf(std::uint64_t found) const {
    return numbers.empty() ? global[found] : found;
  }

  // The combined batch, or the retained rows alone (a prefix of it).
  Batch batch(bool retainedOnly) const {
    Batch b;
    b.timestamps = {stamps.data(), retainedOnly ? retainedRows : stamps.size()};
    b.unit = unit;
    if (!keyAt.empty()) {
      b.keys = keyAt.data();
      b.keyCount = keyCount;
    }
    for (std::size_t k = 0; k < members.size(); ++k) {
      const std::size_t size = retainedOnly ? retainedMembers[k] : members[k].size();
      b.conditions.push_back({members[k].data(), size});
      if (!numbers.empty()) b.rowNumbers.push_back({numbers[k].data(), size});
    }
    return b;
  }
};

// `keys`: the table of the batch's key ids (keyed streams).
Combined combine(const StreamState& state, const Batch& batch, const KeyTable* keys,
                 Interrupt* interrupt) {
  Combined c;
  c.unit = batch.unit;
  c.retainedRows = state.rows.size();
  for (const RetainedRow& r : state.rows) {
    c.global.push_back(r.row);
    c.stamps.push_back(r.timestamp);
  }
  constexpr std::uint64_t kUnlisted = kNoLimit;
  std::vector<std::uint64_t> indexOf(batch.timestamps.size(), kUnlisted);  // new row → combined
  for (const U64Slice& list : batch.conditions) {
    for (std::size_t i = 0; i < list.size(); ++i) indexOf[list[i]] = 0;
  }
  for (std::size_t p = 0; p < indexOf.size(); ++p) {
    if (interrupt) interrupt->poll();
    if (indexOf[p] == kUnlisted) continue;
    indexOf[p] = c.global.size();
    c.global.push_back(state.rowsFed + p);
    c.stamps.push_back(batch.timestamps[p]);
  }
  for (std::size_t k = 0; k < batch.conditions.size(); ++k) {
    std::vector<std::uint64_t> rows = state.lists[k];
    c.retainedMembers.push_back(rows.size());
    const U64Slice& list = batch.conditions[k];
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (interrupt) interrupt->poll();
      rows.push_back(indexOf[list[i]]);
    }
    c.members.push_back(std::move(rows));
  }
  if (state.gapsIn == GapsIn::RowsAndTime) {
    for (const std::vector<std::uint64_t>& rows : c.members) {
      std::vector<std::uint64_t>& numbers = c.numbers.emplace_back();
      numbers.reserve(rows.size());
      for (const std::uint64_t row : rows) numbers.push_back(c.global[row]);
    }
  }
  if (state.keyed) {
    // Only equality of ids counts, not their order: the batch's stand as they are.
    c.batchKeys = keys;
    const std::size_t batchKeys = keys->size();
    constexpr std::uint64_t kMostKeys = 0xFFFFFFFF;  // as a KeyTable holds
    for (std::size_t i = 0; i < c.global.size(); ++i) {
      if (interrupt) interrupt->poll();
      std::uint64_t id;
      if (i >= c.retainedRows) {
        id = batch.keys[c.global[i] - state.rowsFed];
      } else if (const std::optional<std::uint32_t> found = keys->find(state.keys[i])) {
        id = *found;
      } else {
        id = batchKeys + c.olderKeys.intern(state.keys[i]);
      }
      if (id >= kMostKeys) throw std::length_error("more than 2^32 - 1 distinct keys");
      c.keyAt.push_back(static_cast<std::uint32_t>(id));
    }
    c.keyCount = static_cast<std::uint32_t>(batchKeys + c.olderKeys.size());
  }
  return c;
}

// The matches of `batch` as (conditions, count) positions in C order. An allocation that fails
// once they are counted throws the plan's OutOfMemory.
StreamMatches search(const CEP& pattern, const Batch& batch, const SearchOptions& options) {
  const MatchPlan plan = pattern.plan(batch, options);
  plan.checkResultFits();
  try {
    StreamMatches found;
    found.conditions = plan.conditions();
    found.count = plan.size();
    found.rows.resize(found.conditions * found.count);
    plan.fill(found.rows.data(), options.interrupt);
    return found;
  } catch (const std::bad_alloc&) {
    throw plan.outOfMemory(availableMemory());
  }
}

bool sameMatch(const StreamMatches& a, std::size_t i, const StreamMatches& b, std::size_t j) {
  for (std::size_t k = 0; k < a.conditions; ++k) {
    if (a.rows[k * a.count + i] != b.rows[k * b.count + j]) return false;
  }
  return true;
}

}  // namespace

MatcherStream::MatcherStream(CEP pattern, GapsIn gapsIn, bool keyed) {
  state_.pattern = std::move(pattern);
  state_.gapsIn = gapsIn;
  state_.keyed = keyed;
  state_.lists.resize(state_.pattern.numConditions());
}

std::optional<std::uint64_t> MatcherStream::latestTimestamp() const {
  if (state_.rowsFed == 0) return std::nullopt;
  return state_.latest;
}

std::uint64_t MatcherStream::largestTimestamp() const {
  const bool wraps =
      state_.gapsIn == GapsIn::RowsAndTime && state_.pattern.sums() == GapSums::Wrapping;
  return wraps ? kNoLimit - sumOfGaps(state_) : kNoLimit;
}

std::uint64_t MatcherStream::cutoff() const { return cutoffOf(state_.latest, state_); }

StreamMatches MatcherStream::feed(const Batch& batch, const KeyTable* keys, Interrupt* interrupt) {
  const CEP& pattern = state_.pattern;
  const std::size_t conditions = pattern.numConditions();
  if (batch.conditions.size() != conditions) {
    refuse("conditions: a pattern of " + std::to_string(conditions) + " conditions needs " +
           std::to_string(conditions) + " row-position columns, got " +
           std::to_string(batch.conditions.size()));
  }
  const bool keysGiven = keys != nullptr;
  if (keysGiven != state_.keyed) {
    refuse(state_.keyed ? "keys: a keyed stream needs the keys of every batch"
                        : "keys: this stream is not keyed; expected none");
  }
  if (keysGiven &&
      ((batch.keys == nullptr && batch.timestamps.size() > 0) || batch.keyCount != keys->size())) {
    refuse("keys: the batch's key ids are not those of the table given");
  }
  if (pattern.timeSpans() && batch.unit == TimeUnit::None) {
    refuse("timestamps: a pattern of time spans needs timestamps in a unit of time");
  }
  if (pattern.timeSpans() && state_.unit != TimeUnit::None && batch.unit != state_.unit) {
    refuse("timestamps: the batch's timestamps count " + std::string(unitName(batch.unit)) +
           ", the stream's " + std::string(unitName(state_.unit)) +
           "; a stream takes timestamps of one unit");
  }
  if (batch.timestamps.size() > kMostRowsFed - state_.rowsFed) {
    refuse("timestamps: the batch's " + std::to_string(batch.timestamps.size()) +
           " rows would take the rows fed past " + std::to_string(kMostRowsFed) +
           ", the most a stream counts (it was fed " + std::to_string(state_.rowsFed) + ")");
  }
  checkBatch(batch, state_, largestTimestamp());
  const Combined c = combine(state_, batch, keys, interrupt);
  SearchOptions options;
  options.gapsIn = state_.gapsIn;
  options.interrupt = interrupt;

  // With gaps in time the new matches are those whose last row is new. With gaps in rows and
  // time they are every match of the combined batch less those the retained rows gave already:
  // both lists run in the same order, and the second is part of the first.
  StreamMatches all = search(pattern, c.batch(false), options);
  std::vector<std::size_t> fresh;
  if (state_.gapsIn == GapsIn::Time) {
    const std::uint64_t* last = all.rows.data() + (conditions - 1) * all.count;
    for (std::size_t i = 0; i < all.count; ++i) {
      if (last[i] >= c.retainedRows) fresh.push_back(i);
    }
  } else {
    StreamMatches before;
    if (c.retainedRows > 0 && all.count > 0) before = search(pattern, c.batch(true), options);
    std::size_t seen = 0;
    for (std::size_t i = 0; i < all.count; ++i) {
      if (seen < before.count && sameMatch(all, i, before, seen)) {
        ++seen;
      } else {
        fresh.push_back(i);
      }
    }
    // New rows only widen windows: a match of the retained rows missing from the combined
    // batch would be a fault of this reasoning, never a silently repeated match.
    if (seen != before.count) {
      throw std::logic_error("stream: a match of the retained rows vanished with new rows");
    }
  }
  // Kept in place, with global row numbers: entry (k, m) moves to k * fresh.size() + m, never
  // past where it is read from.
  for (std::size_t k = 0; k < conditions; ++k) {
    for (std::size_t m = 0; m < fresh.size(); ++m) {
      all.rows[k * fresh.size() + m] = c.globalOf(all.rows[k * all.count + fresh[m]]);
    }
  }
  all.count = fresh.size();
  all.rows.resize(conditions * fresh.size());
  all.conditions = conditions;

  // The next state: the combined rows a start that can still gain matches may read.
  StreamState next;
  next.pattern = pattern;
  next.unit = pattern.timeSpans() ? batch.unit : TimeUnit::None;
  next.gapsIn = state_.gapsIn;
  next.keyed = state_.keyed;
  next.rowsFed = state_.rowsFed + batch.timestamps.size();
  next.latest =
      batch.timestamps.size() ? batch.timestamps[batch.timestamps.size() - 1] : state_.latest;
  const std::uint64_t cutoff = cutoffOf(next.latest, next);
  constexpr std::uint64_t kDropped = kNoLimit;
  std::vector<std::uint64_t> kept(c.global.size(), kDropped);  // combined row → retained index
  for (std::size_t i = 0; i < c.global.size(); ++i) {
    if (c.stamps[i] < cutoff) continue;
    kept[i] = next.rows.size();
    next.rows.push_back({c.global[i], c.stamps[i]});
    if (next.keyed) next.keys.push_back(c.keyBytes(c.keyAt[i]));
  }
  next.lists.resize(conditions);
  for (std::size_t k = 0; k < conditions; ++k) {
    for (const std::uint64_t row : c.members[k]) {
      if (kept[row] != kDropped) next.lists[k].push_back(kept[row]);
    }
  }
  state_ = std::move(next);
  return all;
}

void checkStreamState(const StreamState& s) {
  const auto wrong = [](const std::string& what) { throw std::invalid_argument(what); };
  const std::size_t conditions = s.pattern.numConditions();
  if (s.lists.size() != conditions) {
    wrong(std::to_string(s.lists.size()) + " condition lists for a pattern of " +
          std::to_string(conditions) + " conditions");
  }
  if (!s.pattern.timeSpans() && s.unit != TimeUnit::None) {
    wrong("a unit of time for a pattern whose gaps are no time spans");
  }
  if (s.pattern.timeSpans() && s.rowsFed > 0 && s.unit == TimeUnit::None) {
    wrong("no unit of time for a pattern of time spans that was fed rows");
  }
  if (s.rowsFed > kMostRowsFed) {
    wrong(std::to_string(s.rowsFed) + " rows fed, beyond the " + std::to_string(kMostRowsFed) +
          " a stream counts");
  }
  if (s.rowsFed == 0 && (s.latest != 0 || !s.rows.empty())) {
    wrong("a stream that was fed no row has no latest timestamp and retains no row");
  }
  if (s.rowsFed > 0 && s.gapsIn == GapsIn::RowsAndTime && s.pattern.sums() == GapSums::Wrapping &&
      s.latest > kNoLimit - sumOfGaps(s)) {
    wrong("latest timestamp " + std::to_string(s.latest) + " leaves no room for the gaps");
  }
  const std::uint64_t cutoff = cutoffOf(s.latest, s);
  for (std::size_t i = 0; i < s.rows.size(); ++i) {
    const RetainedRow& r = s.rows[i];
    const std::string name = "retained row " + std::to_string(i);
    if (r.row >= s.rowsFed) {
      wrong(name + ": row " + std::to_string(r.row) + " is beyond the " +
            std::to_string(s.rowsFed) + " rows fed");
    }
    if (i > 0 && r.row <= s.rows[i - 1].row) {
      wrong(name + ": row " + std::to_string(r.row) + " is not above the row before it");
    }
    if (i > 0 && r.timestamp < s.rows[i - 1].timestamp) {
      wrong(name + ": timestamp " + std::to_string(r.timestamp) +
            " is below the timestamp before it");
    }
    if (r.timestamp > s.latest || r.timestamp < cutoff) {
      wrong(name + ": timestamp " + std::to_string(r.timestamp) + " is outside [" +
            std::to_string(cutoff) + ", " + std::to_string(s.latest) +
            "], the timestamps a stream retains");
    }
  }
  std::vector<char> listed(s.rows.size(), 0);
  for (std::size_t k = 0; k < s.lists.size(); ++k) {
    const std::vector<std::uint64_t>& list = s.lists[k];
    const RowBreak broken = firstBreak({list.data(), list.size()}, {s.rows.size(), true});
    if (broken.fault != RowFault::None) {
      const std::size_t i = broken.position;
      const std::string name = "condition " + std::to_string(k) + ", entry " + std::to_string(i);
      if (broken.fault == RowFault::Beyond) {
        wrong(name + ": position " + std::to_string(list[i]) + " is beyond the " +
              std::to_string(s.rows.size()) + " retained rows");
      }
      wrong(name + ": position " + std::to_string(list[i]) + " is not above the one before it");
    }
    for (const std::uint64_t position : list) listed[position] = 1;
  }
  const auto unlisted = std::find(listed.begin(), listed.end(), 0);
  if (unlisted != listed.end()) {
    wrong("retained row " + std::to_string(unlisted - listed.begin()) +
          " is listed by no condition");
  }
  if (s.keys.size() != (s.keyed ? s.rows.size() : 0)) {
    wrong(std::to_string(s.keys.size()) + " keys for " +
          (s.keyed ? std::to_string(s.rows.size()) + " retained rows" : "an unkeyed stream"));
  }
  for (std::size_t i = 0; i < s.keys.size(); ++i) {
    if (!KeyTable::isCanonical(s.keys[i])) {
      wrong("retained row " + std::to_string(i) + ": its key is not the canonical bytes of a key");
    }
  }
}

MatcherStream MatcherStream::fromState(StreamState state) {
  checkStreamState(state);
  MatcherStream stream(state.pattern, state.gapsIn, state.keyed);
  stream.state_ = std::move(state);
  return stream;
}

}  // namespace vorn
