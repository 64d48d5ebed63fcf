// Bindings of the memory the matcher keeps for its next calls: vorn.release_memory() and
// vorn.set_memory_cap().
#include <cstddef>
#include <cstdint>

#include "arrays.h"
#include "bindings.h"
#include "memory.h"

namespace py = pybind11;

namespace vorn::python {

namespace {

// States the hand-back after about a second and the reuse by size as promises to users, so a
// change to how the matcher keeps memory must be matched here. The last example returns 0 because
// the call before it has just given everything back.
constexpr const char* kReleaseDoc = R"(Gives the memory vorn keeps for its next calls back to the
system now.

The matcher keeps the memory of its freed arrays of megabytes (results included, once NumPy frees
them) for the next call on a batch of about the same size, up to the cap set by set_memory_cap(),
and gives each back by itself once no call has reused it for about a second. Until then it counts
in the process's resident size.

Returns
-------
int
    The size given back, in bytes.

Examples
--------
>>> import vorn
>>> vorn.release_memory() >= 0
True
>>> vorn.release_memory()  # nothing kept any more
0)";

// 256 << 20 is 268435456, the figure written out in the text below. A changed default stops the
// build here until that text is changed too.
static_assert(kDefaultMemoryCap == std::size_t{256} << 20, "kCapDoc states the default cap");
constexpr const char* kCapDoc = R"(Sets the most memory, in bytes, that vorn keeps for its next
calls.

Back-to-back calls on batches whose results or scratch arrays exceed the cap then write over fresh
memory, which the kernel must clear first. Whatever the cap, kept memory goes back to the system
once no call has reused it for about a second (see release_memory()).

Parameters
----------
bytes : int
    The cap. The default is 268435456 (256 MiB); 0 keeps nothing (every freed array goes back to
    the system at once); what is kept beyond a lower cap goes back at once. Integers from
    2**64 - 1 up mean no cap.

Returns
-------
int
    The cap it replaces.

Raises
------
TypeError, ValueError
    Not an integer, or a negative one.

Examples
--------
>>> import vorn
>>> previous = vorn.set_memory_cap(0)  # keep nothing
>>> vorn.set_memory_cap(previous)
0)";

}  // namespace

// Both functions act on memory shared by the whole process, not on one object, so they sit on the
// module and take no object lock.
void init_memory(py::module_& m) {
  m.def(
      "release_memory",
      [] {
        // The lock comes back when the lambda returns, before pybind11 turns the size into a
        // Python int.
        py::gil_scoped_release release;  // unmapping gigabytes takes milliseconds
        return releaseKeptMemory();
      },
      kReleaseDoc);
  m.def(
      "set_memory_cap",
      [](const py::object& bytes) {
        // Taking any Python object leaves the checks to countOf, whose errors can then name the
        // argument.
        const std::uint64_t cap = countOf(bytes, "bytes");
        return setMemoryCap(static_cast<std::size_t>(cap));
      },
      py::arg("bytes"), kCapDoc);
}

}  // namespace vorn::python
