// Merging t-digest: the centroid store and the buffered TDigest with its merging.
// Non-finite values (NaN, +-infinity) are ignored wherever values come in: they cannot be ordered
// or averaged into a centroid. Nothing here throws but the noted checks and std::bad_alloc.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arrow.h"
#include "column.h"
#include "interrupt.h"
#include "kept_rows.h"
#include "sort.h"

namespace vorn {

struct Centroid {
  double mean;
  double weight;
};

// a + (b - a) * t, evaluated in that order; when that is not finite (b - a overflowed, the ends
// of opposite sign near the largest double) the ends are weighed instead: a * (1 - t) + b * t.
// Inline: the quantile loops call it once per answer.
inline double Lerp(double a, double b, double t) {
  const double value = a + (b - a) * t;
  if (std::isfinite(value)) return value;
  // b - a overflowed (ends of opposite sign near the largest double): weigh the ends instead.
  return a * (1 - t) + b * t;
}

// Everything that decides a digest's later answers: two digests with equal states answer every
// later sequence of calls alike. Which of the two centroid lists is live, the scratch list and
// the capacities of the vectors are not part of it.
struct TDigestState {
  std::uint32_t compression;        // as used: at least 10
  std::uint32_t buffer_size;        // values held before a fold: 0 until the first value, then >= 1
  double min;                       // of the folded values; the largest double while there are none
  double max;                       // of the folded values; minus the largest double while none
  double total_weight;              // of the folded values: the centroid weights added in order
  std::vector<Centroid> centroids;  // in order of mean
  std::vector<double> pending;      // values not folded yet, in arrival order
  std::vector<double> pending_weights;  // theirs; empty while every pending value weighs 1
};

// The compression a digest works with when `requested` is asked for: below 10 a digest keeps
// too few centroids to bound its error.
constexpr std::uint32_t workingCompression(std::uint32_t requested) {
  return requested < 10 ? 10 : requested;
}

// The memory that digests reserve when they are built (each its object, its two centroid lists and
// its buffer), beside the memory this process can still get (free memory, its address-space
// limit, its cgroup's limit).
struct MemoryFit {
  double bytesNeeded;
  double bytesAvailable;

  bool fits() const { return bytesNeeded <= bytesAvailable; }
  // "needs 64.0 GiB, more than the 15.2 GiB of memory this process can still get"
  std::string shortfall() const;
};
MemoryFit memoryFit(double count, std::uint32_t compression, std::uint32_t buffer_size);

// The most centroids a digest of this (working) compression holds: a pass opens a centroid only
// where the arcsine scale has moved on by more than one unit since the one before the last, and
// the scale spans compression / 2 units, so no pass leaves more than about compression of them;
// twice that leaves room for rounding.
constexpr std::size_t mostCentroids(std::uint32_t compression) {
  return 2 * std::size_t{compression};
}

// A value and its weight as one 128-bit key that orders as the pair (value, weight) does, -0.0
// just below 0.0: equal keys are equal pairs, so sorted keys come in one order whatever the sort.
using PairKey = Key128;

// Sorts n finite values into ascending order, in place.
void sortValues(double* values, std::size_t n);
// Writes the keys of n finite values of positive weights to `keys`, sorted; returns the weights
// added in order.
double sortPairs(const double* values, const double* weights, std::size_t n, PairKey* keys);

// How long an Arrow column took to feed, and how many elements it had.
struct IngestTiming {
  double seconds;
  long long length;
};

// Throws std::invalid_argument ("qs[i] is NaN ...", no report on standard error) for the first
// NaN among qs[0, count): the one q that Quantile refuses.
void checkQuantileArguments(const double* qs, std::size_t count);

class TDigest {
 public:
  class TDigestImpl;

  // Throws CheckError naming the settings when their reservations cannot fit in the memory this
  // process can still get (shortfall), and std::bad_alloc naming them when a reservation fails
  // all the same.
  TDigest(std::uint32_t compression, std::uint32_t buffer_size);
  ~TDigest();
  TDigest(TDigest&&) noexcept;
  TDigest& operator=(TDigest&&) noexcept;
  TDigest(const TDigest&) = delete;
  TDigest& operator=(const TDigest&) = delete;

  void Add(double value);
  // The kept rows of `source` (kept_rows.h), in order: a value of weight 1 exactly as Add would
  // take it, a weighted one into the same buffer with its weight. Polls `interrupt` every few
  // hundred rows. Throws what KeptRows throws (a refused weight, or a count past kMaxCount) and
  // what `interrupt` throws, leaving the rows before that point added.
  void AddRows(const RowSource& source, Interrupt* interrupt = nullptr);
  // AddRows of every valid element of one chunk.
  void AddColumn(const Column& column, Interrupt* interrupt = nullptr);
  // AddRows of the chunks of one column, weighing 1 each.
  void AddChunks(const std::vector<Column>& chunks, Interrupt* interrupt = nullptr);
  // AddColumn over an Arrow column, timed (the loop alone, not intake). Throws CheckError for a
  // column that intake refuses, or a boolean one; the digest is then unchanged.
  IngestTiming add_arrow(Address arrowArrayPtr, Address arrowSchemaPtr,
                         Interrupt* interrupt = nullptr);

  // Reading operations are const but fold pending input first; so is MergeInput itself.
  void MergeInput() const;
  // NaN for q outside [0, 1] or an empty digest. Throws CheckError ("ci< td.size()") for a NaN q.
  double Quantile(double q) const;
  double Mean() const;    // NaN for an empty digest
  void Dump() const;      // the centroids, then min and max, to standard error
  bool is_empty() const;  // never folds

  // Every q as Quantile answers it, after one fold: out[i] for qs[i]. Throws as
  // checkQuantileArguments, before folding.
  void Quantiles(const double* qs, std::size_t count, double* out) const;
  // The estimated fraction of the weight at or below x, the inverse of Quantile's interpolation:
  // 0 below the minimum, 1 at and above the maximum, NaN for a NaN x or an empty digest.
  double Cdf(double x) const;
  // Cdf of every x after one fold.
  void Cdfs(const double* xs, std::size_t count, double* out) const;

  // These never fold. Count is the weight taken, pending values included; Min and Max are NaN
  // for an empty digest.
  double count() const;
  double Min() const;
  double Max() const;
  std::uint32_t compression() const;
  std::uint32_t bufferSize() const { return buffer_size_; }

  void Reset();
  // The merges throw std::invalid_argument, before anything changes, when the counts add up to
  // more than kMaxCount.
  void Merge(const std::vector<TDigest>& others);
  // Merges the others in as the overload above does, bit for bit, but leaves each of them as
  // it was: one with pending values is folded in a copy. A digest may be listed more than once,
  // this one included (it is folded first, as there).
  void MergeFrom(const std::vector<const TDigest*>& others);
  void Merge(const TDigest& other);
  // Throws std::invalid_argument when the counts of this digest and `others` add up to more than
  // kMaxCount: what the merges check first.
  void RequireMergedCountWithin(const std::vector<const TDigest*>& others) const;

  // The state as it stands; never folds.
  TDigestState state() const;
  // The digest whose state is `state`, which must keep the invariants that decodeTDigest
  // (tdigest_format.h) checks. Allocates what the state holds and no more: not the buffer, not
  // room for `compression` centroids.
  static TDigest fromState(TDigestState state);
  // An independent digest with the same state.
  TDigest copy() const { return fromState(state()); }

  const TDigestImpl& impl() const { return *impl_; }

 private:
  friend class FoldPipeline;  // folds buffers that it sorted on another thread

  explicit TDigest(TDigestState&& state);

  // Appends finite values as Add does: a full buffer is folded before the next append.
  void AppendFinite(const double* values, std::size_t count);
  // The same for finite values of positive finite weights.
  void AppendWeighted(const double* values, const double* weights, std::size_t count);
  // The pending weight, added in arrival order.
  double PendingWeight() const;

  // The fold threshold is kept apart from the buffer's capacity, so that a restored digest need
  // not reserve a buffer it may never fill.
  std::uint32_t buffer_size_;
  mutable std::vector<double> input_;
  // The weights of the pending values, one each; empty while every pending value weighs 1, so
  // that values of weight 1 fold exactly as they always did.
  mutable std::vector<double> input_weights_;
  std::unique_ptr<TDigestImpl> impl_;
};

// The centroid store. Two centroid lists alternate: a pass fills the scratch list from the live
// one and the new input, then flips `current_`, so a pass copies nothing and allocates nothing.
class TDigest::TDigestImpl {
 public:
  explicit TDigestImpl(std::uint32_t compression);
  // The store of a state's folded part, its centroids taken over; reserves nothing more.
  explicit TDigestImpl(TDigestState&& state);

  void Reset();
  // Sorts `values` (not empty) in place and folds them in, each of weight 1; the caller empties
  // the buffer.
  void MergeInput(std::vector<double>& values);
  // Folds values of the given weights (as many, not empty) in, in order of value and, for equal
  // values, of weight (so no order of arrival or sort algorithm shows in the result).
  void MergeWeighted(const std::vector<double>& values, const std::vector<double>& weights);
  // The two folds once their input is sorted (sortValues, sortPairs), n > 0: what a buffer
  // sorted on another thread takes.
  void MergeSortedValues(const double* values, std::size_t n);
  void MergeSortedPairs(const PairKey* keys, std::size_t n, double added);
  // Folds the live lists of `others` in; the own compression governs the pass.
  void Merge(const std::vector<const TDigestImpl*>& others);
  double Quantile(double q) const;
  // Quantile of every q (none NaN), bit for bit, walking the centroids once for sorted qs.
  void Quantiles(const double* qs, std::size_t count, double* out) const;
  double Cdf(double x) const;
  double Mean() const;

  std::uint32_t compression() const { return compression_; }
  double total_weight() const { return total_weight_; }
  double min() const { return min_; }
  double max() const { return max_; }
  const std::vector<Centroid>& centroids() const { return centroids_[current_]; }

  // One merge-compression pass into a list: centroids arrive in order of mean and are folded
  // into the newest output centroid while the cumulative weight stays within its limit.
  class CentroidMerger {
   public:
    explicit CentroidMerger(std::uint32_t compression);
    void Reset();
    void Start(double total, std::vector<Centroid>* output);
    void AddCentroid(const Centroid& centroid);
    double scale_norm() const { return scale_norm_; }

   private:
    double scale_norm_;
    double merge_total_ = 0;
    double weight_so_far_ = 0;
    double weight_limit_ = -1;
    std::vector<Centroid>* output_ = nullptr;
  };

 private:
  // The interpolated estimate, before Quantile keeps it within [min_, max_]. find(index), for
  // an index strictly between the ends, gives the first centroid whose cumulative weight
  // reaches index, and that cumulative weight.
  template <typename FindCentroid>
  double Interpolate(double q, FindCentroid&& find) const;
  double WithinRange(double estimate) const;
  // One pass over the live list and n new centroids, pending(i) for i in [0, n) in order of
  // mean, into the scratch list, which then becomes live; total_weight_ must already count the
  // new centroids. The total is then set to the new centroid weights added in order, the sum
  // that Quantile's walk reaches.
  template <typename Pending>
  void FoldSorted(std::size_t n, Pending pending);
  // Ends a pass: the merger idle, the filled list live, the total its weights added in order.
  void EndPass();

  std::uint32_t compression_;
  CentroidMerger merger_;
  double total_weight_ = 0;
  double min_;
  double max_;
  std::vector<Centroid> centroids_[2];
  int current_ = 0;
};

// Runs change(); when it throws (an interrupt, an allocation failure), `digest` is put back
// exactly as it was before and the exception goes on. The copy taken first is the whole cost.
template <typename Change>
void allOrNothing(TDigest& digest, Change&& change) {
  TDigest saved = digest.copy();
  try {
    change();
  } catch (...) {
    digest = std::move(saved);
    throw;
  }
}

}  // namespace vorn
