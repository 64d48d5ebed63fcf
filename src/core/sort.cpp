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

}  // namespace vorn
