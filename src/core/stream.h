// Matching over a stream of batches: the state that carries a pattern's search from one batch to
// the next, so that the matches of all feeds together are those of one search over the
// concatenation of the batches, each returned exactly once.
//
// Each feed searches one combined batch, the retained rows followed by the new batch, with the
// one-batch engine. With gaps in time a match depends on its rows alone, so the new matches are
// those whose last row is new. With gaps in rows and time a match is new when its last row is
// new, or when a new candidate of condition k-1 widens window k of an older start enough to let
// in a tuple of rows that had all arrived before (window ends follow the last candidate of the
// condition before): such a match is returned by the feed that makes it one. The matches that
// the retained rows alone give are exactly those returned before, so the new ones are the
// combined batch's minus those, both in the same order. With keys, a match is one of those whose
// rows share a key; retained rows carry their key's canonical bytes (see keys.h).
//
// What is retained: the rows listed by some condition whose timestamp is at least the latest
// timestamp minus the sum of the gaps. A start event further back can gain no match, since
// every window it has ends before the latest timestamp, and every row a later start reads lies
// at or after that start's timestamp. Rows do not bound the state even when gaps count rows:
// the widening above can give an old start a match of old rows however many rows came since.
// The combined batch holds the rows side by side, each list with its rows' own numbers for the
// gaps between rows (see Batch::rowNumbers): a feed costs in proportion to the batch and the
// retained rows, however far apart their numbers lie.
//
// A pattern of time spans searches every batch with its gaps in the unit of the stream's
// timestamps, which the first batch sets: a later batch must count in the same unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "interrupt.h"
#include "keys.h"
#include "matcher.h"

namespace vorn {

// A batch the stream refuses (timestamps out of order, a list out of order or beyond the
// batch's rows); the message starts with the argument it names. The stream is unchanged.
class StreamInputError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The new matches of one feed: a (conditions, count) array in C order of global row numbers.
struct StreamMatches {
  std::size_t conditions = 0;
  std::size_t count = 0;
  std::vector<std::uint64_t> rows;
};

// The most rows a stream counts: its row numbers then fit an int64 as well as a uint64, and no
// count nears the 2^64 where it would wrap. A feed that would take the count past it is refused;
// a state beyond it is one no stream reaches.
constexpr std::uint64_t kMostRowsFed = (std::uint64_t{1} << 63) - 1;

// A retained row: its global number and timestamp.
struct RetainedRow {
  std::uint64_t row = 0;
  std::uint64_t timestamp = 0;

  bool operator==(const RetainedRow& other) const {
    return row == other.row && timestamp == other.timestamp;
  }
};

// Everything a stream carries between feeds (and into its bytes).
struct StreamState {
  CEP pattern{std::vector<std::uint32_t>{}};
  // With time spans, the unit of the timestamps once a batch has been fed; otherwise None.
  TimeUnit unit = TimeUnit::None;
  GapsIn gapsIn = GapsIn::RowsAndTime;
  bool keyed = false;
  std::uint64_t rowsFed = 0;
  std::uint64_t latest = 0;       // the last timestamp fed; 0 while rowsFed is 0
  std::vector<RetainedRow> rows;  // by row number
  // Per condition, the positions in `rows` of the rows it lists, ascending.
  std::vector<std::vector<std::uint64_t>> lists;
  std::vector<std::string> keys;  // when keyed, per retained row: its key's canonical bytes

  bool operator==(const StreamState& other) const {
    return pattern == other.pattern && unit == other.unit && gapsIn == other.gapsIn &&
           keyed == other.keyed && rowsFed == other.rowsFed && latest == other.latest &&
           rows == other.rows && lists == other.lists && keys == other.keys;
  }
};

class MatcherStream {
 public:
  explicit MatcherStream(CEP pattern, GapsIn gapsIn = GapsIn::RowsAndTime, bool keyed = false);

  const CEP& pattern() const { return state_.pattern; }
  // A pattern of time spans: the unit of the timestamps fed (None before the first batch).
  TimeUnit unit() const { return state_.unit; }
  const StreamState& state() const { return state_; }
  std::uint64_t rowsFed() const { return state_.rowsFed; }
  std::size_t rowsRetained() const { return state_.rows.size(); }
  std::optional<std::uint64_t> latestTimestamp() const;
  GapsIn gapsIn() const { return state_.gapsIn; }
  bool keyed() const { return state_.keyed; }

  // Timestamps above this leave no room for the pattern's gaps (with gaps in rows and time and
  // sums that wrap, the window ends would wrap past 2^64) and are refused.
  std::uint64_t largestTimestamp() const;
  // Retained rows have a timestamp at least this (0 before any row).
  std::uint64_t cutoff() const;

  // Takes the next batch (row positions local to it, one list per condition) and returns the
  // matches it completes, with global row numbers. The batch's timestamps must never decrease,
  // start no earlier than latestTimestamp() and stay at or below largestTimestamp(), and with
  // time spans count in a unit, the one of every batch before; its rows must keep rowsFed() at
  // most kMostRowsFed; each list must be strictly ascending and within the batch. A keyed stream
  // takes the batch's keys as ids of the table `keys` (batch.keys, batch.keyCount == keys->size());
  // an unkeyed one takes neither. Throws StreamInputError for a batch that breaks that, OutOfMemory
  // for a result that cannot fit (or whose memory cannot be had once counted), std::bad_alloc when
  // memory runs out otherwise, and what the interrupt's check throws; the stream is then
  // unchanged. (A std::logic_error would mean a fault of the stream itself, caught instead of a
  // wrong answer.)
  StreamMatches feed(const Batch& batch, const KeyTable* keys = nullptr,
                     Interrupt* interrupt = nullptr);

  // A stream with this state. Throws std::invalid_argument for a state a stream cannot reach
  // (see checkStreamState).
  static MatcherStream fromState(StreamState state);

 private:
  StreamState state_;
};

// Throws std::invalid_argument naming the first thing wrong with a state that no stream
// reaches: lists other than one per condition, a unit without time spans or none with time spans
// after rows were fed, more rows fed than kMostRowsFed, rows not ascending, beyond rowsFed, listed
// by no condition, timestamps decreasing, beyond the latest or below the cutoff, list positions out
// of order or range, keys that are not one canonical key per row of a keyed stream.
void checkStreamState(const StreamState& state);

}  // namespace vorn
