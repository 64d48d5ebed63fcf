#include "keys.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>

namespace vorn {

namespace {

constexpr char kNullTag = 'n';
constexpr char kIntegerTag = 'i';
constexpr char kBytesTag = 's';
constexpr const char* kTooManyKeys = "more than 2^32 - 1 distinct keys";

}  // namespace

namespace {

// The value of an integer key's canonical bytes, or nullopt for a key of another kind.
std::optional<std::uint64_t> integerOf(std::string_view canonical) {
  if (canonical.size() != 9 || canonical[0] != kIntegerTag) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    value |= std::uint64_t{static_cast<unsigned char>(canonical[1 + i])} << (8 * i);
  }
  return value;
}

}  // namespace

std::uint32_t KeyTable::intern(std::string_view canonical) {
  if (const std::optional<std::uint64_t> value = integerOf(canonical)) return internInteger(*value);
  const std::uint64_t hash = std::hash<std::string_view>{}(canonical);
  const std::uint32_t found = findOther(canonical, hash);
  return found != IdTable::kNone ? found : add(canonical, others_, hash);
}

std::optional<std::uint32_t> KeyTable::find(std::string_view canonical) const {
  const std::optional<std::uint64_t> value = integerOf(canonical);
  const std::uint32_t id = value ? integers_.find(*value, [](std::uint32_t) { return true; })
                                 : findOther(canonical, std::hash<std::string_view>{}(canonical));
  if (id == IdTable::kNone) return std::nullopt;
  return id;
}

std::uint32_t KeyTable::findOther(std::string_view canonical, std::uint64_t hash) const {
  return others_.find(hash,
                      [&](std::uint32_t candidate) { return canonical_[candidate] == canonical; });
}

std::uint32_t KeyTable::internInteger(std::uint64_t value) {
  const std::uint32_t found = integers_.find(value, [](std::uint32_t) { return true; });
  return found != IdTable::kNone ? found : add(integerKey(value), integers_, value);
}

std::uint32_t KeyTable::add(std::string_view canonical, IdTable& table, std::uint64_t hash) {
  if (canonical_.size() >= IdTable::kNone) {
    throw std::length_error(kTooManyKeys);
  }
  const auto id = static_cast<std::uint32_t>(canonical_.size());
  canonical_.emplace_back(canonical);
  try {
    table.insert(hash, id);
  } catch (...) {
    canonical_.pop_back();
    throw;
  }
  return id;
}

void KeyTable::internIntegers(const std::uint64_t* values, std::size_t count, std::uint32_t* ids,
                              Interrupt* interrupt) {
  if (count == 0) return;
  // Polled between blocks: a poll per value would cost about as much as its lookup.
  constexpr std::size_t kBlock = 4096;
  const auto inBlocks = [&](std::size_t size, auto&& body) {
    for (std::size_t begin = 0; begin < size; begin += kBlock) {
      if (interrupt) interrupt->pollEveryStep();
      const std::size_t end = std::min(size, begin + kBlock);
      for (std::size_t i = begin; i < end; ++i) body(i);
    }
  };
  // By value rather than std::minmax_element, whose iterators cost a load per comparison.
  std::uint64_t low = values[0];
  std::uint64_t high = values[0];
  for (std::size_t i = 1; i < count; ++i) {
    low = std::min(low, values[i]);
    high = std::max(high, values[i]);
  }
  // Dense when the table costs no more than the values: user ids 0 to n, say.
  if (high - low >= count) {
    inBlocks(count, [&](std::size_t i) { ids[i] = internInteger(values[i]); });
    return;
  }
  // Ids in order of first appearance in one pass, each new value numbered locally as it comes.
  // Interned in that order afterwards, the values get these very ids in a table that was empty;
  // in one that was not, a second pass maps the local ids to the table's.
  std::vector<std::uint32_t> dense(static_cast<std::size_t>(high - low) + 1, IdTable::kNone);
  std::vector<std::uint64_t> firstSeen;
  inBlocks(count, [&](std::size_t i) {
    std::uint32_t& id = dense[static_cast<std::size_t>(values[i] - low)];
    if (id == IdTable::kNone) {
      if (firstSeen.size() == IdTable::kNone) throw std::length_error(kTooManyKeys);
      id = static_cast<std::uint32_t>(firstSeen.size());
      firstSeen.push_back(values[i]);
    }
    ids[i] = id;
  });
  // Reserved first, so that the tables grow once rather than as they fill: growing moves every
  // key, and millions of them take a while.
  canonical_.reserve(canonical_.size() + firstSeen.size());
  integers_.reserve(firstSeen.size());
  std::vector<std::uint32_t> tableIds(firstSeen.size());
  bool same = true;
  inBlocks(firstSeen.size(), [&](std::size_t local) {
    tableIds[local] = internInteger(firstSeen[local]);
    same = same && tableIds[local] == local;
  });
  if (!same) inBlocks(count, [&](std::size_t i) { ids[i] = tableIds[ids[i]]; });
}

void KeyTable::truncate(std::size_t size) {
  if (size >= canonical_.size()) return;
  canonical_.resize(size);
  integers_.keepBelow(size);
  others_.keepBelow(size);
}

std::size_t KeyTable::IdTable::home(std::uint64_t hash, std::size_t mask) {
  const std::uint64_t mixed = hash * 0x9E3779B97F4A7C15u;
  return static_cast<std::size_t>(mixed ^ (mixed >> 32)) & mask;
}

void KeyTable::IdTable::insert(std::uint64_t hash, std::uint32_t id) {
  if (2 * (count_ + 1) > slots_.size()) resize(std::max<std::size_t>(64, 2 * slots_.size()));
  place({hash, id});
  ++count_;
}

void KeyTable::IdTable::reserve(std::size_t more) {
  std::size_t slots = std::max<std::size_t>(64, slots_.size());
  while (slots < 2 * (count_ + more)) slots *= 2;
  if (slots > slots_.size()) resize(slots);
}

void KeyTable::IdTable::resize(std::size_t slots) {
  std::vector<Slot> old(slots, Slot{0, kNone});
  old.swap(slots_);
  for (const Slot& slot : old) {
    if (slot.id != kNone) place(slot);
  }
}

void KeyTable::IdTable::place(const Slot& slot) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = home(slot.hash, mask);
  while (slots_[at].id != kNone) at = (at + 1) & mask;
  slots_[at] = slot;
}

void KeyTable::IdTable::keepBelow(std::size_t size) {
  for (Slot& slot : slots_) {
    if (slot.id != kNone && slot.id >= size) {
      slot.id = kNone;
      --count_;
    }
  }
  // A freed slot may cut a probe chain: every entry is placed again, in probe order starting
  // after a free slot, so that each lands with its chain whole.
  const std::size_t n = slots_.size();
  std::size_t free = 0;
  while (free < n && slots_[free].id != kNone) ++free;
  for (std::size_t step = 1; step <= n; ++step) {
    Slot& slot = slots_[(free + step) % n];
    if (slot.id == kNone) continue;
    const Slot moved = slot;
    slot.id = kNone;
    place(moved);
  }
}

std::string KeyTable::integerKey(std::uint64_t value) {
  std::string key(1 + 8, kIntegerTag);
  for (std::size_t i = 0; i < 8; ++i) key[1 + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return key;
}

std::string KeyTable::bytesKey(std::string_view bytes) {
  std::string key(1, kBytesTag);
  key.append(bytes);
  return key;
}

std::string KeyTable::nullKey() { return std::string(1, kNullTag); }

bool KeyTable::isCanonical(std::string_view bytes) {
  if (bytes.empty()) return false;
  switch (bytes[0]) {
    case kNullTag: return bytes.size() == 1;
    case kIntegerTag: return bytes.size() == 9;
    case kBytesTag: return true;
    default: return false;
  }
}

}  // namespace vorn
