// The refusals of the object-path intake (columns from Arrow records, NumPy arrays, sequences):
// the kind says what the caller must change, the message starts with the caller's argument. The
// binding layer raises TypeError for an unusable type and ValueError for a malformed input.
#pragma once

#include <stdexcept>
#include <string>

namespace vorn {

class IntakeError : public std::invalid_argument {
 public:
  enum class Kind {
    UnusableType,    // a column of a type or shape that the call cannot take
    MalformedValue,  // a record or value that breaks the Arrow format or the call's rules
  };

  // The message is "<argument>: <detail>".
  IntakeError(Kind kind, const std::string& argument, const std::string& detail)
      : std::invalid_argument(argument + ": " + detail), kind_(kind), argument_(argument) {}

  Kind kind() const { return kind_; }
  const std::string& argument() const { return argument_; }

 private:
  Kind kind_;
  std::string argument_;
};

[[noreturn]] inline void refuseType(const std::string& argument, const std::string& detail) {
  throw IntakeError(IntakeError::Kind::UnusableType, argument, detail);
}

[[noreturn]] inline void refuseValue(const std::string& argument, const std::string& detail) {
  throw IntakeError(IntakeError::Kind::MalformedValue, argument, detail);
}

// "<argument>: malformed Arrow array: <what>".
[[noreturn]] inline void refuseMalformed(const std::string& argument, const std::string& what) {
  refuseValue(argument, "malformed Arrow array: " + what);
}

}  // namespace vorn
