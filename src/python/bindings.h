// The binding layer of the module `vorn`: one registration function per family of classes.
// Bindings convert arguments and results, hold lifetimes and speak Python's protocols; the
// algorithms live in the core library.
#pragma once

#include <pybind11/pybind11.h>

#include "gaps.h"
#include "guard.h"

namespace vorn::python {

void init_tdigest(pybind11::module_& m);  // TDigest
void init_bank(pybind11::module_& m);     // NTDigest
void init_cep(pybind11::module_& m);      // CEP
// vorn.release_memory and vorn.set_memory_cap: the memory the matcher keeps for its next calls.
void init_memory(pybind11::module_& m);
// CEP.Stream and CEP.stream, called by init_cep.
void init_stream(pybind11::class_<Guarded<PatternObject>>& cep);

}  // namespace vorn::python
