#include "tdigest_format.h"

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>

namespace vorn {

namespace {

constexpr char kDigestMagic[4] = {'V', 'T', 'D', 'G'};
constexpr double kLargest = 1.7976931348623157e308;
constexpr double kMaxWeight = 9007199254740992.0;  // 2^53: whole numbers up to it are exact

// Shortest text that reads back as the same double.
std::string text(double value) {
  std::string shortest;
  for (int digits = 15; digits <= 17; ++digits) {
    std::ostringstream out;
    out.precision(digits);
    out << value;
    shortest = out.str();
    if (std::isnan(value) || std::strtod(shortest.c_str(), nullptr) == value) break;
  }
  return shortest;
}

bool isWeight(double w) { return w >= 1 && w <= kMaxWeight && std::floor(w) == w; }

// Every invariant that folding, merging and the interpolation rely on.
void checkState(const TDigestState& s) {
  double sum = 0;
  for (std::size_t i = 0; i < s.centroids.size(); ++i) {
    const Centroid& c = s.centroids[i];
    const auto name = [i] { return "centroid " + std::to_string(i); };
    if (!std::isfinite(c.mean)) malformed(name() + ": mean " + text(c.mean) + " is not finite");
    if (i > 0 && c.mean < s.centroids[i - 1].mean) {
      malformed(name() + ": mean " + text(c.mean) + " is below the mean " +
                text(s.centroids[i - 1].mean) + " before it");
    }
    if (!isWeight(c.weight)) {
      malformed(name() + ": weight " + text(c.weight) + " is not a whole number from 1 to 2^53");
    }
    // Every partial sum stays within 2^53, so each is exact.
    if (c.weight > kMaxWeight - sum) malformed("the centroid weights add up to more than 2^53");
    sum += c.weight;
  }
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
  for (std::size_t i = 0; i < s.pending.size(); ++i) {
    if (!std::isfinite(s.pending[i])) {
      malformed("pending value " + std::to_string(i) + " (" + text(s.pending[i]) +
                ") is not finite");
    }
  }
}

}  // namespace

std::vector<std::uint8_t> encodeTDigest(const TDigest& digest) {
  const TDigestState s = digest.state();
  Writer out(kDigestHeaderSize + 16 * s.centroids.size() + 8 * s.pending.size());
  out.magic(kDigestMagic);
  out.u32(kFormatVersion);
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
  for (const double v : s.pending) out.f64(v);
  return out.take();
}

TDigest decodeTDigest(const std::uint8_t* data, std::size_t size) {
  if (size < kDigestHeaderSize) {
    malformed("truncated: " + std::to_string(size) + " bytes, less than the " +
              std::to_string(kDigestHeaderSize) + " of a digest's header");
  }
  Reader in(data, size);
  checkMagicAndVersion(in, kDigestMagic, "TDigest");
  TDigestState s;
  s.compression = in.u32();
  s.buffer_size = in.u32();
  const std::uint64_t centroids = in.u64();
  const std::uint64_t pending = in.u64();
  s.min = in.f64();
  s.max = in.f64();
  s.total_weight = in.f64();

  if (s.compression < kMinCompression) {
    malformed("compression " + std::to_string(s.compression) + " is below the minimum of " +
              std::to_string(kMinCompression));
  }
  // The counts must account for the rest exactly; dividing first keeps the products in range.
  const std::size_t rest = in.left();
  if (centroids > rest / 16 || pending > rest / 8 || 16 * centroids + 8 * pending != rest) {
    malformed(std::to_string(centroids) + " centroids and " + std::to_string(pending) +
              " pending values do not take the " + std::to_string(rest) +
              " bytes after the header (16 per centroid, 8 per pending value)");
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
  for (double& v : s.pending) v = in.f64();
  checkState(s);
  return TDigest::fromState(std::move(s));
}

}  // namespace vorn
