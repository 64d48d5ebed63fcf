// Bindings of CEP.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <new>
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
  // Outside the try, so that its own exception passes through unchanged, and ahead of the
  // allocation, so that a result too large is refused without asking for the memory.
  plan.checkResultFits();
  // Covers the fill as well as the allocation: a std::bad_alloc thrown while the rows are written
  // is reported in the same way.
  try {
    LargeVector<std::uint64_t> values;
    // The size in bytes over 8 gives the number of uint64 entries, which must equal conditions *
    // matches: 3 conditions and 3 matches make 72 bytes, so 9 entries.
    values.resize(static_cast<std::size_t>(plan.resultBytes() / 8));  // left unset: fill writes all
    // The array takes over the vector before it is filled, so an exception from the fill frees the
    // memory through the array. With no matches the array is still two-dimensional, of shape
    // (conditions, 0).
    py::array_t<std::uint64_t> result =
        arrayOwning(std::move(values), plan.conditions(), static_cast<std::size_t>(plan.size()));
    fill(result.mutable_data());
    return result;
  } catch (const std::bad_alloc&) {
    // Stack unwinding has already destroyed `values` and `result` when the available memory is
    // read here.
    throw plan.outOfMemory(availableMemory());
  }
}

// The comparison is exact, so "First" or an empty text is refused like any other unknown word.
PerStart perStartOf(const std::string& text) {
  if (text == "all") return PerStart::All;
  if (text == "first") return PerStart::First;
  throw py::value_error("per_start: expected \"all\" or \"first\", got \"" + text + "\"");
}

// None means no limit, and countOf turns anything from 2**64 - 1 up into 2**64 - 1. The text
// passed as alternatives completes its messages, as in "max_matches: expected None or an integer,
// got str".
std::uint64_t maxMatchesOf(const py::object& value) {
  return value.is_none() ? kNoLimit : countOf(value, "max_matches", "None or ");
}

// What a MemoryError for a result too large adds to the facts: the ways to ask for less (counting
// them only when they can be counted).
std::string askForLess(const OutOfMemory& error) {
  // Starts with "; " because it is appended to the text of the exception. When counted() is false
  // the advice to call count() is left out, and the sentence still reads on from "take one match".
  return std::string("; ") + (error.counted() ? "count the matches with CEP.count(), " : "") +
         "take one match per start event with CEP.match(..., per_start=\"first\"), or refuse "
         "such batches early with CEP.match(..., max_matches=...)";
}

// In the first example the matches are rows (0, 2, 9), (0, 6, 9) and (4, 6, 9), read down the
// columns of the result. Start 4 does not pair with row 2, which lies before it.
constexpr const char* kMatchDoc = R"(Every match of the pattern in one batch of events.

Parameters
----------
timestamps : array_like
    One timestamp per row, none negative: integers, or a timestamp, date or duration column as
    its integer storage.
conditions : sequence of array_like, or a table
    One column per condition of the pattern, each either the row positions where it holds (an
    integer column; an empty sequence holds nowhere) or a mask, a boolean column of one value
    per row of timestamps that holds where it is true (a null is false). Each a NumPy array, an
    object with `__arrow_c_array__` or `__arrow_c_stream__` (pyarrow, polars, pandas, DuckDB,
    nanoarrow) or a sequence; masks and row lists may be mixed, and a table's columns work too.
per_start : {"all", "first"}
    "first" keeps only the first match of each start event.
max_matches : int, optional
    Raise ValueError instead of returning more matches than this.
gaps_in : {"rows_and_time", "time"}
    "rows_and_time" (the default): each gap bounds both the rows and the timestamps between
    consecutive picks, the search narrowing each condition to a window of timestamps with
    cursors that only move forward, so each list must be in order of timestamp (the timestamps
    of its rows never decrease along it). "time": each pick lies at or after the previous one
    in rows, and its timestamp between the previous pick's and that plus the gap (inclusive,
    never wrapping past 2**64 - 1); rows may be any distance apart, every row of condition 0
    starts a search, and lists may come in any order.
keys : array_like, optional
    One key per row of timestamps (an integer, string, binary or dictionary column, or a
    sequence; nulls are one key of their own): only matches whose rows all share one key are
    kept, in the same order; rows of different keys may be freely interleaved.

Returns
-------
numpy.ndarray
    uint64 of shape (conditions, matches): column m holds the rows of match m, one per
    condition, matches ordered by start event, then by position in the conditions' lists.

Raises
------
TypeError
    A float, string or nested column, naming it.
ValueError
    A null, a negative value or a row position past the timestamps, a mask of another length
    than the timestamps, or (gaps_in="rows_and_time", two conditions or more) a list whose
    timestamps decrease, naming the column and the row; an unknown per_start or gaps_in; more
    matches than max_matches.
MemoryError
    A result larger than the memory this process can still get, before anything is allocated.

Examples
--------
>>> import numpy as np, polars as pl, vorn
>>> vorn.CEP([20, 30]).match(np.arange(10), [[0, 4], [2, 6], [9]])
array([[0, 0, 4],
       [2, 6, 6],
       [9, 9, 9]], dtype=uint64)
>>> clicks = pl.DataFrame({"ts": [0, 3, 9], "event": ["view", "cart", "buy"]})
>>> steps = [clicks["event"] == e for e in ("view", "cart", "buy")]  # boolean masks
>>> vorn.CEP([5, 10]).match(clicks["ts"], steps)
array([[0],
       [1],
       [2]], dtype=uint64))";

// In the example the second event comes 4 minutes after the first, within the 5 allowed. The third
// comes 16 minutes after the second, beyond the 10 allowed, so the last entry of the funnel is 0.
constexpr const char* kWithinDoc = R"(A pattern of len(gaps) + 1 conditions whose gaps may exceed
32 bits or be spans of time.

It matches, counts, funnels and streams as CEP(gaps) does, except that window ends and sums stop
at 2**64 - 1 instead of wrapping (a gap of 2**64 - 1 is any distance).

Parameters
----------
gaps : sequence of int or of time spans
    Integers from 0 to 2**64 - 1, in the unit of the timestamps searched; or time spans:
    datetime.timedelta, numpy.timedelta64 (any fixed unit, multiples such as "10s" included),
    pandas.Timedelta, or a polars Duration Series (or another Arrow duration array) of one
    value. Not mixed.

Returns
-------
CEP
    The pattern. Each time span becomes, at each call, a count of the unit of its timestamps
    (NumPy datetime64/timedelta64, Arrow timestamp, duration, date and time columns, pandas and
    polars datetimes), rounded down so that no match lies further apart than the span, and at
    most 2**64 - 1. repr, copies and pickles give the gaps back as they were given.

Raises
------
TypeError
    A gap that is neither an integer nor a time span, or an integer among time spans (or the
    reverse), naming its position ("gaps[1]: ..."). Matching a pattern of time spans against
    timestamps without a unit (plain integers) raises TypeError saying how to give one.
ValueError
    A negative integer or span, an integer beyond 2**64 - 1, NaT, a span in months or years (no
    fixed length of time), one beyond 2**63 - 1 units, or a duration column of other than one
    value, naming its position.

Examples
--------
>>> import datetime, numpy as np, vorn
>>> pattern = vorn.CEP.within([datetime.timedelta(minutes=5), np.timedelta64(10, "m")])
>>> pattern
CEP.within([datetime.timedelta(seconds=300), np.timedelta64(10,'m')])
>>> ts = np.array(["2026-01-01T00:00", "2026-01-01T00:04", "2026-01-01T00:20"],
...               dtype="datetime64[ns]")
>>> pattern.funnel(ts, [[0], [1], [2]])
array([1, 1, 0]))";

constexpr const char* kCountDoc = R"(The number of matches that match() would return on the
same columns, gaps_in and keys, found without storing them.

Parameters
----------
timestamps, conditions, gaps_in, keys
    As for match() (row lists or masks).

Returns
-------
int
    The number of matches.

Raises
------
TypeError, ValueError
    As match() raises them; ValueError too for 2**64 - 1 matches or more.

Examples
--------
>>> import numpy as np, vorn
>>> vorn.CEP([20, 30]).count(np.arange(10), [[0, 4], [2, 6], [9]])
3)";

// In the first example start 0 reaches row 2, just within the gap of 2, while start 4 would need
// row 8, 4 away: hence 2, 1, 1. In the second, user a reaches row 2, but row 3 belongs to b, so
// nobody completes the last step.
constexpr const char* kFunnelDoc = R"(The conversion funnel of the pattern, per start event or per
user.

Entry j counts the rows of condition 0 that start at least one match of the pattern cut after
condition j (its first j gaps), with keys a start's match keeping to its key; or, with
per="key", the distinct keys that have such a row: the users reaching step j. Entries never
increase.

Parameters
----------
timestamps, conditions, gaps_in, keys
    As for match() (row lists or masks).
per : {"start", "key"}
    "start" (the default) counts start events, "key" (keys required) counts keys.

Returns
-------
numpy.ndarray
    int64, one entry per condition. Entry 0 is the number of rows of condition 0 (per="start")
    or of keys with one (per="key").

Raises
------
TypeError, ValueError
    As match() raises them; ValueError too for an unknown per, or per="key" without keys.

Examples
--------
>>> import numpy as np, vorn
>>> vorn.CEP([2, 30]).funnel(np.arange(10), [[0, 4], [2, 8], [9]])
array([2, 1, 1])
>>> ts, users = [0, 1, 2, 3], ["a", "b", "a", "b"]
>>> vorn.CEP([5, 5]).funnel(ts, [[0, 1], [2], [3]], keys=users, per="key")
array([2, 1, 0]))";

// In the example a owns rows 0 and 2 and gets through two conditions; the third list is empty, so
// its depth stops at 2. User b has a start at row 1 but no row in the second list, which gives
// depth 1.
constexpr const char* kDepthsDoc = R"(How far each user gets through the pattern.

Parameters
----------
timestamps, conditions, gaps_in
    As for match() (row lists or masks).
keys : array_like
    One key per row of timestamps, as match() takes them (required: None is refused).

Returns
-------
tuple of numpy.ndarray
    Two int64 arrays with an entry per distinct key, in order of first appearance in keys: the
    first row at which the key appears, and its depth. Depth j > 0 means that a row of
    condition 0 of that key starts a match of the pattern cut after condition j - 1 (a key with
    a row of condition 0 has depth 1 at least, one reaching the end of the pattern the number of
    conditions); depth 0, that the key has no row of condition 0. funnel(per="key") counts the
    keys of depth above j.

Raises
------
TypeError, ValueError
    As match() raises them; ValueError too for keys=None.

Examples
--------
>>> import vorn
>>> rows, depths = vorn.CEP([5, 5]).depths([0, 1, 2], [[0, 1], [2], []], keys=["a", "b", "a"])
>>> rows, depths
(array([0, 1]), array([2, 1])))";

// "start" or "key", the per argument of funnel: whether it counts start events or users.
bool perKeyOf(const std::string& text) {
  // As with per_start, the comparison is exact and any other text raises ValueError.
  if (text == "start") return false;
  if (text == "key") return true;
  throw py::value_error("per: expected \"start\" or \"key\", got \"" + text + "\"");
}

// An int64 NumPy array of `values`, which fit. Shape and strides spelled out: pybind11 2.11
// gives a one-dimensional array_t made from a bare count the stride 0.
template <typename Value>
py::array_t<std::int64_t> int64Array(const std::vector<Value>& values) {
  // Callers pass vectors of uint64 or uint32. The values are widened into a vector of their own
  // first, so that the array can be built from one contiguous run of int64.
  std::vector<std::int64_t> wide(values.begin(), values.end());
  // Given no owner object, pybind11 copies the data into the new array, so `wide` may be destroyed
  // on return. The stride of 8 is the size of an int64 in bytes.
  return py::array_t<std::int64_t>(std::vector<py::ssize_t>{static_cast<py::ssize_t>(wide.size())},
                                   std::vector<py::ssize_t>{8}, wide.data());
}

}  // namespace

void init_cep(py::module_& m) {
  // pybind11 turns a bad_alloc into MemoryError but drops its message; these keep theirs, and
  // tell how to ask for less (for CEP's methods and its streams alike).
  py::register_exception_translator([](std::exception_ptr thrown) {
    // An exception that neither handler catches leaves this function again, and pybind11 then
    // offers it to the translators registered earlier. Translators are tried from the latest to
    // the earliest, which is why these two types are seen here before the built-in handling.
    try {
      // Rethrowing a null exception_ptr is undefined behaviour, so it is tested first.
      if (thrown) std::rethrow_exception(thrown);
    } catch (const OutOfMemory& error) {
      // The advice is joined on here, at the Python boundary, because it speaks of Python methods
      // and arguments that the core library does not know.
      const std::string message = error.what() + askForLess(error);
      PyErr_SetString(PyExc_MemoryError, message.c_str());
    } catch (const SearchOutOfMemory& error) {
      // Keeps its own message and gets none of the advice about asking for a smaller result.
      PyErr_SetString(PyExc_MemoryError, error.what());
    }
  });

  // The type must be the one init_stream takes by reference. The default holder is
  // std::unique_ptr, which is also what within and the unpickling function return.
  py::class_<PyCEP> cepClass(m, "CEP");
  // A gap outside 0 to 2**32 - 1 fails pybind11's conversion to unsigned int and raises TypeError;
  // larger gaps and time spans go through CEP.within.
  cepClass.def(py::init<std::vector<unsigned int>>())
      .def("do_arrow_batch",
           [](const PyCEP& cep, std::vector<Address> arrowArrayPtrs,
              std::vector<Address> arrowSchemaPtrs) {
             // Holds the interpreter lock throughout, as it always did; Ctrl-C still ends it.
             Interrupt interrupt = signalInterrupt();
             // The work is done in two passes: the plan finds how many matches there are, then its
             // fill writes them into an array of exactly that size.
             const MatchPlan plan =
                 cep.matchArrowBatch(arrowArrayPtrs, arrowSchemaPtrs, &interrupt);
             // One interrupt serves both passes, so Ctrl-C can end the writing as well as the
             // search.
             return resultOf(plan, [&](std::uint64_t* out) { plan.fill(out, &interrupt); });
           })
      .def(
          "match",
          [](const PyCEP& cep, py::object timestamps, py::object conditions,
             const std::string& per_start, py::object max_matches, const std::string& gaps_in,
             py::object keys) {
            // The options are parsed before any column is converted, so a misspelt per_start or
            // gaps_in is reported without reading the data.
            SearchOptions options;
            options.perStart = perStartOf(per_start);
            options.maxMatches = maxMatchesOf(max_matches);
            options.gapsIn = gapsInOf(gaps_in);
            // Declared ahead of the plan, so the converted input is still alive when the plan is
            // filled, after search has returned.
            SearchInput input(cep, timestamps, conditions, keys);
            // The callback uses the batch and options that search hands it, not the outer
            // `options`; a callback written here must do the same.
            const MatchPlan plan =
                input.search(options, [&](const Batch& batch, const SearchOptions& searched) {
                  return cep.plan(batch, searched);
                });
            // Tested before resultOf, so a refused batch costs no result array. The count stops
            // once the limit is passed, so plan.size() is the number found by then and not the
            // total, as the message says.
            if (plan.exceeded()) {
              throw py::value_error("max_matches: the batch has more than max_matches=" +
                                    std::to_string(options.maxMatches) + " matches (" +
                                    std::to_string(plan.size()) + " found when the count stopped)");
            }
            // resultOf makes the NumPy array with the interpreter lock held, and the lock is given
            // up inside this callback alone. It is back before the array is returned, or destroyed
            // if the fill throws.
            return resultOf(plan, [&](std::uint64_t* out) {
              py::gil_scoped_release release;
              Interrupt interrupt = signalInterrupt();
              // `out` is raw memory of the new array, which no other thread can reach yet, so
              // writing it needs no interpreter lock.
              plan.fill(out, &interrupt);
            });
          },
          py::arg("timestamps"), py::arg("conditions"), py::kw_only(), py::arg("per_start") = "all",
          py::arg("max_matches") = py::none(), py::arg("gaps_in") = "rows_and_time",
          py::arg("keys") = py::none(), kMatchDoc)
      .def(
          "count",
          [](const PyCEP& cep, py::object timestamps, py::object conditions,
             const std::string& gaps_in, py::object keys) {
            // Just gapsIn is set: per_start and max_matches are no arguments of count(), so those
            // options keep their defaults.
            SearchOptions options;
            options.gapsIn = gapsInOf(gaps_in);
            SearchInput input(cep, timestamps, conditions, keys);
            const std::uint64_t total =
                input.search(options, [&](const Batch& batch, const SearchOptions& searched) {
                  return cep.count(batch, searched);
                });
            // A total of 2**64 - 1 stands for that many matches or more, so it cannot be returned
            // as an exact count. The largest total that can be returned is 2**64 - 2.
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
             const std::string& gaps_in, py::object keys, const std::string& per) {
            SearchOptions options;
            options.gapsIn = gapsInOf(gaps_in);
            // Parsed once, ahead of the search, so the callback has a plain flag to branch on and
            // an unknown word fails before any column is converted.
            const bool perKey = perKeyOf(per);
            // Without keys there are no users to count, so the call is refused instead of falling
            // back to counting start events.
            if (perKey && keys.is_none()) {
              throw py::value_error("per: per=\"key\" counts users, and needs their keys=");
            }
            SearchInput input(cep, timestamps, conditions, keys);
            // At most a list's length: fits int64.
            return int64Array(
                input.search(options, [&](const Batch& batch, const SearchOptions& searched) {
                  // Both calls give one entry per condition in the same type, so a single
                  // conversion to int64 serves the two.
                  return perKey ? cep.keyFunnel(batch, searched) : cep.funnel(batch, searched);
                }));
          },
          py::arg("timestamps"), py::arg("conditions"), py::kw_only(),
          py::arg("gaps_in") = "rows_and_time", py::arg("keys") = py::none(),
          py::arg("per") = "start", kFunnelDoc)
      .def(
          "depths",
          [](const PyCEP& cep, py::object timestamps, py::object conditions, py::object keys,
             const std::string& gaps_in) {
            SearchOptions options;
            options.gapsIn = gapsInOf(gaps_in);
            // The argument has no default, yet a caller can still pass None explicitly, so that is
            // refused here before the columns are converted.
            if (keys.is_none()) throw py::value_error("keys: depths are per key; got None");
            SearchInput input(cep, timestamps, conditions, keys);
            // The two vectors run in parallel: entry i of both belongs to the same key. They are
            // declared outside the callback because they must survive it.
            std::vector<std::uint64_t> firstRows;
            std::vector<std::uint32_t> depths;
            input.search(options, [&](const Batch& batch, const SearchOptions& searched) {
              // Indexed by key id, not by row: byId[id] is the depth of the key with that id.
              const std::vector<std::uint32_t> byId = cep.depths(batch, searched);
              // Keys in order of first appearance: a table's ids need not be (a dictionary
              // column interns its dictionary first).
              std::vector<char> seen(byId.size(), 0);
              // With keys a, b, a, row 0 adds a, row 1 adds b and row 2 is skipped, giving first
              // rows 0 and 1, even where b has the lower id. A dictionary entry that no row uses
              // is never met, so it gets no entry in the result.
              for (std::size_t row = 0; row < batch.timestamps.size(); ++row) {
                // Every row's id is used as an index into `seen` and `byId`, so ids must be below
                // byId.size(), and `keys` must have an entry for each timestamp.
                const std::uint32_t id = batch.keys[row];
                if (seen[id]) continue;
                seen[id] = 1;
                firstRows.push_back(row);
                depths.push_back(byId[id]);
              }
            });
            // Returned in the order the documentation gives, first rows and then depths; callers
            // unpack the pair by position.
            return py::make_tuple(int64Array(firstRows), int64Array(depths));
          },
          py::arg("timestamps"), py::arg("conditions"), py::kw_only(), py::arg("keys"),
          py::arg("gaps_in") = "rows_and_time", kDepthsDoc)
      .def_static(
          "within",
          [](const py::object& gaps) { return std::make_unique<PyCEP>(patternWithin(gaps)); },
          py::arg("gaps"), kWithinDoc)
      .def("__repr__", [](const PyCEP& cep) { return reprOf(cep); })
      // Pickled as its gaps (and CEP.within's forms of them).
      .def(py::pickle(
          [](const PyCEP& cep) { return stateOf(cep); },
          [](const py::tuple& state) { return std::make_unique<PyCEP>(patternOfState(state)); }));
  // Comes after the class has been registered, because the streams are added to this same class
  // object.
  init_stream(cepClass);
}

}  // namespace vorn::python
