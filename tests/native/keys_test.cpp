// Interned keys: ids in order of first appearance, canonical bytes shared by every way in.
#include "keys.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using vorn::KeyTable;

TEST(KeyTableTest, IdsFollowFirstAppearance) {
  KeyTable table;
  EXPECT_EQ(table.intern(KeyTable::bytesKey("b")), 0u);
  EXPECT_EQ(table.intern(KeyTable::bytesKey("a")), 1u);
  EXPECT_EQ(table.intern(KeyTable::bytesKey("b")), 0u);
  EXPECT_EQ(table.intern(KeyTable::nullKey()), 2u);
  EXPECT_EQ(table.internInteger(7), 3u);
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(table.canonical(1), KeyTable::bytesKey("a"));
  EXPECT_EQ(table.canonical(2), KeyTable::nullKey());
}

TEST(KeyTableTest, IntegersAreWidenedToSixtyFourBits) {
  // An int8 -1 and a uint64 2^64 - 1 are one key; 1 and 256 are not.
  EXPECT_EQ(KeyTable::integerKey(static_cast<std::uint64_t>(std::int64_t{-1})),
            KeyTable::integerKey(~std::uint64_t{0}));
  EXPECT_NE(KeyTable::integerKey(1), KeyTable::integerKey(256));
  const std::string key = KeyTable::integerKey(0x0102030405060708u);
  ASSERT_EQ(key.size(), 9u);
  EXPECT_EQ(key.substr(1), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));  // little-endian
}

TEST(KeyTableTest, KindsNeverCollide) {
  // The eight bytes of an integer as a string, the empty string and null: three keys.
  const std::string eightBytes = KeyTable::integerKey(0x6161616161616161u).substr(1);
  KeyTable table;
  const std::uint32_t integer = table.internInteger(0x6161616161616161u);
  const std::uint32_t bytes = table.intern(KeyTable::bytesKey(eightBytes));
  const std::uint32_t empty = table.intern(KeyTable::bytesKey(""));
  const std::uint32_t null = table.intern(KeyTable::nullKey());
  EXPECT_NE(integer, bytes);
  EXPECT_NE(empty, null);
  EXPECT_EQ(table.size(), 4u);
}

TEST(KeyTableTest, CanonicalBytesAreWhatSomeKeyMakes) {
  for (const std::string& key :
       {KeyTable::nullKey(), KeyTable::integerKey(0), KeyTable::integerKey(~std::uint64_t{0}),
        KeyTable::bytesKey(""), KeyTable::bytesKey(KeyTable::integerKey(7))}) {
    EXPECT_TRUE(KeyTable::isCanonical(key)) << key;
  }
  const std::string integer = KeyTable::integerKey(7);
  for (const std::string& bytes : {std::string(), KeyTable::nullKey() + "x", integer.substr(0, 8),
                                   integer + "x", std::string("x"), std::string(1, '\0')}) {
    EXPECT_FALSE(KeyTable::isCanonical(bytes)) << bytes;
  }
}

TEST(KeyTableTest, TheIntegerFastPathGivesTheSameIds) {
  // Whichever way a key comes in first, the other way finds the same id.
  KeyTable table;
  EXPECT_EQ(table.intern(KeyTable::integerKey(42)), 0u);
  EXPECT_EQ(table.internInteger(42), 0u);
  EXPECT_EQ(table.internInteger(43), 1u);
  EXPECT_EQ(table.intern(KeyTable::integerKey(43)), 1u);
  EXPECT_EQ(table.size(), 2u);
}

TEST(KeyTableTest, ManyIntegersAtOnceGetTheIdsOfOneAtATime) {
  // A narrow range (the dense table) and a wide one (the hash), into an empty table and after
  // keys already interned.
  for (const bool seeded : {false, true}) {
    for (const std::vector<std::uint64_t>& values :
         {std::vector<std::uint64_t>{5, 3, 5, 9, 3, 4, 8, 6, 7, 5, 9},
          std::vector<std::uint64_t>{~std::uint64_t{0}, 2, ~std::uint64_t{0}, 1u << 31, 2}}) {
      KeyTable batch;
      KeyTable single;
      for (KeyTable* table : {&batch, &single}) {
        if (!seeded) continue;
        table->internInteger(9);
        table->intern(KeyTable::bytesKey("x"));
      }
      std::vector<std::uint32_t> ids(values.size());
      batch.internIntegers(values.data(), values.size(), ids.data());
      for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(ids[i], single.internInteger(values[i]));
      EXPECT_EQ(batch.size(), single.size());
    }
  }
}

TEST(KeyTableTest, TruncateForgetsTheLaterKeys) {
  KeyTable table;
  table.internInteger(1);
  table.intern(KeyTable::bytesKey("kept"));
  table.internInteger(2);
  table.intern(KeyTable::bytesKey("dropped"));
  table.truncate(2);
  EXPECT_EQ(table.size(), 2u);
  // The forgotten keys come back with the next ids, the kept ones keep theirs.
  EXPECT_EQ(table.intern(KeyTable::bytesKey("dropped")), 2u);
  EXPECT_EQ(table.internInteger(2), 3u);
  EXPECT_EQ(table.internInteger(1), 0u);
  EXPECT_EQ(table.intern(KeyTable::bytesKey("kept")), 1u);
}

TEST(KeyTableTest, TruncateKeepsEveryProbeChainWhole) {
  // Thousands of keys of both kinds share chains in the tables; dropping every other one's
  // later half must leave each kept key findable under its id.
  constexpr std::uint32_t kKeys = 20000;
  const auto key = [](std::uint32_t i) {
    return i % 2 ? KeyTable::integerKey(i * 0x10001u) : KeyTable::bytesKey(std::to_string(i));
  };
  KeyTable table;
  for (std::uint32_t i = 0; i < kKeys; ++i) ASSERT_EQ(table.intern(key(i)), i);
  table.truncate(kKeys / 2);
  for (std::uint32_t i = 0; i < kKeys / 2; ++i) ASSERT_EQ(table.intern(key(i)), i);
  ASSERT_EQ(table.size(), kKeys / 2);
  for (std::uint32_t i = kKeys / 2; i < kKeys; ++i) ASSERT_EQ(table.intern(key(i)), i);
}

}  // namespace
