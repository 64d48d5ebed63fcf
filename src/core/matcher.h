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

namespace vorn {

using Tuple = std::vector<std::uint64_t>;
using Columns = std::vector<std::vector<std::uint64_t>>;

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
  // RowRuleError for a list out of time order that options.requireTimeOrder refuses,
  // std::bad_alloc, or what the interrupt throws.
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
  std::vector<std::uint32_t> maxGaps_;
};

}  // namespace vorn
