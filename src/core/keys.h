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
  // appearance. Throws std::bad_alloc, or std::length_error past 2^32 keys.
  std::uint32_t intern(std::string_view canonical);

  // intern(integerKey(value)), through a table of integers. Throws as intern.
  std::uint32_t internInteger(std::uint64_t value);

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
  std::vector<std::string> canonical_;
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::unordered_map<std::uint64_t, std::uint32_t> integerIds_;
};

}  // namespace vorn
