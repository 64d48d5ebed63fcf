#include "vorn.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

namespace py = pybind11;
using vorn::CEP;
using vorn::NTDigest;
using vorn::TDigest;

// PYBIND11_MODULE checks the interpreter version, creates the module and turns registration
// failures into ImportError. Classes keep pybind11's defaults: unique_ptr holder, no instance
// dict, subclassable; methods are single positional overloads without docstrings.
PYBIND11_MODULE(vorn, m) {
  py::class_<TDigest>(m, "TDigest")
      .def(py::init<unsigned int, unsigned int>())
      .def("add", &TDigest::Add)
      .def("add_arrow", &TDigest::add_arrow)
      .def("quantile", &TDigest::Quantile);

  py::class_<NTDigest>(m, "NTDigest")
      // The digest count arrives as a signed int and is reinterpreted as unsigned.
      .def(py::init([](int num_digests, unsigned int compression, unsigned int buffer_size) {
        return std::make_unique<NTDigest>(static_cast<unsigned int>(num_digests), compression,
                                          buffer_size);
      }))
      .def("add_arrow", &NTDigest::add_arrow)
      .def("batch_add_arrow", &NTDigest::batch_add_arrow)
      .def("quantile", &NTDigest::Quantile);

  py::class_<CEP>(m, "CEP")
      .def(py::init<std::vector<unsigned int>>())
      .def("do_arrow_batch", &CEP::do_arrow_batch);
}
