// Checks for table-driven tests of functions that return base::Result or
// base::Error: each row expects a value or an error text.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "base/error.h"

namespace testing_support {

// A value equal to want when err is empty, else an error whose text is err.
// EXPECT_TRUE(ResultIs(ParseX(tc.in), tc.want, tc.err)).
template <class T, class Want>
::testing::AssertionResult ResultIs(const base::Result<T>& got, const Want& want, std::string_view err) {
  if (got && err.empty()) {
    if (*got == want) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "got " << ::testing::PrintToString(*got) << ", want "
                                         << ::testing::PrintToString(want);
  }
  if (got) {
    return ::testing::AssertionFailure() << "got " << ::testing::PrintToString(*got) << ", want the error \"" << err
                                         << "\"";
  }
  if (err.empty()) {
    return ::testing::AssertionFailure() << "got the error \"" << got.error().Text() << "\", want "
                                         << ::testing::PrintToString(want);
  }
  if (got.error().Text() != err) {
    return ::testing::AssertionFailure() << "got the error \"" << got.error().Text() << "\", want \"" << err << "\"";
  }
  return ::testing::AssertionSuccess();
}

// Success when err is empty, else an error whose text is err; a value, if
// any, is not looked at.
inline ::testing::AssertionResult ErrorIs(const base::Error& got, std::string_view err) {
  if (err.empty()) {
    if (!got) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "got the error \"" << got.Text() << "\", want success";
  }
  if (!got) {
    return ::testing::AssertionFailure() << "succeeded, want the error \"" << err << "\"";
  }
  if (got.Text() != err) {
    return ::testing::AssertionFailure() << "got the error \"" << got.Text() << "\", want \"" << err << "\"";
  }
  return ::testing::AssertionSuccess();
}

template <class T>
::testing::AssertionResult ErrorIs(const base::Result<T>& got, std::string_view err) {
  return ErrorIs(got ? base::Error{} : got.error(), err);
}

}  // namespace testing_support
