// Keys of rows (a user, a session) interned as dense ids, so that the matcher compares rows by a
// uint32 id. Two keys are the same when their canonical bytes are: a tag byte for the kind, then
// the value. Integers are widened to 64 bits first, so an int8 -1 and a uint64 2^64 - 1 are one
// key; strings and binaries share a tag; null is a key of its own, as in SQL's PARTITION BY.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorn {

class KeyTable {
 public:
  // The id of a key given by its canonical bytes: ids are 0, 1, 2... in order of first
  // appearance. Throws std::bad_alloc, or std::length_error past 2^32 - 1 keys.
  std::uint32_t intern(std::string_view canonical);

  // intern(integerKey(value)), through a table of integers. Throws as intern.
  std::uint32_t internInteger(std::uint64_t value);

  // ids[i] = internInteger(values[i]) for each i in order; values within a narrow range go
  // through a dense table instead of the hash. Throws as intern.
  void internIntegers(const std::uint64_t* values, std::size_t count, std::uint32_t* ids);

  std::size_t size() const { return canonical_.size(); }

  // Forgets the keys of ids `size` on (a caller's failed call interned them). Throws nothing.
  void truncate(std::size_t size);

  // The canonical bytes of key `id` (below size()). Throws nothing.
  const std::string& canonical(std::uint32_t id) const { return canonical_[id]; }

  // The canonical bytes of an integer key (signed values as their 64-bit two's complement), of a
  // string or binary key, and of the null key. Throw std::bad_alloc.
  static std::string integerKey(std::uint64_t value);
  static std::string bytesKey(std::string_view bytes);
  static std::string nullKey();

 private:
  // Integer keys seen so far: an open-addressing table (linear probing, at most half full), as
  // a hash map's node per key costs a cache miss per row.
  struct IntegerSlot {
    std::uint64_t value;
    std::uint32_t id;  // kEmpty: a free slot
  };
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  void growIntegers();
  void place(const IntegerSlot& entry);  // into a free slot

  std::vector<std::string> canonical_;
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<IntegerSlot> integerSlots_;
  std::size_t integerCount_ = 0;
};

}  // namespace vorn
