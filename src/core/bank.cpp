#include "bank.h"

#include <omp.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <iomanip>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "check.h"

namespace vorn {

namespace {

// Refuses a bank that could never fit in this machine's memory at once, instead of failing
// (or swapping) after building millions of digests.
void checkBankFits(std::uint32_t num_digests, std::uint32_t compression,
                   std::uint32_t buffer_size) {
  const double perDigest = sizeof(TDigest) + sizeof(TDigest::TDigestImpl) +
                           2.0 * workingCompression(compression) * sizeof(Centroid) +
                           static_cast<double>(buffer_size) * sizeof(double);
  const double bytesNeeded = num_digests * perDigest;
  const double bytesAvailable =
      static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
  if (bytesNeeded <= bytesAvailable) return;
  std::ostringstream message;
  message << std::fixed << std::setprecision(1) << "a bank of " << num_digests << " digests needs "
          << bytesNeeded / (1 << 30) << " GiB, more than the " << bytesAvailable / (1 << 30)
          << " GiB of memory of this machine";
  assertWithMessage(bytesNeeded <= bytesAvailable, message.str());
}

// libgomp's thread pool does not survive fork(): a child whose parent has run a team hangs in
// its first parallel region. Such a child runs its batches on the calling thread alone, which
// gives the same results.
std::atomic<bool> teamStarted{false};
std::atomic<bool> forkedAfterTeam{false};
const int forkHandlerRegistered = pthread_atfork(nullptr, nullptr, [] {
  if (teamStarted.load()) forkedAfterTeam.store(true);
});

// Runs work(i) for every i in [0, n) on the OpenMP team, one contiguous block of indices per
// thread (staticBlock), or on the calling thread alone in a child forked after a team ran. No
// exception may leave the region: a thread parks the first one of its block there and leaves the
// rest of its block. The first parked by index is rethrown after the region; the calling thread
// has the first block, so an exception of its Interrupt comes before the Interrupt::Stopped of
// the others.
template <typename Work>
void forEachOnTeam(std::size_t n, Work&& work) {
  std::vector<std::exception_ptr> failures(n);
  const bool useTeam = !forkedAfterTeam.load();
  if (useTeam) teamStarted.store(true);
#pragma omp parallel if (useTeam)
  {
    const Block block = staticBlock(n, static_cast<std::size_t>(omp_get_num_threads()),
                                    static_cast<std::size_t>(omp_get_thread_num()));
    for (std::size_t i = block.begin; i < block.end; ++i) {
      try {
        work(i);
      } catch (...) {
        failures[i] = std::current_exception();
        break;
      }
    }
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace

NTDigest::NTDigest(std::vector<TDigest> digests, std::uint32_t compression,
                   std::uint32_t buffer_size)
    : compression_(compression), buffer_size_(buffer_size), tdigests_(std::move(digests)) {}

NTDigest::NTDigest(std::uint32_t num_digests, std::uint32_t compression, std::uint32_t buffer_size)
    : compression_(workingCompression(compression)), buffer_size_(buffer_size) {
  checkBankFits(num_digests, compression, buffer_size);
  tdigests_.reserve(num_digests);  // one allocation: digests never move afterwards
  for (std::uint32_t i = 0; i < num_digests; ++i) tdigests_.emplace_back(compression, buffer_size);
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
  digest.AddView(*view);
}

void NTDigest::batch_add_arrow(std::vector<Address> arrowArrayPtrs,
                               std::vector<Address> arrowSchemaPtrs) {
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

  forEachOnTeam(n, [&](std::size_t i) { tdigests_[i].AddView(*views[i]); });
}

void NTDigest::AddColumn(std::uint32_t digest_index, const std::vector<Column>& chunks,
                         Interrupt* interrupt) {
  tdigests_[checkedIndex(digest_index)].AddChunks(chunks, interrupt);
}

void NTDigest::AddColumns(const std::vector<std::vector<Column>>& columns, Interrupt* interrupt) {
  if (columns.size() != tdigests_.size()) {
    throw std::invalid_argument("columns: expected " + std::to_string(tdigests_.size()) +
                                " columns, one per digest of the bank, got " +
                                std::to_string(columns.size()));
  }
  forEachOnTeam(columns.size(),
                [&](std::size_t i) { tdigests_[i].AddChunks(columns[i], interrupt); });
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
  // Digest i of both banks is touched by one thread only, even when `other` is this bank.
  forEachOnTeam(size(), [&](std::size_t i) { tdigests_[i].MergeFrom({&other.tdigests_[i]}); });
}

const TDigest& NTDigest::digest(std::size_t digest_index) const {
  return tdigests_[checkedIndex(digest_index)];
}

Block staticBlock(std::size_t n, std::size_t threads, std::size_t thread) {
  const std::size_t q = n / threads;
  const std::size_t r = n % threads;
  if (thread < r) return {thread * (q + 1), thread * (q + 1) + q + 1};
  return {thread * q + r, thread * q + r + q};
}

}  // namespace vorn
