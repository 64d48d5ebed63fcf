// The one check facility of vorn. A failed check writes exactly two lines to standard error,
// then abandons the call with CheckError, which the binding layer turns into ValueError.
#pragma once

#include <iostream>
#include <stdexcept>
#include <string>

namespace vorn {

// std::invalid_argument so that pybind11's default translation raises ValueError.
class CheckError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

[[noreturn]] inline void failCheck(const char* conditionText, const std::string& message) {
  // One write per report, so reports from different threads never interleave mid-line.
  std::cerr << ("Assertion failed: " + std::string(conditionText) + "\nError message: " + message +
                "\n");
  throw CheckError(message);
}

}  // namespace vorn

// The condition text is the source text of the condition, exactly as written at the call site.
#define assertWithMessage(condition, message) \
  do {                                        \
    if (!(condition)) {                       \
      ::vorn::failCheck(#condition, message); \
    }                                         \
  } while (false)
