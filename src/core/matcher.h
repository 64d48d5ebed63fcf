// Ordered event-sequence matching: a pattern of conditions with maximum gaps, searched over one
// batch of events (a timestamp per row, and per condition the rows where it holds). The public
// interface of the matcher: the pattern (CEP), the batch it searches (batch.h), how it searches
// (search_options.h) and the matches it finds (match_plan.h).
#pragma once

#include <cstdint>
#include <vector>

#include "arrow.h"
#include "batch.h"
#include "interrupt.h"
#include "match_plan.h"
#include "search_options.h"
#include "time_span.h"

namespace vorn {

using Tuple = std::vector<std::uint64_t>;
using Columns = std::vector<std::vector<std::uint64_t>>;

// A pattern: its conditions, and the gaps between consecutive ones. The gaps are in the unit of
// the timestamps searched, or time spans converted to that unit for each batch.
class CEP {
 public:
  // Gaps in the timestamps' unit, with sums that wrap modulo 2^64 (GapSums::Wrapping).
  explicit CEP(std::vector<std::uint32_t> gaps);

  // Gaps up to 2^64 - 1 in the timestamps' unit, with sums that saturate at 2^64 - 1
  // (GapSums::Saturating): a gap of 2^64 - 1 is any distance.
  static CEP within(std::vector<std::uint64_t> gaps);

  // Time spans, converted to the unit of each batch's timestamps (spanIn: rounded down,
  // saturating), with sums that saturate as above. Throws std::invalid_argument for a span
  // without a unit or of more than kLongestSpan units.
  static CEP within(const std::vector<TimeSpan>& spans);

  // The pattern: numConditions() is always the number of gaps plus one. With time spans, gap k
  // counts units of spanUnits()[k]; otherwise spanUnits() is empty.
  const std::vector<std::uint64_t>& maxGaps() const { return maxGaps_; }
  const std::vector<TimeUnit>& spanUnits() const { return spanUnits_; }
  bool timeSpans() const { return !spanUnits_.empty(); }
  GapSums sums() const { return sums_; }
  std::uint32_t numConditions() const { return static_cast<std::uint32_t>(maxGaps_.size() + 1); }

  // The gaps in `unit`, the unit of the timestamps searched: time spans converted, other gaps as
  // they are. Throws std::invalid_argument for time spans and TimeUnit::None.
  std::vector<std::uint64_t> gapsIn(TimeUnit unit) const;

  bool operator==(const CEP& other) const {
    return maxGaps_ == other.maxGaps_ && spanUnits_ == other.spanUnits_ && sums_ == other.sums_;
  }

  // Every tuple that starts at candidates[0][0], takes value k from candidates[k] and keeps
  // x(k) <= x(k+1) <= x(k) + maxGaps[k]; in lexicographic order of list positions.
  // A single list yields its start value as the only tuple. Throws std::bad_alloc, and
  // std::invalid_argument for time spans (values have no unit).
  std::vector<Tuple> findTuples(Columns candidates) const;

  // All matches in one batch: conditions[i] lists the rows where condition i holds, timestamps
  // (possibly unaligned) holds one uint64 per listed row. Returns one column per condition.
  // Throws CheckError for fewer lists than conditions or an empty list, and
  // std::invalid_argument for time spans (the timestamps have no unit).
  Columns sparseFind(const void* timestamps, Columns conditions) const;

  // The timestamp column, then one uint64 row-position column per condition: every column is
  // validated before the search. Throws CheckError for a refused batch (wrong column count or
  // type, a record intake refuses, a row position beyond the timestamps) and for time spans
  // (uint64 timestamps have no unit), SearchOutOfMemory when memory runs out, and what
  // `interrupt` throws. The records' buffers must outlive the plan.
  MatchPlan matchArrowBatch(const std::vector<Address>& arrowArrayPtrs,
                            const std::vector<Address>& arrowSchemaPtrs,
                            Interrupt* interrupt = nullptr) const;

  // The first pass over a batch of exactly numConditions() lists whose row positions all index
  // its timestamps and keys, which lie below keyCount (the caller checks that). Matches come by
  // start event (entry of conditions[0]), then in lexicographic order of list positions; with
  // keys, they are the matches without keys whose rows share a key, in the same order. The gaps
  // are those in the batch's unit (gapsIn). Throws RowRuleError for a list out of time order
  // that options.requireTimeOrder refuses, std::bad_alloc, what the interrupt throws, and
  // std::invalid_argument for time spans over timestamps without a unit.
  MatchPlan plan(const Batch& batch, const SearchOptions& options = {}) const;

  // The number of matches plan(batch).size() would find, in constant memory; kNoLimit when
  // there are at least that many. Throws as plan.
  std::uint64_t count(const Batch& batch, const SearchOptions& options = {}) const;

  // Entry j: how many entries of conditions[0] start at least one match of the pattern cut
  // after condition j (the first j gaps). Entry 0 is the length of conditions[0]; entries never
  // increase. Throws as plan.
  std::vector<std::uint64_t> funnel(const Batch& batch, const SearchOptions& options = {}) const;

  // With keys: per key id (below batch.keyCount), how far its start events get. Depth j > 0:
  // some entry of conditions[0] whose row has the key starts a match of the pattern cut after
  // condition j - 1 (so every key with a start event has depth 1 at least); 0 for a key with
  // none. Found from each start event's deepest level, without enumerating matches. Throws as
  // plan.
  std::vector<std::uint32_t> depths(const Batch& batch, const SearchOptions& options = {}) const;

  // With keys: entry j counts the keys of depth j + 1 or more (depths()): the keys of which
  // some start event starts a match of the pattern cut after condition j. Throws as plan.
  std::vector<std::uint64_t> keyFunnel(const Batch& batch, const SearchOptions& options = {}) const;

 private:
  CEP(std::vector<std::uint64_t> gaps, std::vector<TimeUnit> spanUnits, GapSums sums);

  std::vector<std::uint64_t> maxGaps_;
  std::vector<TimeUnit> spanUnits_;
  GapSums sums_;
};

}  // namespace vorn
