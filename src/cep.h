// Ordered event-sequence matching: a pattern of conditions with maximum gaps.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bridge.h"
#include "type.h"

namespace vorn {

using Tuple = std::vector<std::uint64_t>;
using Columns = std::vector<std::vector<std::uint64_t>>;

class CEP {
 public:
  explicit CEP(std::vector<std::uint32_t> gaps);

  // Every tuple that starts at candidates[0][0], takes value k from candidates[k] and keeps
  // x(k) <= x(k+1) <= x(k) + maxGaps[k]; in lexicographic order of list positions.
  // A single list yields its start value as the only tuple.
  std::vector<Tuple> findTuples(Columns candidates) const;

  // All matches in one batch: conditions[i] lists the rows where condition i holds, timestamps
  // (possibly unaligned) holds one uint64 per row. Returns one column per condition.
  Columns sparseFind(const void* timestamps, Columns conditions) const;

  // The timestamp column, then one uint64 row-position column per condition: every column is
  // validated before the search, then the matches come back one column per condition.
  Columns matchArrowBatch(const std::vector<Address>& arrowArrayPtrs,
                          const std::vector<Address>& arrowSchemaPtrs) const;

  // matchArrowBatch written into a (numConditions, matches) uint64 array, C order.
  pybind11::array_t<std::uint64_t> do_arrow_batch(std::vector<Address> arrowArrayPtrs,
                                                   std::vector<Address> arrowSchemaPtrs) const;

  std::vector<std::uint32_t> maxGaps;
  std::uint32_t numConditions;

 private:
  // A list of uint64 read in place (a condition column, or a window of one); Arrow buffers
  // need not be aligned, so elements are loaded byte-wise.
  struct Slice {
    const void* data;
    std::size_t length;
    std::size_t size() const { return length; }
    std::uint64_t operator[](std::size_t i) const {
      return loadElement<std::uint64_t>(data, static_cast<long long>(i));
    }
    Slice window(std::size_t begin, std::size_t end) const {
      return {static_cast<const unsigned char*>(data) + 8 * begin, end - begin};
    }
  };
  struct Node {
    std::uint64_t value;
    std::size_t parent;  // position in the previous level
  };
  // Working memory of the tuple search, reused from one start event to the next.
  struct SearchState {
    std::vector<std::vector<Node>> levels;
    Tuple tuple;
  };
  // Breadth-first expansion, one level per condition; each node links to its parent instead of
  // copying its prefix. `emit` receives every complete tuple in order.
  template <typename Emit>
  void expandTuples(const Slice* lists, std::size_t count, SearchState& state, Emit&& emit) const;
  static std::vector<Slice> slicesOf(const Columns& lists);
  // sparseFind over lists read in place; `emit` receives every match in order.
  template <typename Emit>
  void search(const void* timestamps, const std::vector<Slice>& conditions, Emit&& emit) const;
  Columns searchColumns(const void* timestamps, const std::vector<Slice>& conditions) const;

  // A validated Arrow batch: the columns' views, which must outlive the search over them.
  struct ArrowBatch {
    std::unique_ptr<BufferView> timestamps;
    std::vector<std::unique_ptr<BufferView>> views;
    std::vector<Slice> conditions;
  };
  ArrowBatch importBatch(const std::vector<Address>& arrowArrayPtrs,
                         const std::vector<Address>& arrowSchemaPtrs) const;
};

}  // namespace vorn
