// Shared by the digest tests: sample values, feeding them, comparing doubles bit for bit, and
// patching fields of encoded bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "tdigest.h"

namespace vorn_test {

using Bytes = std::vector<std::uint8_t>;

inline bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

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

// Writes the `size` low bytes of `value` at `at`, least significant first.
inline void put(Bytes& bytes, std::size_t at, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void putDouble(Bytes& bytes, std::size_t at, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  put(bytes, at, bits, 8);
}

}  // namespace vorn_test
