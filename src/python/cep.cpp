// Bindings of CEP.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "arrays.h"
#include "bindings.h"
#include "columns.h"
#include "gaps.h"
#include "guard.h"
#include "match_plan.h"
#include "matcher.h"
#include "memory.h"
#include "search_input.h"

namespace py = pybind11;

namespace vorn::python {

namespace {

// A pattern never changes after construction, so its methods take no object lock: threads may
// match with one pattern at once.
using PyCEP = Guarded<PatternObject>;

// The (conditions, matches) uint64 result in C order, allocated once the plan has said how many
// matches there are and that they fit, and written by fill(out). Its memory comes from the
// matcher's large arrays and goes back there when NumPy frees the array: a dense batch's result
// of hundreds of megabytes is then written over pages kept from an earlier call instead of fresh
// pages the kernel must clear. An allocation that fails all the same raises the plan's
// OutOfMemory.
template <typename Fill>
py::array_t<std::uint64_t> resultOf(const MatchPlan& plan, Fill&& fill) {
  plan.checkResultFits();
  try {
    LargeVector<std::uint64_t> values;
    values.resize(static_cast<std::size_t>(plan.resultBytes() / 8));  // left unset: fill writes all
    py::array_t<std::uint64_t> result =
        arrayOwning(std::move(values), plan.conditions(), static_cast<std::size_t>(plan.size()));
    fill(result.mutable_data());
    return result;
  } catch (const std::bad_alloc&) {
    throw plan.outOfMemory(availableMemory());
  }
}

PerStart perStartOf(const std::string& text) {
  if (text == "all") return PerStart::All;
  if (text == "first") return PerStart::First;
  throw py::value_error("per_start: expected \"all\" or \"first\", got \"" + text + "\"");
}

std::uint64_t maxMatchesOf(const py::object& value) {
  return value.is_none() ? kNoLimit : countOf(value, "max_matches", "None or ");
}

// What a MemoryError for a result too large adds to the facts: the ways to ask for less (counting
// them only when they can be counted).
std::string askForLess(const OutOfMemory& error) {
  return std::string("; ") + (error.counted() ? "count the matches with CEP.count(), " : "") +
         "take one match per start event with CEP.match(..., per_start=\"first\"), or refuse "
         "such batches early with CEP.match(..., max_matches=...)";
}

constexpr const char* kMatchDoc = R"(Every match of the pattern in one batch of events.

timestamps: one timestamp per row (integers, or a timestamp/duration column as its integer
storage). conditions: one column per condition of the pattern, the row positions where it holds
(in the order the search takes them). Any NumPy array, object with __arrow_c_array__ or
__arrow_c_stream__ (pyarrow, polars, pandas, DuckDB, nanoarrow) or sequence of integers.

Returns a uint64 array of shape (conditions, matches): column m holds the rows of match m, one
per condition, matches ordered by start event, then by position in the conditions' lists.
per_start="first" keeps only the first match of each start event. max_matches: raise
ValueError instead of returning more matches than this. A result larger than the memory this
process can still get raises MemoryError before anything is allocated.

gaps_in="rows_and_time" (the default): each gap bounds both the rows and the timestamps between
consecutive picks, the search narrowing each condition to a window of timestamps per start event.
gaps_in="time": each pick lies at or after the previous one in rows, and its timestamp between the
previous pick's and that plus the gap (inclusive, unsigned 64-bit, never wrapping); rows may be
any distance apart, and every row of condition 0 starts a search.

keys: None, or one key per row of timestamps (an integer, string, binary or dictionary column,
nulls being one key of their own): only matches whose rows all share one key are kept, in the
same order; rows of different keys may be freely interleaved.)";

constexpr const char* kWithinDoc = R"(A pattern of len(gaps) + 1 conditions whose gaps may exceed
32 bits or be spans of time.

Parameters:
  gaps: a sequence of integers from 0 to 2**64 - 1, in the unit of the timestamps searched; or of
    time spans: datetime.timedelta, numpy.timedelta64 (any fixed unit, multiples such as "10s"
    included), pandas.Timedelta, or a polars Duration Series (or another Arrow duration array)
    of one value. Not mixed.

Returns:
  A CEP that matches, counts, funnels and streams as CEP(gaps) does, except that window ends and
  sums stop at 2**64 - 1 instead of wrapping (a gap of 2**64 - 1 is any distance). Each time span
  becomes, for each call, a count of the unit of its timestamps (NumPy datetime64/timedelta64,
  Arrow timestamp, duration, date and time columns, pandas and polars datetimes), rounded down so
  that no match lies further apart than the span, and at most 2**64 - 1. repr, copies and pickles
  give the gaps back as they were given.

Raises:
  TypeError: a gap that is neither an integer nor a time span, or an integer among time spans
    (or the reverse); names its position, "gaps[1]: ...".
  ValueError: a negative integer or span, an integer beyond 2**64 - 1, NaT, a span in months or
    years (no fixed length of time), one beyond 2**63 - 1 units, or a duration column of other
    than one value; names its position.
  Matching a pattern of time spans against timestamps without a unit (plain integers) raises
  TypeError saying how to give one.

Example:
  >>> pattern = vorn.CEP.within([datetime.timedelta(minutes=5), datetime.timedelta(minutes=10)])
  >>> pattern.funnel(clicks["ts"], rows, gaps_in="time", keys=clicks["user_id"])  # datetime64[ns]
  array([4, 2, 1])
)";

constexpr const char* kCountDoc = R"(The number of matches that match() would return on the
same columns, gaps_in and keys, found without storing them.)";

constexpr const char* kFunnelDoc = R"(The conversion funnel of the pattern: an int64 array whose
entry j is the number of rows of condition 0 that start at least one match of the pattern cut
after condition j (its first j gaps). Entry 0 is the number of rows of condition 0; entries never
increase. gaps_in and keys as in match(): with keys, a user's funnel counts only its own rows.)";

}  // namespace

void init_cep(py::module_& m) {
  // pybind11 turns a bad_alloc into MemoryError but drops its message; these keep theirs, and
  // tell how to ask for less (for CEP's methods and its streams alike).
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const OutOfMemory& error) {
      const std::string message = error.what() + askForLess(error);
      PyErr_SetString(PyExc_MemoryError, message.c_str());
    } catch (const SearchOutOfMemory& error) {
      PyErr_SetString(PyExc_MemoryError, error.what());
    }
  });

  py::class_<PyCEP> cepClass(m, "CEP");
  cepClass.def(py::init<std::vector<unsigned int>>())
      .def("do_arrow_batch",
           [](const PyCEP& cep, std::vector<Address> arrowArrayPtrs,
              std::vector<Address> arrowSchemaPtrs) {
             // Holds the interpreter lock throughout, as it always did; Ctrl-C still ends it.
             Interrupt interrupt = signalInterrupt();
             const MatchPlan plan =
                 cep.matchArrowBatch(arrowArrayPtrs, arrowSchemaPtrs, &interrupt);
             return resultOf(plan, [&](std::uint64_t* out) { plan.fill(out, &interrupt); });
           })
      .def(
          "match",
          [](const PyCEP& cep, py::object timestamps, py::object conditions,
             const std::string& per_start, py::object max_matches, const std::string& gaps_in,
             py::object keys) {
            SearchOptions options;
            options.perStart = perStartOf(per_start);
            options.maxMatches = maxMatchesOf(max_matches);
            options.gapsIn = gapsInOf(gaps_in);
            SearchInput input(cep, timestamps, conditions, keys);
            std::optional<MatchPlan> plan;
            {
              py::gil_scoped_release release;
              Interrupt interrupt = signalInterrupt();
              options.interrupt = &interrupt;
              plan.emplace(
                  input.search([&](const Batch& batch) { return cep.plan(batch, options); }));
            }
            if (plan->exceeded()) {
              throw py::value_error("max_matches: the batch has more than max_matches=" +
                                    std::to_string(options.maxMatches) + " matches (" +
                                    std::to_string(plan->size()) +
                                    " found when the count stopped)");
            }
            return resultOf(*plan, [&](std::uint64_t* out) {
              py::gil_scoped_release release;
              Interrupt interrupt = signalInterrupt();
              plan->fill(out, &interrupt);
            });
          },
          py::arg("timestamps"), py::arg("conditions"), py::kw_only(), py::arg("per_start") = "all",
          py::arg("max_matches") = py::none(), py::arg("gaps_in") = "rows_and_time",
          py::arg("keys") = py::none(), kMatchDoc)
      .def(
          "count",
          [](const PyCEP& cep, py::object timestamps, py::object conditions,
             const std::string& gaps_in, py::object keys) {
            SearchOptions options;
            options.gapsIn = gapsInOf(gaps_in);
            SearchInput input(cep, timestamps, conditions, keys);
            std::uint64_t total = 0;
            {
              py::gil_scoped_release release;
              Interrupt interrupt = signalInterrupt();
              options.interrupt = &interrupt;
              total = input.search([&](const Batch& batch) { return cep.count(batch, options); });
            }
            if (total == kNoLimit) {
              throw py::value_error("the batch has at least 2**64 - 1 matches, too many to count");
            }
            return total;
          },
          py::arg("timestamps"), py::arg("conditions"), py::kw_only(),
          py::arg("gaps_in") = "rows_and_time", py::arg("keys") = py::none(), kCountDoc)
      .def(
          "funnel",
          [](const PyCEP& cep, py::object timestamps, py::object conditions,
             const std::string& gaps_in, py::object keys) {
            SearchOptions options;
            options.gapsIn = gapsInOf(gaps_in);
            SearchInput input(cep, timestamps, conditions, keys);
            std::vector<std::int64_t> reached;
            {
              py::gil_scoped_release release;
              Interrupt interrupt = signalInterrupt();
              options.interrupt = &interrupt;
              const std::vector<std::uint64_t> funnel =
                  input.search([&](const Batch& batch) { return cep.funnel(batch, options); });
              for (const std::uint64_t starts : funnel) {
                reached.push_back(static_cast<std::int64_t>(starts));  // at most a list's length
              }
            }
            // Shape and strides spelled out: pybind11 2.11 gives a one-dimensional array_t
            // made from a bare count the stride 0.
            return py::array_t<std::int64_t>(
                std::vector<py::ssize_t>{static_cast<py::ssize_t>(reached.size())},
                std::vector<py::ssize_t>{8}, reached.data());
          },
          py::arg("timestamps"), py::arg("conditions"), py::kw_only(),
          py::arg("gaps_in") = "rows_and_time", py::arg("keys") = py::none(), kFunnelDoc)
      .def_static(
          "within",
          [](const py::object& gaps) { return std::make_unique<PyCEP>(patternWithin(gaps)); },
          py::arg("gaps"), kWithinDoc)
      .def("__repr__", [](const PyCEP& cep) { return reprOf(cep); })
      // Pickled as its gaps (and CEP.within's forms of them).
      .def(py::pickle(
          [](const PyCEP& cep) { return stateOf(cep); },
          [](const py::tuple& state) { return std::make_unique<PyCEP>(patternOfState(state)); }));
  init_stream(cepClass);
}

}  // namespace vorn::python
