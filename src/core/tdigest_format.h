// A digest's bytes (the conventions of bytes.h). Two versions share one 56-byte header:
//
//        0   4   magic "VTDG"
//        4   4   format version: 1 or 2
//        8   4   compression: at least 10
//       12   4   buffer size: values held before a fold (0 until the first value, then >= 1)
//       16   8   C, the number of centroids
//       24   8   P, the number of pending values: at most the buffer size
//       32   8   minimum of the folded values
//       40   8   maximum of the folded values
//       48   8   total weight of the folded values
//       56 16C   the centroids in order of mean: mean, then weight
//
// Version 1 then holds the P pending values, 8 bytes each, in arrival order: the total length is
// exactly 56 + 16C + 8P. Its centroid weights are whole numbers of at least 1 whose sum is
// exactly the total weight (at most 2^53, so every partial sum is exact), and every pending value
// weighs 1.
//
// Version 2 holds the pending values with their weights, 16 bytes each (value, then weight), in
// arrival order: the total length is exactly 56 + 16C + 16P. Its centroid weights and pending
// weights are finite and above 0, not necessarily whole; the centroid weights added in order,
// from the first, give the total weight bit for bit; the total weight and the count (the total
// weight, then each pending weight added in order) are finite. Version 2 is written exactly for
// the states that version 1 cannot hold: a pending weight other than 1, a centroid weight that is
// not whole, or a total weight above 2^53; a state that version 1 holds is refused in version 2.
//
// In both, the means are finite and never decrease; minimum <= first mean and maximum >= last
// mean. A digest with nothing folded (C = 0, total weight 0) carries the starting minimum and
// maximum, the largest double and its negation, whether or not values are pending: a digest that
// has only pending values is exactly that, with its P values in the order they arrived. Pending
// values are finite. The compression and buffer size are ones that the constructor accepts: their
// reservations fit in the memory this process can still get. Equal states give equal bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "bytes.h"
#include "tdigest.h"

namespace vorn {

constexpr std::size_t kDigestHeaderSize = 56;
// The lowest compression in a digest's bytes (or a bank's): workingCompression's floor.
constexpr std::uint32_t kMinCompression = workingCompression(0);

// The newest version of a digest's bytes.
constexpr std::uint32_t kDigestFormatVersion = 2;

// The digest's state as it stands (pending values included), in version 1 where it holds the
// state, else in version 2; never folds. Throws std::bad_alloc.
std::vector<std::uint8_t> encodeTDigest(const TDigest& digest);
// The digest encoded in `data`. Throws FormatError naming what is wrong; allocates only after
// the counts agree with `size`, and then no more than `size` justifies.
TDigest decodeTDigest(const std::uint8_t* data, std::size_t size);

// The digest of stored centroids (in order of mean, as centroids() gives them) with nothing
// pending, whose minimum and maximum are `min` and `max` (the first and last mean when absent;
// absent or NaN, as an empty digest reports them, without centroids).
// Validated as decodeTDigest validates a state of version 2, and its weights may add up to at
// most kMaxCount; throws FormatError naming what is wrong. More centroids than the compression
// allows (mostCentroids) are folded once, as a merge folds them.
TDigest digestFromCentroids(std::vector<Centroid> centroids, std::uint32_t compression,
                            std::uint32_t buffer_size, std::optional<double> min,
                            std::optional<double> max);

}  // namespace vorn
