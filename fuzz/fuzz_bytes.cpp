// libFuzzer target over the byte encoding: any input is either refused with FormatError (and
// nothing on standard error) or gives a digest (or bank) whose encoding is the input itself and
// which answers queries, ingests, folds and merges without a crash or a check failing.
#include <algorithm>
#include <cmath>

#include "bank_format.h"
#include "fuzz_support.h"
#include "tdigest_format.h"

namespace {

using namespace fuzz;

// Weights stay exact below 2^53; a digest already near that cannot take much more, restored or
// not, so only smaller ones are fed and merged further.
constexpr double kRoomyWeight = 1125899906842624.0;  // 2^50

// Refused with FormatError, silently, or accepted: true when accepted.
template <typename Decode>
bool decodes(Decode&& decode) {
  checkReports.str("");
  try {
    decode();
  } catch (const vorn::FormatError&) {
    expect(checkReports.str().empty(), "a refused encoding wrote to standard error");
    return false;
  }
  return true;
}

// Whether every weight of the digest is a whole number: its counts then add up exactly.
bool wholeWeights(const vorn::TDigest& digest) {
  const vorn::TDigestState s = digest.state();
  return s.pending_weights.empty() &&
         std::all_of(s.centroids.begin(), s.centroids.end(),
                     [](const vorn::Centroid& c) { return std::floor(c.weight) == c.weight; });
}

// Within rounding of the expected count (exactly it for whole weights).
bool countNear(double count, double expected, bool exact) {
  return exact ? count == expected : std::abs(count - expected) <= expected * 1e-12;
}

void exercise(vorn::TDigest& digest) {
  const double count = digest.count();
  const bool whole = wholeWeights(digest);
  digest.MergeInput();
  // Where neighbouring means are a few ulps apart, the rounding of the interpolation can move
  // cdf(quantile(q)) within their segment, but no further.
  double heaviest = 0;
  for (const vorn::Centroid& c : digest.impl().centroids()) heaviest = std::max(heaviest, c.weight);
  const double slack = (2 * heaviest + 2) / count + 1e-9;
  for (const double q : kQs) {
    const double value = digest.Quantile(q);
    expect(std::isnan(value) == (count == 0), "a quantile is NaN exactly when the digest is empty");
    if (!std::isnan(value)) {
      expect(value >= digest.Min() && value <= digest.Max(), "a quantile left [min, max]");
      const double fraction = digest.Cdf(value);
      expect(fraction >= q - slack && fraction <= 1, "cdf(quantile(q)) fell below q");
    }
  }
  digest.Mean();
  if (count > kRoomyWeight) return;
  for (int i = 0; i < 40; ++i) digest.Add(i % 3 == 0 ? -i : i * 0.5);
  digest.Merge(digest);
  expect(countNear(digest.count(), 2 * (count + 40), whole),
         "a merge with itself did not double the count");
  // Weighted values too, which take any digest to the format's second version.
  static const double values[] = {2.5, -1, 2.5, 1e-3, 40};
  static const double weights[] = {0.5, 3, 1, 1e-3, 7.25};
  const vorn::Column valueColumn{vorn::ElementType::Double, values, sizeof(double), 5};
  const vorn::Column weightColumn{vorn::ElementType::Double, weights, sizeof(double), 5};
  digest.AddRows(vorn::RowSource(valueColumn, weightColumn, "weights"));
  const double fed = digest.count();
  digest.Merge(digest);
  expect(countNear(digest.count(), 2 * fed, false), "a merge with itself did not double the count");
  digest.Quantile(0.5);
  const std::vector<std::uint8_t> written = vorn::encodeTDigest(digest);
  expect(vorn::encodeTDigest(vorn::decodeTDigest(written.data(), written.size())) == written,
         "a digest does not load as it was written");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  captureStandardError();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> input(data, data + size);
  decodes([&] {
    vorn::TDigest digest = vorn::decodeTDigest(data, size);
    expect(vorn::encodeTDigest(digest) == input, "a decoded digest encodes differently");
    exercise(digest);
  });
  decodes([&] {
    vorn::NTDigest bank = vorn::decodeBank(data, size);
    expect(vorn::encodeBank(bank) == input, "a decoded bank encodes differently");
    bool roomy = true;
    for (std::size_t i = 0; i < bank.size(); ++i)
      roomy = roomy && bank.digest(i).count() <= kRoomyWeight;
    if (roomy) bank.Merge(vorn::decodeBank(data, size));
    for (std::size_t i = 0; i < bank.size(); ++i) bank.Quantile(static_cast<std::uint32_t>(i), 0.5);
  });
  return 0;
}
