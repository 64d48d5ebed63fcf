// Merging t-digest: the centroid store, the buffered TDigest, the NTDigest bank, and merging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "bridge.h"
#include "type.h"

namespace vorn {

struct Centroid {
  double mean;
  double weight;
};

// a + (b - a) * t, evaluated exactly in that order.
double Lerp(double a, double b, double t);

class TDigest {
 public:
  class TDigestImpl;

  TDigest(std::uint32_t compression, std::uint32_t buffer_size);
  ~TDigest();
  TDigest(TDigest&&) noexcept;
  TDigest& operator=(TDigest&&) noexcept;
  TDigest(const TDigest&) = delete;
  TDigest& operator=(const TDigest&) = delete;

  // NaN and +-infinity are ignored: they cannot be ordered or averaged into a centroid.
  void Add(double value);
  // Every element of the view, in order, exactly as Add would take it.
  void AddView(const BufferView& view);
  // AddView over an Arrow column, then two timing lines on standard output.
  void add_arrow(Address arrowArrayPtr, Address arrowSchemaPtr);

  // Reading operations are const but fold pending input first; so is MergeInput itself.
  void MergeInput() const;
  double Quantile(double q) const;
  double Mean() const;
  void Dump() const;  // the centroids, then min and max, to standard error
  bool is_empty() const;  // never folds

  void Reset();
  void Merge(const std::vector<TDigest>& others);
  void Merge(const TDigest& other);

  const TDigestImpl& impl() const { return *impl_; }

 private:
  // Appends finite values as Add does: a full buffer is folded before the next append.
  void AppendFinite(const double* values, std::size_t count);

  mutable std::vector<double> input_;
  std::unique_ptr<TDigestImpl> impl_;
};

// The centroid store. Two centroid lists alternate: a pass fills the scratch list from the live
// one and the new input, then flips `current_`, so a pass copies nothing and allocates nothing.
class TDigest::TDigestImpl {
 public:
  explicit TDigestImpl(std::uint32_t compression);

  void Reset();
  // Sorts `values` (not empty) in place and folds them in; the caller empties the buffer.
  void MergeInput(std::vector<double>& values);
  // Folds the live lists of `others` in; the own compression governs the pass.
  void Merge(const std::vector<const TDigestImpl*>& others);
  double Quantile(double q) const;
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
  // The interpolated estimate, before Quantile keeps it within [min_, max_].
  double Interpolate(double q) const;

  std::uint32_t compression_;
  CentroidMerger merger_;
  double total_weight_ = 0;
  double min_;
  double max_;
  std::vector<Centroid> centroids_[2];
  int current_ = 0;
};

// Digests 0 to n-1, fed side by side; batch ingestion runs on an OpenMP team.
class NTDigest {
 public:
  NTDigest(std::uint32_t num_digests, std::uint32_t compression, std::uint32_t buffer_size);

  void add_arrow(std::uint32_t digest_index, Address arrowArrayPtr, Address arrowSchemaPtr);
  // Array i into digest i. Every record is validated before any digest changes.
  void batch_add_arrow(std::vector<Address> arrowArrayPtrs, std::vector<Address> arrowSchemaPtrs);
  double Quantile(std::uint32_t digest_index, double q) const;

  std::size_t size() const { return tdigests_.size(); }

 private:
  // digest_index itself, or std::out_of_range (IndexError) naming the index and the bank size.
  std::size_t checkedIndex(std::uint32_t digest_index) const;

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
