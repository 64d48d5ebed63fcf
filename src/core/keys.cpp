#include "keys.h"

#include <iterator>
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
  if (canonical_.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("more than 2^32 distinct keys");
  }
  const auto id = static_cast<std::uint32_t>(canonical_.size());
  canonical_.emplace_back(canonical);
  ids_.emplace(canonical_.back(), id);
  return id;
}

std::uint32_t KeyTable::internInteger(std::uint64_t value) {
  const auto found = integerIds_.find(value);
  if (found != integerIds_.end()) return found->second;
  const std::uint32_t id = intern(integerKey(value));
  integerIds_.emplace(value, id);
  return id;
}

void KeyTable::truncate(std::size_t size) {
  if (size >= canonical_.size()) return;
  for (auto i = integerIds_.begin(); i != integerIds_.end();) {
    i = i->second >= size ? integerIds_.erase(i) : std::next(i);
  }
  for (std::size_t id = size; id < canonical_.size(); ++id) ids_.erase(canonical_[id]);
  canonical_.resize(size);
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
