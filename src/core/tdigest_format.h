// A digest's bytes (the conventions of bytes.h), version 1:
//
//        0   4   magic "VTDG"
//        4   4   format version: 1
//        8   4   compression: at least 10
//       12   4   buffer size: values held before a fold (0 until the first value, then >= 1)
//       16   8   C, the number of centroids
//       24   8   P, the number of pending values: at most the buffer size
//       32   8   minimum of the folded values
//       40   8   maximum of the folded values
//       48   8   total weight of the folded values
//       56 16C   the centroids in order of mean: mean, then weight
//  56+16C  8P   the pending values, in arrival order
//
// The total length is exactly 56 + 16C + 8P. The centroid weights are whole numbers of at least
// 1 whose sum is exactly the total weight (at most 2^53, so every partial sum is exact); the
// means are finite and never decrease; minimum <= first mean and maximum >= last mean. A digest
// with nothing folded (C = 0, total weight 0) carries the starting minimum and maximum, the
// largest double and its negation, whether or not values are pending: a digest that has only
// pending values is exactly that, with its P values in the order they arrived. Pending values
// are finite. Equal states give equal bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bytes.h"
#include "tdigest.h"

namespace vorn {

constexpr std::size_t kDigestHeaderSize = 56;
// The lowest compression in a digest's bytes (or a bank's): workingCompression's floor.
constexpr std::uint32_t kMinCompression = workingCompression(0);

// The digest's state as it stands (pending values included); never folds. Throws std::bad_alloc.
std::vector<std::uint8_t> encodeTDigest(const TDigest& digest);
// The digest encoded in `data`. Throws FormatError naming what is wrong; allocates only after
// the counts agree with `size`, and then no more than `size` justifies.
TDigest decodeTDigest(const std::uint8_t* data, std::size_t size);

}  // namespace vorn
