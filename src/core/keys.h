// Keys of rows (a user, a session) interned as dense ids, so that the matcher compares rows by a
// uint32 id. Two keys are the same when their canonical bytes are: a tag byte for the kind, then
// the value. Integers are widened to 64 bits first, so an int8 -1 and a uint64 2^64 - 1 are one
// key; strings and binaries share a tag; null is a key of its own, as in SQL's PARTITION BY.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interrupt.h"

namespace vorn {

class KeyTable {
 public:
  // The id of a key given by its canonical bytes: ids are 0, 1, 2... in order of first
  // appearance. Throws std::bad_alloc, or std::length_error past 2^32 - 1 keys.
  std::uint32_t intern(std::string_view canonical);

  // The id of a key given by its canonical bytes, or nullopt when the table does not have it.
  // Throws nothing.
  std::optional<std::uint32_t> find(std::string_view canonical) const;

  // intern(integerKey(value)), through a table of integers. Throws as intern.
  std::uint32_t internInteger(std::uint64_t value);

  // ids[i] = internInteger(values[i]) for each i in order; values within a narrow range go
  // through a dense table instead of the hash. Polls `interrupt` (if any) as it goes. Throws as
  // intern, or what the interrupt throws.
  void internIntegers(const std::uint64_t* values, std::size_t count, std::uint32_t* ids,
                      Interrupt* interrupt = nullptr);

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
  // Whether `bytes` are what one of those makes for some key. Throws nothing.
  static bool isCanonical(std::string_view bytes);

 private:
  // Ids by a 64-bit hash of their key: an open-addressing table (linear probing, at most half
  // full), as a hash map's node per key costs an allocation and a cache miss per row.
  class IdTable {
   public:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    // The id stored under `hash` for which same(id) holds, or kNone.
    template <typename Same>
    std::uint32_t find(std::uint64_t hash, const Same& same) const {
      if (slots_.empty()) return kNone;
      const std::size_t mask = slots_.size() - 1;
      for (std::size_t at = home(hash, mask); slots_[at].id != kNone; at = (at + 1) & mask) {
        if (slots_[at].hash == hash && same(slots_[at].id)) return slots_[at].id;
      }
      return kNone;
    }

    // Throws std::bad_alloc, leaving the table as it was.
    void insert(std::uint64_t hash, std::uint32_t id);

    // Room for `more` inserts without growing. Throws std::bad_alloc, leaving the table as it
    // was.
    void reserve(std::size_t more);

    // Forgets the ids from `size` on. Throws nothing.
    void keepBelow(std::size_t size);

   private:
    struct Slot {
      std::uint64_t hash;
      std::uint32_t id;  // kNone: a free slot
    };
    static std::size_t home(std::uint64_t hash, std::size_t mask);
    void resize(std::size_t slots);  // a power of two, more than twice count_
    void place(const Slot& slot);    // into a free slot

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
  };

  // The id of a key other than an integer, by its canonical bytes and their hash, or kNone.
  std::uint32_t findOther(std::string_view canonical, std::uint64_t hash) const;

  // A new id for `canonical`, under `hash` in `table`.
  std::uint32_t add(std::string_view canonical, IdTable& table, std::uint64_t hash);

  std::vector<std::string> canonical_;
  IdTable integers_;  // integer keys, by value (the value is its own hash)
  IdTable others_;    // every other key, by a hash of its canonical bytes
};

}  // namespace vorn
