#include "mask.h"

#include <algorithm>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vorn {

namespace {

constexpr int kWord = 64;

// Eight bytes as a little-endian word: bitmaps number their bits from the first byte's lowest.
std::uint64_t loadLittle(const std::uint8_t* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  return word;
}

// Bits [bit, bit + count) of a bitmap, count at most 64, as the low bits of a word. Reads only
// the bytes that hold them: Arrow pads its buffers, but callers need not.
std::uint64_t bitsAt(const std::uint8_t* bitmap, std::int64_t bit, int count) {
  const std::uint8_t* bytes = bitmap + (bit >> 3);
  const int shift = static_cast<int>(bit & 7);
  const int needed = (shift + count + 7) / 8;  // up to nine bytes
  std::uint64_t word = 0;
  if (needed >= 8) {
    word = loadLittle(bytes) >> shift;
    if (needed == 9) word |= static_cast<std::uint64_t>(bytes[8]) << (kWord - shift);
  } else {
    for (int i = 0; i < needed; ++i) word |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    word >>= shift;
  }
  return count == kWord ? word : word & ((std::uint64_t{1} << count) - 1);
}

// Rows [row, row + count) of a column of one byte per row, count at most 64, as a word: bit i
// set when byte i is not zero. Contiguous bytes become bits sixteen at a time with SSE2 (every
// x86-64 has it), eight at a time in a few word operations elsewhere.
std::uint64_t bytesAt(const Column& column, std::int64_t row, int count) {
  const auto* bytes = static_cast<const std::uint8_t*>(column.data) + row * column.stride;
  std::uint64_t word = 0;
  int i = 0;
  if (column.stride == 1) {
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= count; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
      const auto zeros = static_cast<std::uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, zero)));
      word |= (~zeros & 0xFFFF) << i;
    }
#endif
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    // Byte k's bit, moved to bit 8k by the shift, lands at bit 56 + k; no two products meet.
    constexpr std::uint64_t kGather = 0x0102040810204080ULL;
    for (; i + 8 <= count; i += 8) {
      const std::uint64_t x = loadLittle(bytes + i);
      const std::uint64_t notZero = (((x & kLow7) + kLow7) | x) & kHigh;  // 0x80 per such byte
      word |= (((notZero >> 7) * kGather) >> 56) << i;
    }
  }
  for (; i < count; ++i) {
    word |= static_cast<std::uint64_t>(bytes[i * column.stride] != 0) << i;
  }
  return word;
}

// visit(word, row) for the truth values of rows [row, row + 64) of `column`, the last word short.
template <typename Visit>
void eachWord(const Column& column, Visit&& visit) {
  const auto* bitmap = static_cast<const std::uint8_t*>(column.data);
  for (std::int64_t row = 0; row < column.length; row += kWord) {
    const int count = static_cast<int>(std::min<std::int64_t>(kWord, column.length - row));
    std::uint64_t word = column.type == ElementType::Boolean
                             ? bitsAt(bitmap, column.bitOffset + row, count)
                             : bytesAt(column, row, count);
    if (column.validity != nullptr) word &= bitsAt(column.validity, column.bitOffset + row, count);
    visit(word, row);
  }
}

}  // namespace

std::uint64_t countTrue(const Column& column) {
  std::uint64_t count = 0;
  eachWord(column, [&](std::uint64_t word, std::int64_t) { count += __builtin_popcountll(word); });
  return count;
}

std::uint64_t* writeTrueRows(const Column& column, std::uint64_t first, std::uint64_t* out) {
  eachWord(column, [&](std::uint64_t word, std::int64_t row) {
    const std::uint64_t base = first + static_cast<std::uint64_t>(row);
    for (; word != 0; word &= word - 1) *out++ = base + __builtin_ctzll(word);
  });
  return out;
}

}  // namespace vorn
