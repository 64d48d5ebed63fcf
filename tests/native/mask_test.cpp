// Masks: the rows where a boolean column is true, from Arrow's bits at any offset (nulls false)
// and from NumPy's bytes at any stride, against a plain reading row by row. Bitmaps are exactly
// as long as their rows need, so that a read past them shows under AddressSanitizer.
#include "mask.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace vorn;

// A bitmap of `bits` from bit `offset` on, in a buffer of just the bytes they take.
std::vector<std::uint8_t> bitmapOf(const std::vector<bool>& bits, std::int64_t offset) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>((offset + bits.size() + 7) / 8), 0);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    const std::int64_t bit = offset + static_cast<std::int64_t>(i);
    if (bits[i]) bytes[static_cast<std::size_t>(bit >> 3)] |= std::uint8_t(1u << (bit & 7));
  }
  return bytes;
}

std::vector<std::uint64_t> trueRows(const Column& column) {
  std::vector<std::uint64_t> rows(countTrue(column));
  const std::uint64_t* end = writeTrueRows(column, 100, rows.data());
  EXPECT_EQ(end, rows.data() + rows.size());
  return rows;
}

TEST(MaskTest, BitsFromAnyOffsetWithNullsAsFalse) {
  std::mt19937 random(5);
  for (const std::int64_t offset : {0, 1, 7, 8, 9, 63, 64, 65, 130}) {
    for (const std::size_t length : {0, 1, 63, 64, 65, 127, 200}) {
      SCOPED_TRACE("offset " + std::to_string(offset) + ", length " + std::to_string(length));
      std::vector<bool> values(length);
      std::vector<bool> valid(length);
      std::vector<std::uint64_t> expected;
      for (std::size_t i = 0; i < length; ++i) {
        values[i] = random() % 3 != 0;
        valid[i] = random() % 5 != 0;
        if (values[i] && valid[i]) expected.push_back(100 + i);
      }
      const std::vector<std::uint8_t> data = bitmapOf(values, offset);
      const std::vector<std::uint8_t> validity = bitmapOf(valid, offset);
      Column column{ElementType::Boolean, data.data(), 0, static_cast<std::int64_t>(length)};
      column.bitOffset = offset;
      column.validity = validity.data();
      EXPECT_EQ(trueRows(column), expected);
      column.validity = nullptr;
      std::vector<std::uint64_t> allValid;
      for (std::size_t i = 0; i < length; ++i) {
        if (values[i]) allValid.push_back(100 + i);
      }
      EXPECT_EQ(trueRows(column), allValid);
    }
  }
}

TEST(MaskTest, BytesAtAnyStrideTrueWhenNotZero) {
  std::mt19937 random(6);
  const std::size_t length = 150;
  std::vector<std::uint8_t> bytes(3 * length);
  for (std::uint8_t& byte : bytes) byte = random() % 2 ? static_cast<std::uint8_t>(random()) : 0;
  for (const std::ptrdiff_t stride : {1, 2, 3, -1, -3}) {
    SCOPED_TRACE("stride " + std::to_string(stride));
    const std::uint8_t* first = stride > 0 ? bytes.data() : bytes.data() + bytes.size() - 1;
    std::vector<std::uint64_t> expected;
    for (std::size_t i = 0; i < length; ++i) {
      if (first[static_cast<std::ptrdiff_t>(i) * stride] != 0) expected.push_back(100 + i);
    }
    const Column column{ElementType::ByteBoolean, first, stride, static_cast<std::int64_t>(length)};
    EXPECT_EQ(trueRows(column), expected);
  }
}

}  // namespace
