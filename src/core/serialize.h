// The byte encoding of digests and banks: versioned, little-endian whatever the host, and
// validated field by field on the way in, before anything is allocated.
//
// A digest, version 1. Offsets and sizes in bytes; integers unsigned, doubles IEEE 754 binary64
// (bit for bit: -0.0 stays -0.0), everything little-endian:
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
//
// A bank, version 1, the same conventions:
//
//        0   4   magic "VTDB"
//        4   4   format version: 1
//        8   4   compression the bank was built with: at least 10
//       12   4   buffer size the bank was built with
//       16   8   N, the number of digests
//       24       N times: the length L of a digest's encoding (8 bytes), then those L bytes
//
// Every digest has the bank's compression, and its buffer size (or 1, when the bank's is 0 and
// the digest has taken a value).
//
// A matcher stream (see stream.h), version 1, the same conventions:
//
//        0   4   magic "VCES"
//        4   4   format version: 1
//        8   4   mode: 0, gaps bound rows and time; 1, gaps bound time only
//       12   4   flags: 1 for a keyed stream, else 0
//       16   8   G, the number of gaps (the pattern has G + 1 conditions)
//       24   8   rows fed
//       32   8   the latest timestamp fed (0 while no row was fed)
//       40   8   R, the number of retained rows
//       48   8   E, the number of entries of all condition lists together
//       56  4G   the gaps
//  56+4G  16R   the retained rows in order: global row number, timestamp
//  ...           G + 1 times, a condition's list: its length (8), then as many positions in the
//                retained rows (8 each)
//  ...           keyed only, R times: the length of a retained row's key (8), then its canonical
//                bytes (see keys.h)
//
// The total length is exactly 56 + 4G + 16R + 8(G + 1) + 8E, and for a keyed stream 8R and the
// keys' bytes more. A stream that was fed no row has
// latest timestamp 0 and no retained row. Retained rows are strictly ascending and below the rows
// fed, their timestamps never decrease and lie between the latest timestamp less the sum of the
// gaps and the latest timestamp, which (gaps in rows and time) leaves room for the gaps: at most
// 2^64 - 1 less their sum. Each list is strictly ascending, every retained row is listed by some
// condition, and every key is the canonical bytes of a null, an integer or a string key. Equal
// states give equal bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "bank.h"
#include "stream.h"
#include "tdigest.h"

namespace vorn {

// Malformed bytes. Nothing is written to standard error: this is not one of the checks.
class FormatError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

constexpr std::uint32_t kFormatVersion = 1;
constexpr std::size_t kDigestHeaderSize = 56;

// The digest's state as it stands (pending values included); never folds. Throws std::bad_alloc.
std::vector<std::uint8_t> encodeTDigest(const TDigest& digest);
// The digest encoded in `data`. Throws FormatError naming what is wrong; allocates only after
// the counts agree with `size`, and then no more than `size` justifies.
TDigest decodeTDigest(const std::uint8_t* data, std::size_t size);

// Every digest of the bank, in order. Throws std::bad_alloc.
std::vector<std::uint8_t> encodeBank(const NTDigest& bank);
// Throws FormatError naming what is wrong (and which digest), as decodeTDigest.
NTDigest decodeBank(const std::uint8_t* data, std::size_t size);

// The stream's whole state. Throws std::bad_alloc.
std::vector<std::uint8_t> encodeStream(const MatcherStream& stream);
// Throws FormatError naming what is wrong, as decodeTDigest.
MatcherStream decodeStream(const std::uint8_t* data, std::size_t size);

}  // namespace vorn
