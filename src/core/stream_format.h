// A matcher stream's bytes (the conventions of bytes.h; the state is stream.h's StreamState),
// version 2:
//
//        0   4   magic "VCES"
//        4   4   format version: 2
//        8   4   mode: 0, gaps bound rows and time; 1, gaps bound time only
//       12   4   flags: 1, a keyed stream; 2, the pattern's sums saturate at 2^64 - 1 (they wrap
//                modulo 2^64 without it); 4, its gaps are time spans (with 2 only)
//       16   8   G, the number of gaps (the pattern has G + 1 conditions)
//       24   8   rows fed
//       32   8   the latest timestamp fed (0 while no row was fed)
//       40   8   R, the number of retained rows
//       48   8   E, the number of entries of all condition lists together
//       56   4   time spans: the unit of the timestamps fed (its code, time_span.h; 0 before the
//                first batch); otherwise 0
//       60  8G   the gaps (time spans: the counts of their units; wrapping sums: below 2^32)
//  60+8G  4G   time spans only: each gap's unit (its code)
//  ...     16R   the retained rows in order: global row number, timestamp
//  ...           G + 1 times, a condition's list: its length (8), then as many positions in the
//                retained rows (8 each)
//  ...           keyed only, R times: the length of a retained row's key (8), then its canonical
//                bytes (see keys.h)
//
// The total length is exactly 60 + 8G (12G with time spans) + 16R + 8(G + 1) + 8E, and for a
// keyed stream 8R and the keys' bytes more. A stream that was fed no row has latest timestamp 0
// and no retained row, and one of time spans that was fed rows has a unit. Retained rows are
// strictly ascending and below the rows fed, their timestamps never decrease and lie between the
// latest timestamp less the sum of the gaps (in the unit of the timestamps) and the latest
// timestamp, which (gaps in rows and time, sums that wrap) leaves room for the gaps: at most
// 2^64 - 1 less their sum. Each list is strictly ascending, every retained row is listed by some
// condition, and every key is the canonical bytes of a null, an integer or a string key
// (KeyTable::isCanonical). Equal states give equal bytes.
//
// Version 1, still read, is version 2 without the unit at 56 and with 4-byte gaps at 56 (56 +
// 4G + 16R + 8(G + 1) + 8E in all): flags 1 alone, sums that wrap, no time spans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "stream.h"

namespace vorn {

// The stream's whole state, in the newest version. Throws std::bad_alloc.
std::vector<std::uint8_t> encodeStream(const MatcherStream& stream);
// The stream encoded in `data`, in any version read. Throws FormatError naming what is wrong, as
// decodeTDigest does; bytes of another kind are "not the bytes of a vorn <typeName>", the name
// the caller knows a stream by.
MatcherStream decodeStream(const std::uint8_t* data, std::size_t size,
                           std::string_view typeName = "MatcherStream");

}  // namespace vorn
