/*
 * Turns a digest into bytes and back, and builds one from stored centroids. Encoding takes the
 * digest's state, picks the version that can hold it and writes header, centroids and pending
 * values in a fixed order. Decoding reads the same order into a TDigestState, checking settings
 * and counts before it sizes a vector and the invariants once the state is full. Building from
 * centroids fills the same struct from its arguments and passes the same two checks. Both end in
 * TDigest::fromState, so a state reaches it only after checkSettings and checkState.
 */
#include "tdigest_format.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>

namespace vorn {

namespace {

constexpr char kDigestMagic[4] = {'V', 'T', 'D', 'G'};
// checkState compares an empty digest's minimum and maximum with this and its negation by ==, so
// it must stay exactly the largest finite double.
constexpr double kLargest = 1.7976931348623157e308;
constexpr double kMaxWeight = 9007199254740992.0;  // 2^53: whole numbers up to it are exact

// Shortest text that reads back as the same double.
std::string text(double value) {
  std::string shortest;
  // 17 digits identify any double, so the last pass always suffices. 0.1 stops at 15 digits; 0.1 +
  // 0.2 prints as 0.3 at 15 and 16, which reads back as another double, and ends as
  // 0.30000000000000004.
  for (int digits = 15; digits <= 17; ++digits) {
    std::ostringstream out;
    out.precision(digits);
    out << value;
    shortest = out.str();
    // NaN equals nothing, itself included, so it needs its own test to stop at the first pass.
    if (std::isnan(value) || std::strtod(shortest.c_str(), nullptr) == value) break;
  }
  return shortest;
}

// NaN fails the comparisons and infinity the upper bound, so neither needs a test of its own.
bool isWholeWeight(double w) { return w >= 1 && w <= kMaxWeight && std::floor(w) == w; }
bool isWeight(double w) { return w > 0 && std::isfinite(w); }

// Whether version 1 holds the state: whole weights adding up to at most 2^53, every pending value
// of weight 1.
bool versionOneHolds(const TDigestState& s) {
  // Empty pending_weights stand for a weight of 1 each. The weights are not looked at one by one,
  // so a list holding only ones must be cleared before this is asked.
  return s.pending_weights.empty() && s.total_weight <= kMaxWeight &&
         std::all_of(s.centroids.begin(), s.centroids.end(),
                     [](const Centroid& c) { return isWholeWeight(c.weight); });
}

// Every invariant that folding, merging and the interpolation rely on, as `version` states them.
void checkState(const TDigestState& s, std::uint32_t version) {
  double sum = 0;
  for (std::size_t i = 0; i < s.centroids.size(); ++i) {
    const Centroid& c = s.centroids[i];
    const auto name = [i] { return "centroid " + std::to_string(i); };
    if (!std::isfinite(c.mean)) malformed(name() + ": mean " + text(c.mean) + " is not finite");
    if (i > 0 && c.mean < s.centroids[i - 1].mean) {
      malformed(name() + ": mean " + text(c.mean) + " is below the mean " +
                text(s.centroids[i - 1].mean) + " before it");
    }
    if (version == 1) {
      if (!isWholeWeight(c.weight)) {
        malformed(name() + ": weight " + text(c.weight) + " is not a whole number from 1 to 2^53");
      }
      // Every partial sum stays within 2^53, so each is exact.
      if (c.weight > kMaxWeight - sum) malformed("the centroid weights add up to more than 2^53");
    } else if (!isWeight(c.weight)) {
      malformed(name() + ": weight " + text(c.weight) + " is not a finite number above 0");
    }
    // Added in stored order, because the total is compared bit for bit: 0.1, 0.2, 0.3 give
    // 0.6000000000000001, but 0.3, 0.2, 0.1 give 0.6.
    sum += c.weight;
  }
  // Finite weights can still overflow together. This comes before the comparison, where an
  // infinite sum would equal an infinite total weight.
  if (!std::isfinite(sum)) malformed("the centroid weights add up to more than a double holds");
  if (sum != s.total_weight) {
    malformed("the centroid weights add up to " + text(sum) + ", not to the total weight " +
              text(s.total_weight));
  }
  if (s.centroids.empty()) {
    if (s.min != kLargest || s.max != -kLargest) {
      malformed("a digest with nothing folded must have the starting minimum and maximum, not " +
                text(s.min) + " and " + text(s.max));
    }
  } else {
    // Must precede the two comparisons below: a NaN would pass both, as would a minimum of minus
    // infinity.
    if (!std::isfinite(s.min) || !std::isfinite(s.max)) {
      malformed("minimum " + text(s.min) + " or maximum " + text(s.max) + " is not finite");
    }
    if (s.min > s.centroids.front().mean) {
      malformed("minimum " + text(s.min) + " is above the first mean " +
                text(s.centroids.front().mean));
    }
    if (s.max < s.centroids.back().mean) {
      malformed("maximum " + text(s.max) + " is below the last mean " +
                text(s.centroids.back().mean));
    }
  }
  double count = s.total_weight;
  for (std::size_t i = 0; i < s.pending.size(); ++i) {
    if (!std::isfinite(s.pending[i])) {
      malformed("pending value " + std::to_string(i) + " (" + text(s.pending[i]) +
                ") is not finite");
    }
    // When weights are present there must be one for each pending value, since both lists share
    // the index.
    const double weight = s.pending_weights.empty() ? 1 : s.pending_weights[i];
    if (!isWeight(weight)) {
      malformed("pending value " + std::to_string(i) + ": weight " + text(weight) +
                " is not a finite number above 0");
    }
    count += weight;
  }
  if (!std::isfinite(count)) malformed("the weights add up to more than a double holds");
}

// Refuses settings that the constructor refuses: reservations beyond the memory this process can
// still get.
void checkSettings(const TDigestState& s) {
  if (s.compression < kMinCompression) {
    malformed("compression " + std::to_string(s.compression) + " is below the minimum of " +
              std::to_string(kMinCompression));
  }
  const MemoryFit fit = memoryFit(1, s.compression, s.buffer_size);
  if (!fit.fits()) {
    malformed("compression " + std::to_string(s.compression) + " and buffer size " +
              std::to_string(s.buffer_size) + ": a digest of these settings " + fit.shortfall());
  }
}

}  // namespace

std::vector<std::uint8_t> encodeTDigest(const TDigest& digest) {
  const TDigestState s = digest.state();
  // The decoder refuses version 2 for a state that version 1 holds, so both sides must decide with
  // the same function.
  const std::uint32_t version = versionOneHolds(s) ? 1 : 2;
  const std::size_t perPending = version == 1 ? 8 : 16;
  // The exact final length: 3 centroids and 5 pending values take 56 + 48 + 40 = 144 bytes in
  // version 1 and 56 + 48 + 80 = 184 in version 2.
  Writer out(kDigestHeaderSize + 16 * s.centroids.size() + perPending * s.pending.size());
  out.magic(kDigestMagic);
  out.u32(version);
  out.u32(s.compression);
  out.u32(s.buffer_size);
  out.u64(s.centroids.size());
  out.u64(s.pending.size());
  out.f64(s.min);
  out.f64(s.max);
  out.f64(s.total_weight);
  for (const Centroid& c : s.centroids) {
    out.f64(c.mean);
    out.f64(c.weight);
  }
  for (std::size_t i = 0; i < s.pending.size(); ++i) {
    out.f64(s.pending[i]);
    // A fractional centroid weight alone can call for version 2 while pending_weights is empty;
    // each pending value then gets an explicit 1.
    if (version == 2) out.f64(s.pending_weights.empty() ? 1.0 : s.pending_weights[i]);
  }
  return out.take();
}

TDigest decodeTDigest(const std::uint8_t* data, std::size_t size) {
  if (size < kDigestHeaderSize) {
    malformed("truncated: " + std::to_string(size) + " bytes, less than the " +
              std::to_string(kDigestHeaderSize) + " of a digest's header");
  }
  Reader in(data, size);
  const std::uint32_t version =
      checkMagicAndVersion(in, kDigestMagic, "TDigest", kDigestFormatVersion);
  TDigestState s;
  s.compression = in.u32();
  s.buffer_size = in.u32();
  const std::uint64_t centroids = in.u64();
  const std::uint64_t pending = in.u64();
  s.min = in.f64();
  s.max = in.f64();
  s.total_weight = in.f64();

  checkSettings(s);
  // The counts must account for the rest exactly; dividing first keeps the products in range.
  const std::size_t perPending = version == 1 ? 8 : 16;
  const std::size_t rest = in.left();
  // With 2^60 centroids, 16 * 2^60 wraps to 0 and would seem to match an empty remainder; the
  // division refuses that count first.
  if (centroids > rest / 16 || pending > rest / perPending ||
      16 * centroids + perPending * pending != rest) {
    malformed(std::to_string(centroids) + " centroids and " + std::to_string(pending) +
              " pending values do not take the " + std::to_string(rest) +
              " bytes after the header (16 per centroid, " + std::to_string(perPending) +
              " per pending value)");
  }
  if (pending > s.buffer_size) {
    malformed(std::to_string(pending) + " pending values do not fit a buffer of " +
              std::to_string(s.buffer_size));
  }
  s.centroids.resize(centroids);
  for (Centroid& c : s.centroids) {
    c.mean = in.f64();
    c.weight = in.f64();
  }
  s.pending.resize(pending);
  // Left empty for version 1, which checkState reads as a weight of 1 each.
  if (version == 2) s.pending_weights.resize(pending);
  for (std::size_t i = 0; i < pending; ++i) {
    s.pending[i] = in.f64();
    if (version == 2) s.pending_weights[i] = in.f64();
  }
  // A digest keeps the weights of its pending values only once one of them is not 1.
  if (std::all_of(s.pending_weights.begin(), s.pending_weights.end(),
                  [](double w) { return w == 1; })) {
    // Without this, a version 2 input whose pending weights are all 1 would get past the
    // versionOneHolds test below. For version 1 the list is already empty and nothing changes.
    s.pending_weights.clear();
  }
  checkState(s, version);
  if (version == 2 && versionOneHolds(s)) {
    malformed(
        "version 2 holds weighted states only: every weight here is whole and every "
        "pending value weighs 1, which version 1 holds");
  }
  return TDigest::fromState(std::move(s));
}

TDigest digestFromCentroids(std::vector<Centroid> centroids, std::uint32_t compression,
                            std::uint32_t buffer_size, std::optional<double> min,
                            std::optional<double> max) {
  TDigestState s;
  // Raises a compression under the floor instead of refusing it, unlike decoding: 0 becomes
  // kMinCompression.
  s.compression = workingCompression(compression);
  s.buffer_size = buffer_size;
  checkSettings(s);
  s.min = kLargest;
  s.max = -kLargest;
  s.total_weight = 0;
  if (centroids.empty()) {
    // NaN is what an empty digest reports as both.
    const auto given = [](std::optional<double> v) { return v && !std::isnan(*v); };
    if (given(min) || given(max)) {
      malformed("a digest without centroids has no minimum or maximum");
    }
  } else {
    // A NaN given along with centroids is kept here and then refused by checkState as not finite.
    s.min = min.value_or(centroids.front().mean);
    s.max = max.value_or(centroids.back().mean);
    // The same order of addition as in checkState, so its exact comparison of the sums holds even
    // for fractional weights.
    for (const Centroid& c : centroids) s.total_weight += c.weight;
  }
  s.centroids = std::move(centroids);
  // Checked by the rules of version 2, so fractional weights pass.
  checkState(s, kDigestFormatVersion);
  if (s.total_weight > kMaxCount) {
    malformed("the centroid weights add up to " + text(s.total_weight) +
              ", past 2^53, beyond which whole counts are no longer exact");
  }
  // Worked out before the state is moved from on the next line. A count equal to mostCentroids is
  // not folded.
  const bool fold = s.centroids.size() > mostCentroids(s.compression);
  TDigest digest = TDigest::fromState(std::move(s));
  if (fold) digest.MergeFrom({});
  return digest;
}

}  // namespace vorn
