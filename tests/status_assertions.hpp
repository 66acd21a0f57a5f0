#pragma once

#include <gtest/gtest.h>

#include <system_error>

#include "platform/failure.hpp"

namespace testing_support {

/// Success, or a failed assertion that prints the failure's text.
inline testing::AssertionResult succeeded(const platform::Status& status) {
    if (status.ok()) return testing::AssertionSuccess();
    return testing::AssertionFailure() << status.failure().text;
}

/// A failure with `code`, or a failed assertion that says what happened instead.
inline testing::AssertionResult failedWith(const platform::Status& status, std::errc code) {
    if (status.ok()) return testing::AssertionFailure() << "succeeded";
    if (status.failure().code != code)
        return testing::AssertionFailure() << "wrong code: " << status.failure().text;
    return testing::AssertionSuccess();
}

}  // namespace testing_support
