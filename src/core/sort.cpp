/*
 * Each overload sorts its array in place through one call, chosen when the build is configured.
 */
#include "sort.h"

#include <algorithm>

#ifdef VORN_HAVE_HWY
#include <hwy/contrib/sort/vqsort.h>
#endif

namespace vorn {

namespace {

template <typename Value>
void sortValues(Value* values, std::size_t size) {
#ifdef VORN_HAVE_HWY
  static thread_local const hwy::Sorter sorter;
  sorter(values, size, hwy::SortAscending());
#else
  std::sort(values, values + size);
#endif
}

}  // namespace

void sortAscending(double* values, std::size_t size) { sortValues(values, size); }

void sortAscending(std::uint64_t* values, std::size_t size) { sortValues(values, size); }

void sortAscending(Key128* keys, std::size_t size) {
#ifdef VORN_HAVE_HWY
  // The cast below is sound only while both types agree in size and alignment, so a mismatch stops
  // the build.
  static_assert(
      sizeof(Key128) == sizeof(hwy::uint128_t) && alignof(Key128) == alignof(hwy::uint128_t),
      "a key is Highway's 128-bit lane: low half, then high half");
  sortValues(reinterpret_cast<hwy::uint128_t*>(keys), size);
#else
  // The high half decides and the low half breaks ties: (hi 1, lo 9) sorts before (hi 2, lo 0).
  std::sort(keys, keys + size, [](const Key128& a, const Key128& b) {
    return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo;
  });
#endif
}

}  // namespace vorn
