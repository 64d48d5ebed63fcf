#include "arrays.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace vorn::python {

py::array_t<double> doubleArray(py::handle values, const std::string& argument) {
  // Looked up once: an import and a dtype parse per call cost more than a thousand quantiles.
  // Never freed, so nothing is released after the interpreter has gone.
  static const py::object* const asarray =
      new py::object(py::module_::import("numpy").attr("asarray"));
  static const py::object* const float64 = new py::object(py::dtype::of<double>());
  py::object array;
  try {
    array = (*asarray)(values, "dtype"_a = *float64, "order"_a = "C");
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) throw;
    throw py::type_error(argument + ": expected a number or an array-like of numbers, got " +
                         std::string(Py_TYPE(values.ptr())->tp_name) + " (" + error.what() + ")");
  }
  // asarray keeps a view at any address (an array unpickled out of a larger message,
  // np.frombuffer at an odd offset); the kernels load doubles directly, so such a view is copied.
  if (!(py::reinterpret_borrow<py::array>(array).flags() &
        py::detail::npy_api::NPY_ARRAY_ALIGNED_)) {
    array = array.attr("copy")();
  }
  return py::reinterpret_borrow<py::array_t<double>>(array);
}

py::object scalarOrArray(py::array_t<double> result) {
  if (result.ndim() == 0) return py::float_(*result.data());
  return std::move(result);
}

py::bytes toBytes(const std::vector<std::uint8_t>& bytes) {
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

ByteView::ByteView(py::handle data, const std::string& argument) {
  if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0) {
    PyErr_Clear();
    throw py::type_error(argument + ": expected a bytes-like object, got " +
                         std::string(Py_TYPE(data.ptr())->tp_name));
  }
}

ByteView::~ByteView() { PyBuffer_Release(&view_); }

std::uint64_t countOf(const py::object& value, const std::string& argument,
                      const std::string& alternatives) {
  if (py::isinstance<py::bool_>(value) || !py::hasattr(value, "__index__")) {
    throw py::type_error(argument + ": expected " + alternatives + "an integer, got " +
                         std::string(Py_TYPE(value.ptr())->tp_name));
  }
  const py::int_ number = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
  if (!number) throw py::error_already_set();
  if (number < py::int_(0)) {
    throw py::value_error(argument + ": expected " + alternatives + "a non-negative integer, got " +
                          std::string(py::str(py::object(number))));
  }
  constexpr std::uint64_t kLargest = static_cast<std::uint64_t>(-1);
  if (number >= py::int_(kLargest)) return kLargest;
  return number.cast<std::uint64_t>();
}

}  // namespace vorn::python
