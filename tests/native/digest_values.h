// Shared by the native tests of digests, banks and their encoding: values to feed, with ties,
// and the bit-for-bit comparison of answers.
#pragma once

#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

#include "tdigest.h"

namespace vorn_test {

// Draws of a normal, a few repeated values among them (ties between buffers and centroids).
inline std::vector<double> draws(std::size_t n, unsigned seed) {
  std::mt19937_64 random(seed);
  std::normal_distribution<double> normal(0, 1);
  std::vector<double> values(n);
  for (double& v : values) v = (random() % 7 == 0) ? 0.25 : normal(random);
  return values;
}

inline void feed(vorn::TDigest& digest, const std::vector<double>& values) {
  for (const double v : values) digest.Add(v);
}

// -0.0 differs from 0.0, and a NaN equals the same NaN.
inline bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace vorn_test
