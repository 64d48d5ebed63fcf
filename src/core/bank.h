// A bank of digests 0 to n-1 built alike and fed side by side; batch ingestion runs on an
// OpenMP team, one contiguous block of columns per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "arrow.h"
#include "column.h"
#include "interrupt.h"
#include "tdigest.h"

namespace vorn {

class NTDigest {
 public:
  // Throws CheckError when the bank cannot fit in the memory this process can still get,
  // std::length_error or std::bad_alloc when a reservation fails, and what `interrupt` throws.
  NTDigest(std::uint32_t num_digests, std::uint32_t compression, std::uint32_t buffer_size,
           Interrupt* interrupt = nullptr);
  // A bank of the given digests, in order, built with these settings (the caller has checked
  // that every digest has them). Never throws.
  NTDigest(std::vector<TDigest> digests, std::uint32_t compression, std::uint32_t buffer_size);

  // Throws std::out_of_range for an index beyond the bank, CheckError for a refused column; the
  // digest is unchanged in both cases.
  void add_arrow(std::uint32_t digest_index, Address arrowArrayPtr, Address arrowSchemaPtr);
  // Array i into digest i. Throws CheckError for lists of the wrong size or a refused record;
  // every record is validated before any digest changes. What `interrupt` throws leaves every
  // digest with a prefix of its array added.
  void batch_add_arrow(std::vector<Address> arrowArrayPtrs, std::vector<Address> arrowSchemaPtrs,
                       Interrupt* interrupt = nullptr);
  // One column (and its weights) into one digest, as TDigest::AddRows (on two threads when that
  // pays: fold_pipeline.h's addRows), all or nothing. Throws
  // std::out_of_range for an index beyond the bank, otherwise as TDigest::AddRows; the digest is
  // then as it was before the call.
  void AddColumn(std::uint32_t digest_index, const RowSource& column,
                 Interrupt* interrupt = nullptr);
  // Column i (and its weights) into digest i, on the OpenMP team as batch_add_arrow (with fewer
  // columns than threads, a long column on two threads: fold_pipeline.h); each digest ends as
  // AddRows would leave it, whatever the team size. Throws std::invalid_argument when the
  // count differs from the bank size, and what KeptRows throws for a refused weight or a count
  // past kMaxCount: every weight column is checked before any digest changes. What `interrupt`
  // throws leaves every digest with a prefix of its column added.
  void AddColumns(const std::vector<RowSource>& columns, Interrupt* interrupt = nullptr);
  // Throws std::out_of_range for an index beyond the bank; otherwise as TDigest::Quantile.
  double Quantile(std::uint32_t digest_index, double q) const;

  // Quantiles(qs, count, ...) of every digest, digest i's into out[i * count, (i + 1) * count),
  // on the OpenMP team. Throws std::invalid_argument for a NaN q before any digest folds.
  void Quantiles(const double* qs, std::size_t count, double* out) const;
  // Digest i of `other` merged into digest i by TDigest::MergeFrom, on the OpenMP team; `other`
  // is left as it was, and may be this bank.
  // Throws std::invalid_argument for banks of different sizes, or when a merged digest would
  // count more than kMaxCount, before any digest changes.
  void Merge(const NTDigest& other);

  std::size_t size() const { return tdigests_.size(); }
  // The settings every digest of the bank was built with, as TDigest reports them.
  std::uint32_t compression() const { return compression_; }
  std::uint32_t bufferSize() const { return buffer_size_; }
  // Throws std::out_of_range for an index beyond the bank.
  const TDigest& digest(std::size_t digest_index) const;
  // digest_index itself when it names a digest of the bank; throws std::out_of_range (IndexError)
  // naming the index and the bank size otherwise, negative indexes included.
  std::size_t checkedIndex(std::int64_t digest_index) const;

 private:
  std::uint32_t compression_;
  std::uint32_t buffer_size_;
  std::vector<TDigest> tdigests_;
};

}  // namespace vorn
