// The matcher stream's byte format: a round trip, and malformed bytes refused by name.
#include "stream_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "keys.h"
#include "stream_feed.h"

namespace {

using namespace vorn;
using namespace vorn_test;

// Encodes a keyed stream fed 30 rows, decodes the bytes and expects the same state and the same
// bytes again. Damaged copies of that one encoding must then each raise FormatError, and the text
// for a wrong magic must carry the caller's name for the stream.
TEST(StreamFormatTest, RoundTripsAndRefusesMalformedBytes) {
  MatcherStream stream(CEP({2, 3}), GapsIn::Time, true);
  StreamData d = randomData(30, 3, 3, 2);
  // randomData draws the ids 0 and 1 here, so the table has to hold two keys, an integer and the
  // null key.
  KeyTable table;
  table.intern(KeyTable::integerKey(5));
  table.intern(KeyTable::nullKey());
  feedRows(stream, d, 0, 30, &table);
  const std::vector<std::uint8_t> bytes = encodeStream(stream);
  const MatcherStream back = decodeStream(bytes.data(), bytes.size());
  EXPECT_EQ(back.state(), stream.state());
  EXPECT_EQ(encodeStream(back), bytes);

  for (std::size_t size = 0; size < bytes.size(); ++size) {
    EXPECT_THROW(decodeStream(bytes.data(), size), FormatError) << size;
  }
  std::vector<std::uint8_t> bad = bytes;
  bad[8] = 7;  // mode
  EXPECT_THROW(decodeStream(bad.data(), bad.size()), FormatError);
  // Bytes of another kind are refused by the name the caller gives a stream.
  bad = bytes;
  bad[1] = 'T';
  const auto refusal = [](const auto& decode) {
    try {
      decode();
    } catch (const FormatError& error) {
      return std::string(error.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(refusal([&] { decodeStream(bad.data(), bad.size()); }),
            "wrong magic: not the bytes of a vorn MatcherStream");
  EXPECT_EQ(refusal([&] { decodeStream(bad.data(), bad.size(), "CEP.Stream"); }),
            "wrong magic: not the bytes of a vorn CEP.Stream");
  // Start from the good bytes again, so that the extra byte alone causes the refusal.
  bad = bytes;
  bad.push_back(0);
  EXPECT_THROW(decodeStream(bad.data(), bad.size()), FormatError);
}

}  // namespace
