// Shared by the binding files: arrays of doubles in and out, uint64 results handed over without a
// copy, bytes in and out, and counts. (Columns of data to ingest come through columns.h instead.)
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn::python {

// `values` as an aligned C-contiguous float64 NumPy array of any shape (a scalar gives shape ()):
// NumPy arrays, lists, pyarrow and polars columns, anything numpy.asarray converts. Throws
// TypeError naming `argument` when NumPy cannot make numbers of it.
pybind11::array_t<double> doubleArray(pybind11::handle values, const std::string& argument);

// The answer for an input of `shape`: a Python float for shape (), the array itself otherwise.
pybind11::object scalarOrArray(pybind11::array_t<double> result);

// A (rows, columns) uint64 array in C order over `values` (rows * columns of them, any contiguous
// container), which the array takes over through a capsule: no copy.
template <typename Values>
pybind11::array_t<std::uint64_t> arrayOwning(Values&& values, std::size_t rows,
                                             std::size_t columns) {
  using Owned = std::decay_t<Values>;
  const auto count = static_cast<pybind11::ssize_t>(columns);
  const std::vector<pybind11::ssize_t> shape{static_cast<pybind11::ssize_t>(rows), count};
  const std::vector<pybind11::ssize_t> strides{8 * count, 8};
  if (values.empty()) return pybind11::array_t<std::uint64_t>(shape, strides);
  auto owned = std::make_unique<Owned>(std::forward<Values>(values));
  const std::uint64_t* data = owned->data();
  const pybind11::capsule owner(owned.get(), [](void* held) { delete static_cast<Owned*>(held); });
  owned.release();  // the capsule owns it now
  return pybind11::array_t<std::uint64_t>(shape, strides, data, owner);
}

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

// A count given as any integer (an object with __index__, bool excepted), as uint64; 2**64 - 1
// and above all become 2**64 - 1. Throws TypeError "<argument>: expected <alternatives>an
// integer, got <type>" or ValueError "<argument>: expected <alternatives>a non-negative integer,
// got <value>"; `alternatives` names what else the argument takes ("None or ").
std::uint64_t countOf(const pybind11::object& value, const std::string& argument,
                      const std::string& alternatives = "");

// Pickling through the bytes of a format: __getstate__ gives encode(self); __setstate__ fills an
// object that pickle made with __new__ from decode(state), and raises TypeError on one already
// initialised. (pybind11 takes any function named __setstate__ for a constructor, and ignores a
// constructor called on an object already initialised, its argument unread: so the function is
// made under another name, restore_state, and set as __setstate__.)
template <typename Class, typename Encode, typename Decode>
void definePickle(Class& cls, Encode encode, Decode decode) {
  using Type = typename Class::type;
  cls.def("__getstate__", encode);
  const auto restore = [decode](pybind11::handle self, const pybind11::bytes& state) {
    const pybind11::detail::type_info* info = pybind11::detail::get_type_info(typeid(Type));
    if (!PyObject_TypeCheck(self.ptr(), info->type)) {
      throw pybind11::type_error(std::string("__setstate__ needs a ") + info->type->tp_name);
    }
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(self.ptr());
    pybind11::detail::value_and_holder holder = instance->get_value_and_holder(info);
    if (holder.holder_constructed()) {
      throw pybind11::type_error(std::string("__setstate__ restores a ") + info->type->tp_name +
                                 " made by __new__, as pickle makes it; this one is already "
                                 "initialised");
    }
    auto restored = decode(state);
    holder.value_ptr() = restored.get();
    info->init_instance(instance, &restored);
  };
  cls.attr("__setstate__") =
      pybind11::cpp_function(restore, pybind11::name("restore_state"), pybind11::is_method(cls));
}

}  // namespace vorn::python
