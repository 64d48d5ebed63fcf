// Shared by the native tests: a call that must fail one check (the exception and the two
// report lines on standard error), and the shape of a buffer view.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "check.h"
#include "types.h"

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

// A view of class `expected` over `data` with `length` elements of `bitWidth` bits; no view at
// all when `expected` is null.
inline void expectView(const std::unique_ptr<vorn::BufferView>& view,
                       const std::type_info* expected, std::int64_t bitWidth, const void* data,
                       long long length) {
  if (expected == nullptr) {
    EXPECT_EQ(view, nullptr);
    return;
  }
  ASSERT_NE(view, nullptr);
  const vorn::BufferView& base = *view;
  EXPECT_EQ(typeid(base), *expected);
  EXPECT_EQ(view->bitWidth, bitWidth);
  EXPECT_EQ(view->data, data);
  EXPECT_EQ(view->length, length);
}

}  // namespace vorn_test
