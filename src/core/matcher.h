// Ordered event-sequence matching: a pattern of conditions with maximum gaps, searched over one
// batch of events (a timestamp per row, and per condition the rows where it holds).
//
// The search runs in two passes: the first counts the matches of every start event and keeps
// what the second needs to write those of the starts that have some (a MatchPlan: a start's
// windows, its few matches, or its index alone when links over the whole lists cover it); the
// second writes them straight into the caller's result. Both passes split the start events into
// contiguous chunks searched side by side (two threads for large batches); the results are those
// of one pass in order, whatever the number of chunks. With gaps in time, links over the whole
// lists count every start's matches: the plan places them without a search, and the second pass
// writes them from the links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "arrow.h"
#include "interrupt.h"
#include "memory.h"
#include "types.h"

namespace vorn {

using Tuple = std::vector<std::uint64_t>;
using Columns = std::vector<std::vector<std::uint64_t>>;

// uint64 values read in place (a timestamp column, a row-position list, a window of one); Arrow
// buffers need not be aligned, so elements are loaded byte-wise.
struct U64Slice {
  const void* data = nullptr;
  std::size_t length = 0;

  std::size_t size() const { return length; }
  std::uint64_t operator[](std::size_t i) const {
    return loadElement<std::uint64_t>(data, static_cast<long long>(i));
  }
  U64Slice window(std::size_t begin, std::size_t end) const {
    return {static_cast<const unsigned char*>(data) + 8 * begin, end - begin};
  }
};

// One batch as the search reads it. The memory belongs to the caller, who keeps it alive and
// unchanged until the search (and every fill of its plan) has returned.
struct Batch {
  U64Slice timestamps;               // one per row
  std::vector<U64Slice> conditions;  // per condition, the rows where it holds; may be empty
  // With keys: one per row, below keyCount; a match's rows then all share one key.
  const std::uint32_t* keys = nullptr;
  std::uint32_t keyCount = 0;
};

// The position of the first entry of `rows` that is not below `rowCount`, or rows.size().
// Throws nothing.
std::size_t firstRowBeyond(const U64Slice& rows, std::uint64_t rowCount);

// What a gap bounds between consecutive picks x(k), x(k+1) of a match.
enum class GapsIn {
  // Rows and timestamps: per start event, forward-only cursors narrow each condition to a window
  // of timestamps, and x(k) <= x(k+1) <= x(k) + gap in rows.
  RowsAndTime,
  // Timestamps only: x(k) <= x(k+1) in rows, t(k) <= t(k+1) <= t(k) + gap in timestamps (never
  // wrapping past 2^64). Every entry of condition 0 starts a search of the whole lists.
  Time,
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
};

struct BatchSearch;  // the search over one batch, private to the matcher

// The matches of one batch, counted and located but not written yet. It reads the batch's
// memory, which must outlive it.
class MatchPlan {
 public:
  MatchPlan(MatchPlan&&) noexcept;
  MatchPlan& operator=(MatchPlan&&) noexcept;
  ~MatchPlan();

  std::size_t conditions() const;
  // The number of matches; when exceeded(), the number found when the count stopped.
  std::uint64_t size() const { return size_; }
  // More matches than SearchOptions::maxMatches: the count stopped early and fill writes nothing.
  bool exceeded() const { return exceeded_; }
  // Bytes of the (conditions(), size()) uint64 result.
  std::uint64_t resultBytes() const;

  // Throws OutOfMemory, naming the count, the bytes and the ways to ask for less, when the
  // result cannot fit in the memory this process can still get (see availableMemory()).
  void checkResultFits() const;

  // Writes the matches to out, a (conditions(), size()) array in C order: row k holds the row
  // positions of condition k, match after match. Throws whatever the interrupt's check throws.
  void fill(std::uint64_t* out, Interrupt* interrupt = nullptr) const;

 private:
  friend class CEP;
  struct Chunk;
  MatchPlan();

  std::shared_ptr<const BatchSearch> search_;
  std::vector<Chunk> chunks_;
  // With gaps in time, instead of chunks: the matches of entry e of the links' list 0, when it
  // has some, are written from column placed_[e] of the result (unset for the others).
  LargeVector<std::uint64_t> placed_;
  PerStart perStart_ = PerStart::All;
  std::uint64_t size_ = 0;
  bool exceeded_ = false;
};

class CEP {
 public:
  explicit CEP(std::vector<std::uint32_t> gaps);

  // The pattern: numConditions() is always the number of gaps plus one.
  const std::vector<std::uint32_t>& maxGaps() const { return maxGaps_; }
  std::uint32_t numConditions() const { return static_cast<std::uint32_t>(maxGaps_.size() + 1); }

  // Every tuple that starts at candidates[0][0], takes value k from candidates[k] and keeps
  // x(k) <= x(k+1) <= x(k) + maxGaps[k]; in lexicographic order of list positions.
  // A single list yields its start value as the only tuple. Throws only std::bad_alloc.
  std::vector<Tuple> findTuples(Columns candidates) const;

  // All matches in one batch: conditions[i] lists the rows where condition i holds, timestamps
  // (possibly unaligned) holds one uint64 per listed row. Returns one column per condition.
  // Throws CheckError for fewer lists than conditions or an empty list.
  Columns sparseFind(const void* timestamps, Columns conditions) const;

  // The timestamp column, then one uint64 row-position column per condition: every column is
  // validated before the search. Throws CheckError for a refused batch (wrong column count or
  // type, a record intake refuses, a row position beyond the timestamps), and what `interrupt`
  // throws. The records' buffers must outlive the plan.
  MatchPlan matchArrowBatch(const std::vector<Address>& arrowArrayPtrs,
                            const std::vector<Address>& arrowSchemaPtrs,
                            Interrupt* interrupt = nullptr) const;

  // The first pass over a batch of exactly numConditions() lists whose row positions all index
  // its timestamps and keys, which lie below keyCount (the caller checks that). Matches come by
  // start event (entry of conditions[0]), then in lexicographic order of list positions; with
  // keys, they are the matches without keys whose rows share a key, in the same order. Throws
  // std::bad_alloc, or what the interrupt throws.
  MatchPlan plan(const Batch& batch, const SearchOptions& options = {}) const;

  // The number of matches plan(batch).size() would find, in constant memory; kNoLimit when
  // there are at least that many. Throws as plan.
  std::uint64_t count(const Batch& batch, const SearchOptions& options = {}) const;

  // Entry j: how many entries of conditions[0] start at least one match of the pattern cut
  // after condition j (the first j gaps). Entry 0 is the length of conditions[0]; entries never
  // increase. Throws as plan.
  std::vector<std::uint64_t> funnel(const Batch& batch, const SearchOptions& options = {}) const;

 private:
  std::vector<std::uint32_t> maxGaps_;
};

}  // namespace vorn
