// Ordered event-sequence matching: a pattern of conditions with maximum gaps, searched over one
// batch of events (a timestamp per row, and per condition the rows where it holds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "arrow.h"

namespace vorn {

using Tuple = std::vector<std::uint64_t>;
using Columns = std::vector<std::vector<std::uint64_t>>;

// The matches of one batch, one series of row positions per condition, gathered in fixed-size
// blocks: a count that is unknown until the search ends costs no reallocation, and the only copy
// is the final one into the caller's result.
class Matches {
 public:
  explicit Matches(std::size_t conditions);

  void append(const Tuple& tuple);  // throws std::bad_alloc
  std::size_t conditions() const { return blocks_.size(); }
  std::size_t size() const { return size_; }
  // Writes the size() row positions of `condition`, in match order, to `out`.
  void copyColumn(std::size_t condition, std::uint64_t* out) const;

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 16;
  std::vector<std::vector<std::unique_ptr<std::uint64_t[]>>> blocks_;
  std::size_t used_ = kBlock;
  std::size_t size_ = 0;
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
  // type, a record intake refuses, a row position beyond the timestamps).
  Matches matchArrowBatch(const std::vector<Address>& arrowArrayPtrs,
                          const std::vector<Address>& arrowSchemaPtrs) const;

 private:
  std::vector<std::uint32_t> maxGaps_;
};

}  // namespace vorn
