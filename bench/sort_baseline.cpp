// The "sort only" reference of the ingest benchmark: copy a column chunk by chunk into one
// reused buffer and sort each chunk with Highway's vqsort, the sort vorn's fold uses. This is
// the work a digest cannot avoid, with no centroid merging. Built by run.sh, loaded with ctypes.
#include <hwy/contrib/sort/vqsort.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

// Returns the sum of the chunk minima so the caller can check that every chunk was sorted.
extern "C" double sort_chunks(const double* values, std::size_t n, std::size_t chunk) {
  static const hwy::Sorter sorter;  // scratch made once, as in vorn
  std::vector<double> buffer(chunk);
  double minima = 0;
  for (std::size_t begin = 0; begin < n; begin += chunk) {
    const std::size_t count = std::min(chunk, n - begin);
    std::memcpy(buffer.data(), values + begin, count * sizeof(double));
    sorter(buffer.data(), count, hwy::SortAscending());
    minima += buffer[0];
  }
  return minima;
}
