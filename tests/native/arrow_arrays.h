// Arrow arrays of every layout the object-path intake reads, built by hand for the native tests
// and the fuzz targets: fixed-width values, strings and binaries, string views, nulls,
// dictionaries and structs. Every buffer is a heap block of exactly the bytes it holds and the
// buffer pointer array has exactly n_buffers entries, so the sanitizers catch any read past
// either. Fields may be changed after building to break the records; the release callbacks do
// nothing (the arrays own their memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arrow_abi.h"

namespace vorn_test {

inline void keepSchema(ArrowSchema*) {}
inline void keepArray(ArrowArray*) {}

class TestArray {
 public:
  TestArray(std::string format, std::int64_t length) : format_(std::move(format)) {
    schema.format = format_.c_str();
    schema.name = "";
    schema.flags = ARROW_FLAG_NULLABLE;
    schema.release = keepSchema;
    array.length = length;
    array.release = keepArray;
  }
  TestArray(const TestArray&) = delete;
  TestArray& operator=(const TestArray&) = delete;

  // Appends a buffer of `size` bytes copied from `bytes`; null `bytes`: a null buffer pointer.
  void addBuffer(const void* bytes, std::size_t size) {
    const void* pointer = nullptr;
    if (bytes != nullptr) {
      blocks_.emplace_back(new unsigned char[size]);
      if (size > 0) std::memcpy(blocks_.back().get(), bytes, size);
      pointer = blocks_.back().get();
    }
    buffers_.push_back(pointer);
    setBufferCount(static_cast<std::int64_t>(buffers_.size()));
  }

  // n_buffers, with a pointer array of exactly that many entries: the buffers added, then nulls.
  void setBufferCount(std::int64_t count) {
    const std::size_t entries = count > 0 ? static_cast<std::size_t>(count) : 0;
    pointers_.reset(new const void*[entries == 0 ? 1 : entries]());
    for (std::size_t i = 0; i < entries && i < buffers_.size(); ++i) pointers_[i] = buffers_[i];
    array.n_buffers = count;
    array.buffers = pointers_.get();
  }

  void addChild(std::unique_ptr<TestArray> child, std::string name) {
    child->name_ = std::move(name);
    child->schema.name = child->name_.c_str();
    children_.push_back(std::move(child));
    childSchemas_.push_back(&children_.back()->schema);
    childArrays_.push_back(&children_.back()->array);
    schema.n_children = array.n_children = static_cast<std::int64_t>(children_.size());
    schema.children = childSchemas_.data();
    array.children = childArrays_.data();
  }

  void setDictionary(std::unique_ptr<TestArray> values) {
    dictionary_ = std::move(values);
    schema.dictionary = &dictionary_->schema;
    array.dictionary = &dictionary_->array;
  }

  TestArray& child(std::size_t i) { return *children_[i]; }
  TestArray& dictionary() { return *dictionary_; }
  const void** buffers() { return pointers_.get(); }

  ArrowSchema schema{};
  ArrowArray array{};

 private:
  std::string format_;
  std::string name_;
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
  std::vector<const void*> buffers_;
  std::unique_ptr<const void*[]> pointers_;
  std::vector<std::unique_ptr<TestArray>> children_;
  std::vector<ArrowSchema*> childSchemas_;
  std::vector<ArrowArray*> childArrays_;
  std::unique_ptr<TestArray> dictionary_;
};

// Which rows are valid; empty: all of them.
using Validity = std::vector<bool>;

// Adds the validity buffer (null when every row is valid) and sets the null count.
inline void addValidity(TestArray& out, const Validity& valid) {
  if (valid.empty()) {
    out.addBuffer(nullptr, 0);
    return;
  }
  std::vector<std::uint8_t> bitmap((valid.size() + 7) / 8, 0);
  std::int64_t nulls = 0;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if (valid[i]) bitmap[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    nulls += valid[i] ? 0 : 1;
  }
  out.addBuffer(bitmap.data(), bitmap.size());
  out.array.null_count = nulls;
}

template <typename T>
std::unique_ptr<TestArray> fixedArray(const char* format, const std::vector<T>& values,
                                      const Validity& valid = {}) {
  auto out = std::make_unique<TestArray>(format, static_cast<std::int64_t>(values.size()));
  addValidity(*out, valid);
  out->addBuffer(values.data(), values.size() * sizeof(T));
  return out;
}

// Rows of a string or binary column; nullopt: a null row.
using Texts = std::vector<std::optional<std::string>>;

inline Validity validityOf(const Texts& values) {
  Validity valid;
  for (const auto& value : values) valid.push_back(value.has_value());
  for (const bool v : valid) {
    if (!v) return valid;
  }
  return {};
}

// "u" or "z" (Offset = int32_t), "U" or "Z" (Offset = int64_t).
template <typename Offset>
std::unique_ptr<TestArray> stringArray(const char* format, const Texts& values) {
  auto out = std::make_unique<TestArray>(format, static_cast<std::int64_t>(values.size()));
  addValidity(*out, validityOf(values));
  std::vector<Offset> offsets{0};
  std::string bytes;
  for (const auto& value : values) {
    if (value) bytes += *value;
    offsets.push_back(static_cast<Offset>(bytes.size()));
  }
  out->addBuffer(offsets.data(), offsets.size() * sizeof(Offset));
  out->addBuffer(bytes.data(), bytes.size());
  return out;
}

// "vu" or "vz": strings of up to 12 bytes inline, longer ones in one data buffer.
inline std::unique_ptr<TestArray> viewArray(const char* format, const Texts& values) {
  auto out = std::make_unique<TestArray>(format, static_cast<std::int64_t>(values.size()));
  addValidity(*out, validityOf(values));
  std::vector<unsigned char> views(16 * values.size(), 0);
  std::string data;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string text = values[i].value_or("");
    unsigned char* view = views.data() + 16 * i;
    const auto size = static_cast<std::int32_t>(text.size());
    std::memcpy(view, &size, 4);
    if (text.size() <= 12) {
      std::memcpy(view + 4, text.data(), text.size());
      continue;
    }
    const std::int32_t buffer = 0;
    const auto offset = static_cast<std::int32_t>(data.size());
    std::memcpy(view + 4, text.data(), 4);  // the prefix
    std::memcpy(view + 8, &buffer, 4);
    std::memcpy(view + 12, &offset, 4);
    data += text;
  }
  out->addBuffer(views.data(), views.size());
  out->addBuffer(data.data(), data.size());
  const std::int64_t sizes[] = {static_cast<std::int64_t>(data.size())};
  out->addBuffer(sizes, sizeof sizes);
  return out;
}

inline std::unique_ptr<TestArray> nullArray(std::int64_t length) {
  auto out = std::make_unique<TestArray>("n", length);
  out->array.null_count = length;
  out->setBufferCount(0);
  return out;
}

template <typename Index>
std::unique_ptr<TestArray> dictionaryArray(const char* indexFormat,
                                           const std::vector<Index>& indices,
                                           std::unique_ptr<TestArray> values,
                                           const Validity& valid = {}) {
  auto out = fixedArray(indexFormat, indices, valid);
  out->setDictionary(std::move(values));
  return out;
}

// A struct of the given fields (each at least `length` rows long), without nulls of its own.
inline std::unique_ptr<TestArray> structArray(
    std::vector<std::pair<std::string, std::unique_ptr<TestArray>>> fields, std::int64_t length) {
  auto out = std::make_unique<TestArray>("+s", length);
  out->addBuffer(nullptr, 0);
  for (auto& [name, field] : fields) out->addChild(std::move(field), name);
  return out;
}

}  // namespace vorn_test
