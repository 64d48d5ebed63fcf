// A bank of digests 0 to n-1 built alike and fed side by side; batch ingestion runs on an
// OpenMP team, one contiguous block of columns per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "arrow.h"
#include "tdigest.h"

namespace vorn {

class NTDigest {
 public:
  // Throws CheckError when the bank cannot fit in this machine's memory, std::length_error or
  // std::bad_alloc when a reservation fails.
  NTDigest(std::uint32_t num_digests, std::uint32_t compression, std::uint32_t buffer_size);

  // Throws std::out_of_range for an index beyond the bank, CheckError for a refused column; the
  // digest is unchanged in both cases.
  void add_arrow(std::uint32_t digest_index, Address arrowArrayPtr, Address arrowSchemaPtr);
  // Array i into digest i. Throws CheckError for lists of the wrong size or a refused record;
  // every record is validated before any digest changes.
  void batch_add_arrow(std::vector<Address> arrowArrayPtrs, std::vector<Address> arrowSchemaPtrs);
  // Throws std::out_of_range for an index beyond the bank; otherwise as TDigest::Quantile.
  double Quantile(std::uint32_t digest_index, double q) const;

  std::size_t size() const { return tdigests_.size(); }
  // digest_index itself when it names a digest of the bank; throws std::out_of_range (IndexError)
  // naming the index and the bank size otherwise, negative indexes included.
  std::size_t checkedIndex(std::int64_t digest_index) const;

 private:
  std::vector<TDigest> tdigests_;
};

// The share of `thread` (0 to threads-1) in a static contiguous partition of n iterations:
// consecutive blocks in thread order, the first n mod threads of them one longer.
struct Block {
  std::size_t begin;
  std::size_t end;
};
Block staticBlock(std::size_t n, std::size_t threads, std::size_t thread);

}  // namespace vorn
