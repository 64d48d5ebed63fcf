// Shared by the native tests: runs a call that must fail one check and compares both the
// exception and the two report lines on standard error.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "check.h"

namespace vorn_test {

template <typename Call>
void expectCheckFailure(Call&& call, const std::string& condition, const std::string& message) {
  testing::internal::CaptureStderr();
  bool threw = false;
  try {
    std::forward<Call>(call)();
  } catch (const vorn::CheckError& error) {
    threw = true;
    EXPECT_EQ(error.what(), message);
  } catch (...) {
    threw = true;
    ADD_FAILURE() << "expected vorn::CheckError, got another exception";
  }
  // Always collect the capture, so a missing throw does not leave stderr redirected.
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(threw) << "no check failed; expected \"" << condition << "\"";
  EXPECT_EQ(report, "Assertion failed: " + condition + "\nError message: " + message + "\n");
}

}  // namespace vorn_test
