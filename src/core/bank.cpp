#include "bank.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "check.h"
#include "fold_pipeline.h"
#include "team.h"

namespace vorn {

namespace {

// Refuses a bank that cannot fit in the memory this process can still get (free memory, its
// address-space limit, its cgroup's limit), instead of failing (or swapping) after building
// millions of digests.
void checkBankFits(std::uint32_t num_digests, std::uint32_t compression,
                   std::uint32_t buffer_size) {
  const MemoryFit fit = memoryFit(num_digests, compression, buffer_size);
  const double bytesNeeded = fit.bytesNeeded;
  const double bytesAvailable = fit.bytesAvailable;
  if (bytesNeeded <= bytesAvailable) return;
  assertWithMessage(bytesNeeded <= bytesAvailable,
                    "a bank of " + std::to_string(num_digests) + " digests " + fit.shortfall() +
                        " (compression " + std::to_string(compression) + ", buffer size " +
                        std::to_string(buffer_size) + ")");
}

}  // namespace

NTDigest::NTDigest(std::vector<TDigest> digests, std::uint32_t compression,
                   std::uint32_t buffer_size)
    : compression_(compression), buffer_size_(buffer_size), tdigests_(std::move(digests)) {}

NTDigest::NTDigest(std::uint32_t num_digests, std::uint32_t compression, std::uint32_t buffer_size,
                   Interrupt* interrupt)
    : compression_(workingCompression(compression)), buffer_size_(buffer_size) {
  checkBankFits(num_digests, compression, buffer_size);
  tdigests_.reserve(num_digests);  // one allocation: digests never move afterwards
  for (std::uint32_t i = 0; i < num_digests; ++i) {
    tdigests_.emplace_back(compression, buffer_size);
    if (interrupt != nullptr) interrupt->pollEveryStep();
  }
}

std::size_t NTDigest::checkedIndex(std::int64_t digest_index) const {
  if (digest_index < 0 || static_cast<std::uint64_t>(digest_index) >= tdigests_.size()) {
    throw std::out_of_range("digest index " + std::to_string(digest_index) +
                            " is out of range for a bank of " + std::to_string(tdigests_.size()) +
                            " digests");
  }
  return static_cast<std::size_t>(digest_index);
}

void NTDigest::add_arrow(std::uint32_t digest_index, Address arrowArrayPtr,
                         Address arrowSchemaPtr) {
  TDigest& digest = tdigests_[checkedIndex(digest_index)];
  const std::unique_ptr<BufferView> view = numericBufferFromArrow(arrowArrayPtr, arrowSchemaPtr);
  digest.AddColumn(view->column());
}

void NTDigest::batch_add_arrow(std::vector<Address> arrowArrayPtrs,
                               std::vector<Address> arrowSchemaPtrs, Interrupt* interrupt) {
  assertWithMessage(arrowArrayPtrs.size() == arrowSchemaPtrs.size(),
                    "arrowArrayPtrs and arrowSchemaPtrs must be the same size");
  assertWithMessage(arrowArrayPtrs.size() == tdigests_.size(),
                    "arrowArrayPtrs and tdigests_ must be the same size");
  const std::size_t n = arrowArrayPtrs.size();

  // All records first, in index order: a refused batch changes no digest, so a retry after
  // fixing it does not count the good columns twice.
  std::vector<std::unique_ptr<BufferView>> views;
  views.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    views.push_back(numericBufferFromArrow(arrowArrayPtrs[i], arrowSchemaPtrs[i]));
  }

  forEachOnTeam(
      n, [&](std::size_t i) { tdigests_[i].AddColumn(views[i]->column(), interrupt); }, interrupt);
}

void NTDigest::AddColumn(std::uint32_t digest_index, const RowSource& column,
                         Interrupt* interrupt) {
  TDigest& digest = tdigests_[checkedIndex(digest_index)];
  allOrNothing(digest, [&] { addRows(digest, column, interrupt); });
}

void NTDigest::AddColumns(const std::vector<RowSource>& columns, Interrupt* interrupt) {
  if (columns.size() != tdigests_.size()) {
    throw std::invalid_argument("columns: expected " + std::to_string(tdigests_.size()) +
                                " columns, one per digest of the bank, got " +
                                std::to_string(columns.size()));
  }
  // Weights are read twice: all of them checked first, so that a refused one changes no digest.
  forEachOnTeam(
      columns.size(),
      [&](std::size_t i) {
        if (columns[i].weighted) checkRows(columns[i], tdigests_[i].count());
      },
      interrupt);
  const std::size_t n = columns.size();
  const std::size_t threads = teamSize(2 * n);
  if (n >= threads) {
    forEachOnTeam(
        n, [&](std::size_t i) { tdigests_[i].AddRows(columns[i], interrupt); }, interrupt);
    return;
  }
  // Fewer columns than threads: two parts per column, a long one folded on two threads.
  std::vector<std::unique_ptr<FoldPipeline>> pipelines(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (FoldPipeline::worthTwoThreads(tdigests_[i], columns[i])) {
      pipelines[i] = std::make_unique<FoldPipeline>(tdigests_[i], columns[i]);
    }
  }
  runOnTeam(2 * n, threads, Threads::Team, interrupt, [&](std::size_t part, const Poll& poll) {
    const std::size_t i = part / 2;
    if (pipelines[i] == nullptr) {
      if (part % 2 == 0) tdigests_[i].AddRows(columns[i], interrupt);
    } else if (part % 2 == 0) {
      pipelines[i]->lead(poll);
    } else {
      pipelines[i]->help(poll);
    }
  });
}

double NTDigest::Quantile(std::uint32_t digest_index, double q) const {
  return tdigests_[checkedIndex(digest_index)].Quantile(q);
}

void NTDigest::Quantiles(const double* qs, std::size_t count, double* out) const {
  checkQuantileArguments(qs, count);
  forEachOnTeam(tdigests_.size(),
                [&](std::size_t i) { tdigests_[i].Quantiles(qs, count, out + i * count); });
}

void NTDigest::Merge(const NTDigest& other) {
  if (other.size() != size()) {
    throw std::invalid_argument("other: a bank of " + std::to_string(other.size()) +
                                " digests cannot merge into a bank of " + std::to_string(size()));
  }
  for (std::size_t i = 0; i < size(); ++i) {
    tdigests_[i].RequireMergedCountWithin({&other.tdigests_[i]});
  }
  // Digest i of both banks is touched by one thread only, even when `other` is this bank.
  forEachOnTeam(size(), [&](std::size_t i) { tdigests_[i].MergeFrom({&other.tdigests_[i]}); });
}

const TDigest& NTDigest::digest(std::size_t digest_index) const {
  return tdigests_[checkedIndex(digest_index)];
}

}  // namespace vorn
