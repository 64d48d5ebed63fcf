// A bank's bytes (the conventions of bytes.h), version 1:
//
//        0   4   magic "VTDB"
//        4   4   format version: 1
//        8   4   compression the bank was built with: at least 10
//       12   4   buffer size the bank was built with
//       16   8   N, the number of digests
//       24       N times: the length L of a digest's bytes (8 bytes), then those L bytes
//                (tdigest_format.h)
//
// Every digest has the bank's compression, and its buffer size (or 1, when the bank's is 0 and
// the digest has taken a value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bank.h"
#include "bytes.h"

namespace vorn {

// Every digest of the bank, in order. Throws std::bad_alloc.
std::vector<std::uint8_t> encodeBank(const NTDigest& bank);
// The bank encoded in `data`. Throws FormatError naming what is wrong (and which digest), as
// decodeTDigest does.
NTDigest decodeBank(const std::uint8_t* data, std::size_t size);

}  // namespace vorn
