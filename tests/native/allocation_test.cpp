// The promise that a fold in steady state allocates nothing. The global allocation functions are
// replaced to count calls, which is why this test has an executable of its own.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "column.h"
#include "digest_helpers.h"
#include "tdigest.h"
#include "tdigest_format.h"

namespace {

std::atomic<bool> countAllocations{false};
std::atomic<long> allocations{0};
std::atomic<std::size_t> allocatedBytes{0};
// Allocations above this size fail, as they would in a process short of memory.
std::atomic<std::size_t> largestAllocation{std::numeric_limits<std::size_t>::max()};

void* allocate(std::size_t size, std::size_t alignment) {
  if (size > largestAllocation.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (countAllocations.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    allocatedBytes.fetch_add(size, std::memory_order_relaxed);
  }
  if (size == 0) size = 1;
  void* pointer = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    pointer = std::malloc(size);
  } else if (posix_memalign(&pointer, alignment, size) != 0) {
    pointer = nullptr;
  }
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete[](void* pointer) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::align_val_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept {
  std::free(pointer);
}

namespace {

using namespace vorn;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Feeds `digest` through every path that folds: Add, AddColumn, a query.
double feedAndQuery(TDigest& digest, std::uint32_t values, const Column& column,
                    std::mt19937_64& random) {
  std::uniform_real_distribution<double> uniform(-1e6, 1e6);
  for (std::uint32_t i = 0; i < values; ++i) digest.Add(uniform(random));
  digest.AddColumn(column);
  return digest.Quantile(0.5);
}

TEST(TDigestAllocationTest, SteadyStateFoldsAllocateNothing) {
  constexpr std::uint32_t kBuffer = 64;
  std::array<double, 5 * kBuffer + 9> values;
  std::mt19937_64 columnRandom(7);
  std::uniform_real_distribution<double> uniform(-1e6, 1e6);
  for (double& v : values) v = uniform(columnRandom);
  values[10] = kNaN;
  const Column column =
      denseColumn(ElementType::Double, values.data(), static_cast<std::int64_t>(values.size()));

  TDigest digest(100, kBuffer);
  std::mt19937_64 random(2024);
  // Warm-up folds: the first ones may make per-thread working memory such as the sorter's.
  feedAndQuery(digest, 3 * kBuffer + 1, column, random);
  const double weightBefore = digest.impl().total_weight();

  allocations = 0;
  countAllocations = true;
  const double median = feedAndQuery(digest, 20 * kBuffer, column, random);
  countAllocations = false;

  EXPECT_EQ(allocations.load(), 0);
  EXPECT_GT(digest.impl().total_weight(), weightBefore + 20 * kBuffer) << "the values were folded";
  EXPECT_FALSE(std::isnan(median));

  // The counter is live: constructing a digest does allocate.
  countAllocations = true;
  { const TDigest fresh(100, kBuffer); }
  countAllocations = false;
  EXPECT_GT(allocations.load(), 0);
}

// Decoding allocates what the input holds: neither the buffer nor the centroid room that its
// compression and buffer size would call for, nor anything for counts that the length refutes.
TEST(TDigestAllocationTest, DecodingAllocatesNoMoreThanTheInputJustifies) {
  TDigest digest(100, 10);
  for (int v = 0; v < 25; ++v) digest.Add(v);  // folded centroids and 5 pending values
  const std::vector<std::uint8_t> encoded = encodeTDigest(digest);
  std::vector<std::uint8_t> bytes = encoded;
  // Compression 2^24 and buffer size 2^27, whose room (512 MiB and 1 GiB) a digest built with
  // them would reserve. Settings that large are first checked against the memory the process
  // can still get, which reads a few files.
  vorn_test::put(bytes, 8, std::uint64_t{1} << 24, 4);
  vorn_test::put(bytes, 12, std::uint64_t{1} << 27, 4);
  constexpr std::size_t kMemoryCheck = 128 << 10;
  allocatedBytes = 0;
  countAllocations = true;
  const TDigest restored = decodeTDigest(bytes.data(), bytes.size());
  countAllocations = false;
  EXPECT_EQ(restored.compression(), 1u << 24);
  EXPECT_EQ(restored.bufferSize(), 1u << 27);
  EXPECT_LT(allocatedBytes.load(), 2 * bytes.size() + 1024 + kMemoryCheck);

  // Settings that no digest could be built with are refused, as the constructor refuses them.
  vorn_test::put(bytes, 8, 0xFFFFFFFF, 4);
  vorn_test::put(bytes, 12, 0xFFFFFFFF, 4);
  EXPECT_THROW(decodeTDigest(bytes.data(), bytes.size()), FormatError);

  // Counts far beyond the length are refused before anything but the message is made.
  bytes = encoded;
  for (int i = 0; i < 8; ++i) bytes[16 + i] = 0xFF;
  allocatedBytes = 0;
  countAllocations = true;
  EXPECT_THROW(decodeTDigest(bytes.data(), bytes.size()), FormatError);
  countAllocations = false;
  EXPECT_LT(allocatedBytes.load(), 4096u);
}

TEST(TDigestAllocationTest, AFailedReservationNamesTheSettings) {
  // Both reservations pass the check of the memory the process can get (a few MiB surely fit),
  // and then fail: the centroid lists (2 x 131072 centroids, 4 MiB) and the buffer (8 MiB).
  const std::pair<std::uint32_t, std::uint32_t> settings[] = {{1u << 17, 10}, {100, 1u << 20}};
  for (const auto& [compression, buffer_size] : settings) {
    largestAllocation = 1 << 20;
    try {
      TDigest digest(compression, buffer_size);
      largestAllocation = std::numeric_limits<std::size_t>::max();
      ADD_FAILURE() << "a reservation above 1 MiB succeeded";
    } catch (const std::bad_alloc& error) {
      largestAllocation = std::numeric_limits<std::size_t>::max();
      EXPECT_EQ(std::string(error.what()),
                "a digest of compression " + std::to_string(compression) + " and buffer size " +
                    std::to_string(buffer_size) + " could not be allocated");
    }
  }
}

}  // namespace
