// Arrow C data records built by hand, shared by the native tests and the fuzz targets. Every
// field can be changed after construction. The value buffer is a heap block of exactly the size
// the values need, so the sanitizers catch any read past it; the buffer pointer array has exactly
// as many entries as the record claims (for small counts). The release callbacks only count
// their calls: records received by address must never be released by the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arrow.h"

namespace vorn_test {

inline int releaseCalls = 0;
inline void countSchemaRelease(ArrowSchema*) { ++releaseCalls; }
inline void countArrayRelease(ArrowArray*) { ++releaseCalls; }

class ArrowRecord {
 public:
  // A live, null-free, two-buffer column of `format` with `length` elements whose value buffer
  // holds `size` bytes copied from `bytes`, placed `misalignment` bytes after an aligned address.
  ArrowRecord(std::string format, const void* bytes, std::size_t size, std::int64_t length,
              std::size_t misalignment = 0)
      : format_(std::move(format)), block_(new unsigned char[misalignment + size]) {
    values_ = block_.get() + misalignment;
    if (size > 0) std::memcpy(values_, bytes, size);
    setBufferCount(2);
    schema.format = format_.c_str();
    schema.name = "";
    schema.release = countSchemaRelease;
    array.length = length;
    array.null_count = 0;
    array.offset = 0;
    array.release = countArrayRelease;
  }

  template <typename T>
  static std::unique_ptr<ArrowRecord> of(const std::vector<T>& values, const char* format,
                                         std::size_t misalignment = 0) {
    return std::make_unique<ArrowRecord>(format, values.data(), values.size() * sizeof(T),
                                         static_cast<std::int64_t>(values.size()), misalignment);
  }

  ArrowRecord(const ArrowRecord&) = delete;
  ArrowRecord& operator=(const ArrowRecord&) = delete;

  // n_buffers and a pointer array of exactly that many entries (two when the count is negative
  // or large): entry 1 is the value buffer, entry 0 the validity bitmap, which stays null.
  void setBufferCount(std::int64_t count) {
    const std::size_t entries = count >= 0 && count <= 3 ? static_cast<std::size_t>(count) : 2;
    buffers_.reset(new const void*[entries == 0 ? 1 : entries]());
    if (entries >= 2) buffers_[1] = values_;
    array.n_buffers = count;
    array.buffers = buffers_.get();
  }
  const void** buffers() { return buffers_.get(); }
  unsigned char* values() { return values_; }

  vorn::Address arrayAddress() const { return reinterpret_cast<vorn::Address>(&array); }
  vorn::Address schemaAddress() const { return reinterpret_cast<vorn::Address>(&schema); }

  ArrowSchema schema{};
  ArrowArray array{};

 private:
  std::string format_;
  std::unique_ptr<unsigned char[]> block_;
  unsigned char* values_;
  std::unique_ptr<const void*[]> buffers_;
};

}  // namespace vorn_test
