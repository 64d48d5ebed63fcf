#include "keys.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace vorn {

namespace {

constexpr char kNullTag = 'n';
constexpr char kIntegerTag = 'i';
constexpr char kBytesTag = 's';

}  // namespace

std::uint32_t KeyTable::intern(std::string_view canonical) {
  const auto found = ids_.find(std::string(canonical));
  if (found != ids_.end()) return found->second;
  if (canonical_.size() >= kEmpty) throw std::length_error("more than 2^32 - 1 distinct keys");
  const auto id = static_cast<std::uint32_t>(canonical_.size());
  canonical_.emplace_back(canonical);
  ids_.emplace(canonical_.back(), id);
  return id;
}

namespace {

std::size_t slotOf(std::uint64_t value, std::size_t mask) {
  return static_cast<std::size_t>((value * 0x9E3779B97F4A7C15u) >> 32) & mask;
}

}  // namespace

std::uint32_t KeyTable::internInteger(std::uint64_t value) {
  if (2 * (integerCount_ + 1) > integerSlots_.size()) growIntegers();
  const std::size_t mask = integerSlots_.size() - 1;
  std::size_t slot = slotOf(value, mask);
  while (integerSlots_[slot].id != kEmpty) {
    if (integerSlots_[slot].value == value) return integerSlots_[slot].id;
    slot = (slot + 1) & mask;
  }
  const std::uint32_t id = intern(integerKey(value));
  integerSlots_[slot] = {value, id};
  ++integerCount_;
  return id;
}

void KeyTable::internIntegers(const std::uint64_t* values, std::size_t count, std::uint32_t* ids) {
  if (count == 0) return;
  const auto [low, high] = std::minmax_element(values, values + count);
  // Dense when the table costs no more than the values: user ids 0 to n, say.
  if (*high - *low >= count) {
    for (std::size_t i = 0; i < count; ++i) ids[i] = internInteger(values[i]);
    return;
  }
  std::vector<std::uint32_t> dense(static_cast<std::size_t>(*high - *low) + 1, kEmpty);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t& id = dense[static_cast<std::size_t>(values[i] - *low)];
    if (id == kEmpty) id = internInteger(values[i]);
    ids[i] = id;
  }
}

void KeyTable::growIntegers() {
  std::vector<IntegerSlot> old(std::max<std::size_t>(64, 2 * integerSlots_.size()),
                               IntegerSlot{0, kEmpty});
  old.swap(integerSlots_);
  for (const IntegerSlot& entry : old) {
    if (entry.id != kEmpty) place(entry);
  }
}

void KeyTable::place(const IntegerSlot& entry) {
  const std::size_t mask = integerSlots_.size() - 1;
  std::size_t slot = slotOf(entry.value, mask);
  while (integerSlots_[slot].id != kEmpty) slot = (slot + 1) & mask;
  integerSlots_[slot] = entry;
}

void KeyTable::truncate(std::size_t size) {
  if (size >= canonical_.size()) return;
  for (std::size_t id = size; id < canonical_.size(); ++id) ids_.erase(canonical_[id]);
  canonical_.resize(size);
  // Rebuilt without the forgotten ids: removing from a linearly probed table would break chains.
  std::vector<IntegerSlot> kept;
  for (const IntegerSlot& entry : integerSlots_) {
    if (entry.id != kEmpty && entry.id < size) kept.push_back(entry);
  }
  integerSlots_.assign(integerSlots_.size(), IntegerSlot{0, kEmpty});
  integerCount_ = kept.size();
  for (const IntegerSlot& entry : kept) place(entry);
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

}  // namespace vorn
