#include "tdigest.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "check.h"
#include "memory.h"
#include "sort.h"

namespace vorn {

namespace {

constexpr double kLargest = 1.7976931348623157e308;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::uint64_t bitsOf(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

double doubleOf(std::uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

// The value's bits mapped so that unsigned order is numeric order (-0.0 just below 0.0), then
// the weight's bits, which order as the weights do since weights are positive.
PairKey pairKey(double value, double weight) {
  const std::uint64_t bits = bitsOf(value);
  PairKey key;
  key.hi = (bits & kSignBit) ? ~bits : bits | kSignBit;
  key.lo = bitsOf(weight);
  return key;
}

Centroid centroidOf(const PairKey& key) {
  const std::uint64_t bits = (key.hi & kSignBit) ? key.hi & ~kSignBit : ~key.hi;
  return {doubleOf(bits), doubleOf(key.lo)};
}

}  // namespace

namespace {

// (x - a) / (b - a) for a <= x < b; when a difference overflows (ends of opposite sign near the
// largest double) the halves are subtracted instead, which cannot overflow.
double fractionBetween(double a, double b, double x) {
  const double fraction = (x - a) / (b - a);
  if (std::isfinite(fraction)) return fraction;
  return (x * 0.5 - a * 0.5) / (b * 0.5 - a * 0.5);
}

}  // namespace

void sortValues(double* values, std::size_t n) {
  // Streams often arrive in order (time series, pre-sorted columns); checking costs little,
  // and on unordered input it stops at the first descent.
  if (std::is_sorted(values, values + n)) return;
  sortAscending(values, n);
}

double sortPairs(const double* values, const double* weights, std::size_t n, PairKey* keys) {
  double added = 0;
  for (std::size_t i = 0; i < n; ++i) {
    keys[i] = pairKey(values[i], weights[i]);
    added += weights[i];
  }
  sortAscending(keys, n);
  return added;
}

// ---- CentroidMerger ----

TDigest::TDigestImpl::CentroidMerger::CentroidMerger(std::uint32_t compression)
    : scale_norm_(compression / kTwoPi) {}

void TDigest::TDigestImpl::CentroidMerger::Reset() {
  merge_total_ = 0;
  output_ = nullptr;
  weight_so_far_ = 0;
  weight_limit_ = -1;
}

void TDigest::TDigestImpl::CentroidMerger::Start(double total, std::vector<Centroid>* output) {
  merge_total_ = total;
  output_ = output;
  output_->clear();
  weight_so_far_ = 0;
  weight_limit_ = -1;
}

// Inlined into the fold loops: one call per value would cost more than the decision it makes.
__attribute__((always_inline)) inline void TDigest::TDigestImpl::CentroidMerger::AddCentroid(
    const Centroid& centroid) {
  const double next = weight_so_far_ + centroid.weight;
  if (weight_limit_ >= next) {
    Centroid& b = output_->back();
    const double previous = b.mean;
    b.weight = centroid.weight + b.weight;
    b.mean = b.mean + (centroid.mean - b.mean) * centroid.weight / b.weight;
    if (!std::isfinite(b.mean)) {
      // The difference of means overflowed (opposite signs near the largest double): the
      // weighted average of two finite means is finite.
      b.mean = previous * ((b.weight - centroid.weight) / b.weight) +
               centroid.mean * (centroid.weight / b.weight);
    }
  } else {
    // One unit further on the arcsine scale; evaluated once per output centroid.
    const double s = scale_norm_;
    const double q = weight_so_far_ / merge_total_;
    double limit = (std::sin((s * std::asin(2 * q - 1) + 1) / s) + 1) * 0.5 * merge_total_;
    if (weight_limit_ >= limit) limit = merge_total_;
    weight_limit_ = limit;
    output_->push_back(centroid);
  }
  weight_so_far_ = next;
}

// ---- TDigestImpl ----

TDigest::TDigestImpl::TDigestImpl(std::uint32_t compression)
    : compression_(workingCompression(compression)), merger_(compression_) {
  centroids_[0].reserve(compression_);
  centroids_[1].reserve(compression_);
  Reset();
}

TDigest::TDigestImpl::TDigestImpl(TDigestState&& state)
    : compression_(state.compression),
      merger_(compression_),
      total_weight_(state.total_weight),
      min_(state.min),
      max_(state.max) {
  centroids_[0] = std::move(state.centroids);
}

void TDigest::TDigestImpl::Reset() {
  centroids_[0].clear();
  centroids_[1].clear();
  current_ = 0;
  total_weight_ = 0;
  min_ = kLargest;
  max_ = -kLargest;
  merger_.Reset();
}

template <typename Pending>
void TDigest::TDigestImpl::FoldSorted(std::size_t n, Pending pending) {
  const std::vector<Centroid>& live = centroids_[current_];
  merger_.Start(total_weight_, &centroids_[1 - current_]);
  std::size_t i = 0;
  std::size_t j = 0;
  // Walk values and centroids in order of value; a value equal to a mean goes first.
  while (j < live.size() && i < n) {
    const Centroid next = pending(i);
    if (next.mean > live[j].mean) {
      merger_.AddCentroid(live[j++]);
    } else {
      merger_.AddCentroid(next);
      ++i;
    }
  }
  for (; j < live.size(); ++j) merger_.AddCentroid(live[j]);
  for (; i < n; ++i) merger_.AddCentroid(pending(i));
  EndPass();
}

void TDigest::TDigestImpl::EndPass() {
  merger_.Reset();
  current_ = 1 - current_;
  // Whole weights add up exactly in any order; other weights may round, and the walks over the
  // list must reach the total exactly.
  double total = 0;
  for (const Centroid& c : centroids_[current_]) total += c.weight;
  total_weight_ = total;
}

void TDigest::TDigestImpl::MergeInput(std::vector<double>& values) {
  sortValues(values.data(), values.size());
  MergeSortedValues(values.data(), values.size());
}

void TDigest::TDigestImpl::MergeSortedValues(const double* values, std::size_t n) {
  total_weight_ += static_cast<double>(n);
  if (min_ > values[0]) min_ = values[0];
  if (values[n - 1] > max_) max_ = values[n - 1];
  FoldSorted(n, [&](std::size_t i) { return Centroid{values[i], 1.0}; });
}

void TDigest::TDigestImpl::MergeWeighted(const std::vector<double>& values,
                                         const std::vector<double>& weights) {
  // One scratch array per thread, kept, so that a fold allocates nothing in steady state.
  static thread_local std::vector<PairKey> keys;
  keys.resize(values.size());
  const double added = sortPairs(values.data(), weights.data(), values.size(), keys.data());
  MergeSortedPairs(keys.data(), keys.size(), added);
}

void TDigest::TDigestImpl::MergeSortedPairs(const PairKey* keys, std::size_t n, double added) {
  total_weight_ += added;
  const double least = centroidOf(keys[0]).mean;
  const double greatest = centroidOf(keys[n - 1]).mean;
  if (min_ > least) min_ = least;
  if (greatest > max_) max_ = greatest;
  FoldSorted(n, [&](std::size_t i) { return centroidOf(keys[i]); });
}

void TDigest::TDigestImpl::Merge(const std::vector<const TDigestImpl*>& others) {
  struct Cursor {
    const Centroid* next;
    const Centroid* end;
  };
  // Heap order: the cursor whose next mean is smallest on top.
  const auto after = [](const Cursor& a, const Cursor& b) { return a.next->mean > b.next->mean; };
  std::vector<Cursor> heap;
  heap.reserve(others.size() + 1);
  const auto push = [&](const std::vector<Centroid>& list) {
    heap.push_back({list.data(), list.data() + list.size()});
    std::push_heap(heap.begin(), heap.end(), after);
  };

  if (!centroids().empty()) push(centroids());
  // Totals are summed apart and stored after the loop, so a store that appears in `others`
  // (itself included, any number of times) contributes its weight as it was before the call.
  double combined = total_weight_;
  for (const TDigestImpl* other : others) {
    if (other->centroids().empty()) continue;
    push(other->centroids());
    combined += other->total_weight_;
    if (min_ > other->min_) min_ = other->min_;
    if (other->max_ > max_) max_ = other->max_;
  }
  total_weight_ = combined;

  merger_.Start(total_weight_, &centroids_[1 - current_]);
  while (heap.size() >= 2) {
    Cursor top = heap.front();
    merger_.AddCentroid(*top.next);
    std::pop_heap(heap.begin(), heap.end(), after);
    heap.pop_back();
    if (++top.next != top.end) {
      heap.push_back(top);
      std::push_heap(heap.begin(), heap.end(), after);
    }
  }
  if (heap.size() == 1) {
    for (const Centroid* c = heap.front().next; c != heap.front().end; ++c) merger_.AddCentroid(*c);
  }
  EndPass();
}

template <typename FindCentroid>
double TDigest::TDigestImpl::Interpolate(double q, FindCentroid&& find) const {
  if (q < 0 || q > 1) return kNaN;
  const std::vector<Centroid>& td = centroids();
  if (td.empty()) return kNaN;
  const double index = q * total_weight_;
  if (index <= 1) return min_;
  if (index >= total_weight_ - 1) return max_;

  const auto [ci, weight_sum] = find(index);
  const Centroid* c = &td[ci];
  const double half = c->weight * 0.5;
  double diff = index + half - weight_sum;  // from the centre of c to index
  // Weights near the largest double overflow that sum: index <= weight_sum keeps this one finite.
  if (!std::isfinite(diff)) diff = (index - weight_sum) + half;
  if (c->weight == 1 && std::abs(diff) < 0.5) return c->mean;
  if (diff > 0) {
    if (ci + 1 < td.size()) {
      const Centroid& n = td[ci + 1];
      return Lerp(c->mean, n.mean, diff / (half + n.weight * 0.5));
    }
    assertWithMessage(weight_sum == total_weight_, "tdigest fail");
    assertWithMessage(c->weight > 2, "tdigest fail");
    return Lerp(c->mean, max_, diff / half);
  }
  if (ci > 0) {
    const Centroid& p = td[ci - 1];
    const double span = half + p.weight * 0.5;
    return Lerp(p.mean, c->mean, (diff + span) / span);
  }
  assertWithMessage(c->weight > 2, "tdigest fail");
  return Lerp(min_, c->mean, index / half);
}

// Interpolation rounds, and at t = 1 can land an ulp past the largest (or smallest) value;
// an estimate never leaves the range of the data.
double TDigest::TDigestImpl::WithinRange(double estimate) const {
  if (estimate > max_) return max_;
  if (estimate < min_) return min_;
  return estimate;  // NaN included
}

double TDigest::TDigestImpl::Quantile(double q) const {
  return WithinRange(Interpolate(q, [this](double index) {
    const std::vector<Centroid>& td = centroids();
    double weight_sum = 0;
    std::size_t ci = 0;
    for (; ci < td.size(); ++ci) {
      weight_sum += td[ci].weight;
      if (index <= weight_sum) break;
    }
    // A NaN q compares false everywhere and walks off the end. The condition text is reported
    // verbatim, spacing included.
    // clang-format off
    assertWithMessage(ci< td.size(), "tdigest fail");
    // clang-format on
    return std::make_pair(ci, weight_sum);
  }));
}

void TDigest::TDigestImpl::Quantiles(const double* qs, std::size_t count, double* out) const {
  // The cumulative weights that Quantile's walk adds up, added in the same order: the same sums.
  const std::vector<Centroid>& td = centroids();
  std::vector<double> cumulative(td.size());
  double weight_sum = 0;
  for (std::size_t i = 0; i < td.size(); ++i) cumulative[i] = weight_sum += td[i].weight;

  // The walk stops at the first centroid whose cumulative weight reaches the index. For a q
  // above the previous one that centroid is at or after the previous one, most often the same.
  std::size_t ci = 0;
  double previous = 0;
  const auto find = [&](double index) {
    if (index < previous || cumulative[ci] < index) {
      const auto from = cumulative.begin() + (index < previous ? 0 : ci);
      ci = static_cast<std::size_t>(std::lower_bound(from, cumulative.end(), index) -
                                    cumulative.begin());
    }
    previous = index;
    return std::make_pair(ci, cumulative[ci]);
  };
  for (std::size_t i = 0; i < count; ++i) out[i] = WithinRange(Interpolate(qs[i], find));
}

// Quantile maps a weight index in [0, total] to a value: the piecewise linear curve through the
// knots (0, min), (centre of each centroid, its mean) and (total, max), overridden by min for
// index <= 1, by max for index >= total - 1, and by the mean of a weight-1 centroid over the
// open unit interval of weight that it covers. That map never decreases; the answer here is the
// length of the index range it sends to x or below, as a fraction of the total.
double TDigest::TDigestImpl::Cdf(double x) const {
  const std::vector<Centroid>& td = centroids();
  if (td.empty() || std::isnan(x)) return kNaN;
  if (x < min_) return 0;
  if (x >= max_) return 1;

  // The first knot whose value exceeds x closes the segment that the curve leaves x in; one
  // exists, since max_ > x.
  double knotIndex = 0;
  double knotValue = min_;
  double before = 0;  // the weight of the centroids before td[i]
  std::size_t i = 0;
  for (; i < td.size() && !(td[i].mean > x); ++i) {
    knotIndex = before + td[i].weight * 0.5;
    knotValue = td[i].mean;
    before += td[i].weight;
  }
  const double nextIndex = i < td.size() ? before + td[i].weight * 0.5 : total_weight_;
  const double nextValue = i < td.size() ? td[i].mean : max_;
  double index = knotIndex + (nextIndex - knotIndex) * fractionBetween(knotValue, nextValue, x);
  // A weight-1 centroid on either side holds its mean over its whole unit of weight, which
  // ends (or starts) at `before` here.
  if (i > 0 && td[i - 1].weight == 1) index = std::max(index, before);
  if (i < td.size() && td[i].weight == 1) index = std::min(index, before);
  // The first unit of weight sits at min_ <= x, the last at max_ > x.
  index = std::min(std::max(index, 1.0), total_weight_ - 1);
  return index / total_weight_;
}

double TDigest::TDigestImpl::Mean() const {
  double sum = 0;
  for (const Centroid& c : centroids()) sum += c.mean * c.weight;
  return total_weight_ == 0 ? kNaN : sum / total_weight_;
}

// ---- TDigest ----

namespace {

// std::bad_alloc (MemoryError from Python) that says which settings could not be built.
class SettingsTooLarge : public std::bad_alloc {
 public:
  explicit SettingsTooLarge(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

std::string settingsText(std::uint32_t compression, std::uint32_t buffer_size) {
  return "a digest of compression " + std::to_string(compression) + " and buffer size " +
         std::to_string(buffer_size);
}

// The store of a new digest, refused before anything is allocated when it cannot fit.
std::unique_ptr<TDigest::TDigestImpl> buildStore(std::uint32_t compression,
                                                 std::uint32_t buffer_size) {
  const MemoryFit fit = memoryFit(1, compression, buffer_size);
  const bool fits = fit.fits();
  assertWithMessage(fits, settingsText(compression, buffer_size) + " " + fit.shortfall());
  try {
    return std::make_unique<TDigest::TDigestImpl>(compression);
  } catch (const std::exception&) {  // std::bad_alloc or std::length_error
    throw SettingsTooLarge(settingsText(compression, buffer_size) + " could not be allocated");
  }
}

}  // namespace

MemoryFit memoryFit(double count, std::uint32_t compression, std::uint32_t buffer_size) {
  const double perDigest = sizeof(TDigest) + sizeof(TDigest::TDigestImpl) +
                           2.0 * workingCompression(compression) * sizeof(Centroid) +
                           static_cast<double>(buffer_size) * sizeof(double);
  const double bytesNeeded = count * perDigest;
  // Asking the system costs a few file reads: a reservation of a few megabytes always fits.
  constexpr double kSurelyFits = 16 << 20;
  if (bytesNeeded <= kSurelyFits) return {bytesNeeded, kSurelyFits};
  // The memory kept for the matcher's next calls goes back first when that makes the difference.
  const std::uint64_t wanted =
      bytesNeeded < 0x1p64 ? static_cast<std::uint64_t>(bytesNeeded) : kNoSize;
  return {bytesNeeded, static_cast<double>(availableMemoryFor(wanted))};
}

std::string MemoryFit::shortfall() const {
  std::ostringstream message;
  message << std::fixed << std::setprecision(1) << "needs " << bytesNeeded / (1 << 30)
          << " GiB, more than the " << bytesAvailable / (1 << 30)
          << " GiB of memory this process can still get";
  return message.str();
}

TDigest::TDigest(std::uint32_t compression, std::uint32_t buffer_size)
    : buffer_size_(buffer_size), impl_(buildStore(compression, buffer_size)) {
  try {
    input_.reserve(buffer_size);
  } catch (const std::exception&) {
    throw SettingsTooLarge(settingsText(compression, buffer_size) + " could not be allocated");
  }
  Reset();
}

TDigest::TDigest(TDigestState&& state)
    : buffer_size_(state.buffer_size),
      input_(std::move(state.pending)),
      input_weights_(std::move(state.pending_weights)),
      impl_(std::make_unique<TDigestImpl>(std::move(state))) {}

TDigest::~TDigest() = default;
TDigest::TDigest(TDigest&&) noexcept = default;
TDigest& TDigest::operator=(TDigest&&) noexcept = default;

void TDigest::AppendFinite(const double* values, std::size_t count) {
  while (count > 0) {
    if (input_.size() >= buffer_size_) MergeInput();
    // A buffer of size 0 grows to room for one value, as a vector of capacity 0 grows by one.
    if (buffer_size_ == 0) buffer_size_ = 1;
    const std::size_t take = std::min<std::size_t>(buffer_size_ - input_.size(), count);
    input_.insert(input_.end(), values, values + take);
    if (!input_weights_.empty()) input_weights_.insert(input_weights_.end(), take, 1.0);
    values += take;
    count -= take;
  }
}

void TDigest::AppendWeighted(const double* values, const double* weights, std::size_t count) {
  while (count > 0) {
    if (input_.size() >= buffer_size_) MergeInput();
    if (buffer_size_ == 0) buffer_size_ = 1;
    const std::size_t take = std::min<std::size_t>(buffer_size_ - input_.size(), count);
    // The weights are kept only once one of them is not 1.
    const bool keep = !input_weights_.empty() ||
                      !std::all_of(weights, weights + take, [](double w) { return w == 1; });
    if (keep && input_weights_.empty()) {
      // As much as the values hold now: a buffer may be set far larger than what it is fed.
      input_weights_.reserve(input_.capacity());
      input_weights_.assign(input_.size(), 1.0);
    }
    input_.insert(input_.end(), values, values + take);
    if (keep) input_weights_.insert(input_weights_.end(), weights, weights + take);
    values += take;
    weights += take;
    count -= take;
  }
}

void TDigest::Add(double value) {
  if (std::isfinite(value)) AppendFinite(&value, 1);
}

void TDigest::AddRows(const RowSource& source, Interrupt* interrupt) {
  KeptRows rows(source, count());
  double values[KeptRows::kStep];
  double weights[KeptRows::kStep];
  while (!rows.done()) {
    const std::size_t kept = rows.next(values, weights, KeptRows::kStep);
    if (rows.weighted()) {
      AppendWeighted(values, weights, kept);
    } else {
      AppendFinite(values, kept);
    }
    if (interrupt != nullptr) interrupt->pollEveryStep();
  }
}

void TDigest::AddColumn(const Column& column, Interrupt* interrupt) { AddRows(column, interrupt); }

void TDigest::AddChunks(const std::vector<Column>& chunks, Interrupt* interrupt) {
  AddRows(chunks, interrupt);
}

IngestTiming TDigest::add_arrow(Address arrowArrayPtr, Address arrowSchemaPtr,
                                Interrupt* interrupt) {
  const std::unique_ptr<BufferView> view = numericBufferFromArrow(arrowArrayPtr, arrowSchemaPtr);
  const auto start = std::chrono::system_clock::now();
  AddColumn(view->column(), interrupt);
  const auto end = std::chrono::system_clock::now();
  const std::int64_t nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  return {static_cast<double>(nanoseconds) / 1000000000, view->length};
}

void TDigest::MergeInput() const {
  if (input_.empty()) return;
  if (input_weights_.empty()) {
    impl_->MergeInput(input_);
  } else {
    impl_->MergeWeighted(input_, input_weights_);
  }
  input_.clear();  // both keep their capacity
  input_weights_.clear();
}

double TDigest::Quantile(double q) const {
  MergeInput();
  return impl_->Quantile(q);
}

void checkQuantileArguments(const double* qs, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (std::isnan(qs[i])) {
      throw std::invalid_argument("qs[" + std::to_string(i) + "] is NaN: expected q in [0, 1]");
    }
  }
}

void TDigest::Quantiles(const double* qs, std::size_t count, double* out) const {
  checkQuantileArguments(qs, count);
  MergeInput();
  impl_->Quantiles(qs, count, out);
}

double TDigest::Cdf(double x) const {
  MergeInput();
  return impl_->Cdf(x);
}

void TDigest::Cdfs(const double* xs, std::size_t count, double* out) const {
  MergeInput();
  for (std::size_t i = 0; i < count; ++i) out[i] = impl_->Cdf(xs[i]);
}

double TDigest::Mean() const {
  MergeInput();
  return impl_->Mean();
}

double TDigest::PendingWeight() const {
  if (input_weights_.empty()) return static_cast<double>(input_.size());
  double weight = 0;
  for (const double w : input_weights_) weight += w;
  return weight;
}

double TDigest::count() const { return impl_->total_weight() + PendingWeight(); }

std::uint32_t TDigest::compression() const { return impl_->compression(); }

double TDigest::Min() const {
  if (is_empty()) return kNaN;
  double least = impl_->min();  // the largest double while nothing is folded
  for (const double v : input_) least = std::min(least, v);
  return least;
}

double TDigest::Max() const {
  if (is_empty()) return kNaN;
  double greatest = impl_->max();
  for (const double v : input_) greatest = std::max(greatest, v);
  return greatest;
}

void TDigest::Dump() const {
  MergeInput();
  const std::vector<Centroid>& centroids = impl_->centroids();
  for (std::size_t i = 0; i < centroids.size(); ++i) {
    std::cerr << i << ": mean = " << centroids[i].mean << ", weight = " << centroids[i].weight
              << std::endl;
  }
  std::cerr << "min = " << impl_->min() << ", max = " << impl_->max() << std::endl;
}

bool TDigest::is_empty() const { return input_.empty() && impl_->total_weight() == 0; }

void TDigest::Reset() {
  input_.clear();
  input_weights_.clear();
  impl_->Reset();
}

void TDigest::RequireMergedCountWithin(const std::vector<const TDigest*>& others) const {
  double merged = count();
  for (const TDigest* other : others) merged += other->count();
  if (merged <= kMaxCount) return;
  std::ostringstream text;
  text << "the merged digest would count " << merged
       << ", past 2^53, beyond which whole counts are no longer exact";
  throw std::invalid_argument(text.str());
}

void TDigest::Merge(const std::vector<TDigest>& others) {
  std::vector<const TDigest*> pointers;
  pointers.reserve(others.size());
  for (const TDigest& other : others) pointers.push_back(&other);
  RequireMergedCountWithin(pointers);
  MergeInput();
  std::vector<const TDigestImpl*> impls;
  impls.reserve(others.size());
  for (const TDigest& other : others) {
    other.MergeInput();
    impls.push_back(other.impl_.get());
  }
  impl_->Merge(impls);
}

void TDigest::MergeFrom(const std::vector<const TDigest*>& others) {
  RequireMergedCountWithin(others);
  MergeInput();
  // A fold of a copy gives the centroids that a fold of the original would.
  std::vector<TDigest> folded;
  folded.reserve(others.size());
  std::vector<const TDigestImpl*> impls;
  impls.reserve(others.size());
  for (const TDigest* other : others) {
    if (other->input_.empty()) {
      impls.push_back(other->impl_.get());
    } else {
      folded.push_back(other->copy());
      folded.back().MergeInput();
      impls.push_back(folded.back().impl_.get());
    }
  }
  impl_->Merge(impls);
}

void TDigest::Merge(const TDigest& other) {
  RequireMergedCountWithin({&other});
  MergeInput();
  other.MergeInput();
  impl_->Merge({other.impl_.get()});
}

TDigestState TDigest::state() const {
  return {impl_->compression(),  buffer_size_,       impl_->min(), impl_->max(),
          impl_->total_weight(), impl_->centroids(), input_,       input_weights_};
}

TDigest TDigest::fromState(TDigestState state) { return TDigest(std::move(state)); }

}  // namespace vorn
