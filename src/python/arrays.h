// Shared by the binding files for the digests as values: arrays of doubles in and out, and bytes
// in and out. (Columns of data to ingest come through columns.h instead.)
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn::python {

// `values` as an aligned C-contiguous float64 NumPy array of any shape (a scalar gives shape ()):
// NumPy arrays, lists, pyarrow and polars columns, anything numpy.asarray converts. Throws
// TypeError naming `argument` when NumPy cannot make numbers of it.
pybind11::array_t<double> doubleArray(pybind11::handle values, const std::string& argument);

// The answer for an input of `shape`: a Python float for shape (), the array itself otherwise.
pybind11::object scalarOrArray(pybind11::array_t<double> result);

pybind11::bytes toBytes(const std::vector<std::uint8_t>& bytes);

// The bytes of a bytes-like object (bytes, bytearray, a contiguous memoryview), held for as long
// as this lives. Throws TypeError naming `argument` for anything else.
class ByteView {
 public:
  ByteView(pybind11::handle data, const std::string& argument);
  ~ByteView();
  ByteView(const ByteView&) = delete;
  ByteView& operator=(const ByteView&) = delete;

  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(view_.buf); }
  std::size_t size() const { return static_cast<std::size_t>(view_.len); }

 private:
  Py_buffer view_;
};

// decode(data, size) over the bytes of `data`; its vorn::FormatError becomes ValueError with the
// message "<argument>: <what is wrong>".
template <typename Decode>
auto decodeBytes(pybind11::handle data, const std::string& argument, Decode&& decode) {
  const ByteView bytes(data, argument);
  try {
    return decode(bytes.data(), bytes.size());
  } catch (const std::invalid_argument& error) {
    throw pybind11::value_error(argument + ": " + error.what());
  }
}

}  // namespace vorn::python
