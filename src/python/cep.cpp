// Bindings of CEP.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <vector>

#include "bindings.h"
#include "guard.h"
#include "matcher.h"

namespace py = pybind11;

namespace vorn::python {

namespace {

// The matches as a (conditions, matches) uint64 array in C order.
py::array_t<std::uint64_t> toArray(const Matches& matches) {
  const std::size_t rows = matches.conditions();
  const std::size_t count = matches.size();
  py::array_t<std::uint64_t> result(
      std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(count)},
      std::vector<py::ssize_t>{static_cast<py::ssize_t>(8 * count), 8});
  std::uint64_t* out = result.mutable_data();
  for (std::size_t i = 0; i < rows; ++i) matches.copyColumn(i, out + i * count);
  return result;
}

}  // namespace

void init_cep(py::module_& m) {
  py::class_<CEP>(m, "CEP")
      .def(py::init<std::vector<unsigned int>>())
      .def("do_arrow_batch", [](const CEP& cep, std::vector<Address> arrowArrayPtrs,
                                std::vector<Address> arrowSchemaPtrs) {
        return toArray(cep.matchArrowBatch(arrowArrayPtrs, arrowSchemaPtrs));
      });
  // Pickled as its gaps.
  py::class_<CEP>(m.attr("CEP"))
      .def(py::pickle(
          [](const CEP& cep) { return py::make_tuple(cep.maxGaps()); },
          [](const py::tuple& state) { return CEP(state[0].cast<std::vector<std::uint32_t>>()); }));
}

}  // namespace vorn::python
