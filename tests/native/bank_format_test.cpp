// A bank's bytes: the round trip and the refusal of malformed banks, naming the digest.
#include "bank_format.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "digest_helpers.h"
#include "tdigest_format.h"

namespace {

using namespace vorn;
using namespace vorn_test;

TEST(EncodingTest, BankRoundTripAndMalformedBanks) {
  std::vector<TDigest> parts;
  // The digests get 0, 11 and 22 values against a buffer size of 8, so the bank holds digests in
  // different states.
  for (unsigned i = 0; i < 3; ++i) {
    parts.emplace_back(100, 8);
    feed(parts.back(), draws(i * 11, i));  // empty, pending and folded
  }
  const NTDigest bank(std::move(parts), 100, 8);
  const Bytes bytes = encodeBank(bank);
  const NTDigest restored = decodeBank(bytes.data(), bytes.size());
  ASSERT_EQ(restored.size(), 3u);
  // Comparing encodings tests the whole stored state of each digest, which a few equal quantiles
  // would not.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(encodeTDigest(restored.digest(i)), encodeTDigest(bank.digest(i)));
  }
  EXPECT_EQ(encodeBank(restored), bytes);

  // Takes its bytes by value and returns the decoder's message. Only FormatError is caught, so any
  // other exception fails the test.
  const auto refusal = [](Bytes b) {
    try {
      decodeBank(b.data(), b.size());
    } catch (const FormatError& error) {
      return std::string(error.what());
    }
    return std::string("accepted");
  };
  Bytes trailing = bytes;
  trailing.push_back(1);
  EXPECT_EQ(refusal(trailing), "1 bytes follow the last digest");
  Bytes many = bytes;
  // The digest count is the 8-byte field at offset 16, after magic, version, compression and
  // buffer size of 4 bytes each.
  put(many, 16, 1000, 8);
  EXPECT_NE(refusal(many).find("1000 digests cannot fit"), std::string::npos);
  Bytes longer = bytes;
  // Offset 24 holds the length of digest 0, whose own bytes start at 32.
  put(longer, 24, 1u << 20, 8);
  EXPECT_NE(refusal(longer).find("digest 0: its length 1048576 exceeds"), std::string::npos);
  Bytes broken = bytes;
  // The digest's compression follows its length, magic and version, at 24 + 8 + 8 = 40. Patching
  // the low byte is enough, as 100 fits in one byte.
  broken[24 + 8 + 8] = 3;  // digest 0's compression
  EXPECT_NE(refusal(broken).find("digest 0: compression 3 is below"), std::string::npos);
  Bytes otherCompression = bytes;
  // 101 is above the minimum, so only the comparison with the bank can refuse it.
  otherCompression[24 + 8 + 8] = 101;
  EXPECT_NE(refusal(otherCompression).find("digest 0: compression 101 differs from the bank's 100"),
            std::string::npos);
  Bytes otherBuffer = bytes;
  put(otherBuffer, 12, 9, 4);  // the bank's buffer size
  EXPECT_NE(refusal(otherBuffer).find("digest 0: buffer size 8 differs from the bank's 9"),
            std::string::npos);
  Bytes lowCompression = bytes;
  // The digests still say 100, so this would also be a mismatch; the report shows that the bank's
  // own minimum is tested first.
  put(lowCompression, 8, 9, 4);  // the bank's compression
  EXPECT_NE(refusal(lowCompression).find("bank compression 9 is below the minimum of 10"),
            std::string::npos);
  EXPECT_NE(refusal(Bytes(bytes.begin(), bytes.begin() + 10)).find("truncated: 10 bytes"),
            std::string::npos);
  // A lone digest starts with another magic than a bank, so the two encodings cannot be mistaken
  // for each other.
  Bytes digestBytes = encodeTDigest(bank.digest(0));
  EXPECT_NE(refusal(digestBytes).find("wrong magic"), std::string::npos);
}

}  // namespace
