// A pattern as Python holds it, and the gaps of CEP.within as Python gives them: integers, or
// time spans of the standard library, NumPy, pandas, polars or any Arrow producer. Each gap's
// form is kept beside the core pattern, so that repr and pickles give the gaps back as they came.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "matcher.h"

namespace vorn::python {

// How CEP.within was given a gap.
enum class GapForm {
  Integer,
  Timedelta,  // datetime.timedelta
  NumPy,      // numpy.timedelta64
  Pandas,     // pandas.Timedelta
  Polars,     // a polars Series of one duration
  Arrow,      // any other Arrow array or stream of one duration
};

// A CEP: the pattern and, for CEP.within, the form of each gap (none for CEP(gaps), whose sums
// wrap; CEP.within's saturate).
class PatternObject : public CEP {
 public:
  using CEP::CEP;
  PatternObject(CEP pattern, std::vector<GapForm> forms);

  bool within() const { return sums() == GapSums::Saturating; }
  const std::vector<GapForm>& forms() const { return forms_; }

 private:
  std::vector<GapForm> forms_;
};

// CEP.within(gaps): a sequence of integers from 0 to 2**64 - 1, or of time spans
// (datetime.timedelta, numpy.timedelta64, pandas.Timedelta, a polars Series or another Arrow
// array of one duration), not mixed. Throws TypeError for a gap of another type or one unlike
// the first, ValueError for an integer out of range, a negative span, NaT, months or years, a
// span beyond 2**64 - 1 of its unit, and a duration column not of one value; each names the
// position ("gaps[1]: ...").
PatternObject patternWithin(pybind11::handle gaps);

// "CEP([20, 30])", or "CEP.within([...])" with each gap's own repr.
std::string reprOf(const PatternObject& pattern);

// The pickled state: (gaps,) for CEP(gaps); (counts, units, forms) for CEP.within, units ""
// and forms "int" for integers.
pybind11::tuple stateOf(const PatternObject& pattern);

// The pattern of a pickled state. Throws ValueError naming what is wrong with one that no
// pattern gives.
PatternObject patternOfState(const pybind11::tuple& state);

// A time span as numpy.timedelta64 (exact in every unit).
pybind11::object numpySpan(TimeSpan span);

}  // namespace vorn::python
