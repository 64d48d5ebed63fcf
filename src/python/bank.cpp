// Bindings of NTDigest.
#include <pybind11/stl.h>

#include <memory>

#include "bank.h"
#include "bindings.h"

namespace py = pybind11;

namespace vorn::python {

void init_bank(py::module_& m) {
  py::class_<NTDigest>(m, "NTDigest")
      // The digest count arrives as a signed int and is reinterpreted as unsigned.
      .def(py::init([](int num_digests, unsigned int compression, unsigned int buffer_size) {
        return std::make_unique<NTDigest>(static_cast<unsigned int>(num_digests), compression,
                                          buffer_size);
      }))
      .def("add_arrow", &NTDigest::add_arrow)
      .def("batch_add_arrow", &NTDigest::batch_add_arrow)
      .def("quantile", &NTDigest::Quantile);
}

}  // namespace vorn::python
