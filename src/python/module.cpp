// The Python module `vorn`: the translation of the core's intake errors, then TDigest, NTDigest
// and CEP, registered in that order, then the functions of the matcher's kept memory.
#include "bindings.h"
#include "columns.h"

// PYBIND11_MODULE checks the interpreter version, creates the module and turns registration
// failures into ImportError. Classes keep pybind11's defaults: unique_ptr holder, no instance
// dict, subclassable; the original methods are single positional overloads without docstrings.
PYBIND11_MODULE(vorn, m) {
  vorn::python::registerIntakeErrors();
  vorn::python::init_tdigest(m);
  vorn::python::init_bank(m);
  vorn::python::init_cep(m);
  vorn::python::init_memory(m);
  // The version of pyproject.toml, passed in by the build.
  m.attr("__version__") = VORN_VERSION;
}
