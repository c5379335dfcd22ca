#pragma once

// A moment with its UTC offset written out in a test as ISO 8601 text.

#include "sensors/device_information_database.h"

#include <gtest/gtest.h>

#include <string_view>

namespace hygrowart::testing {

inline LocalMoment moment(std::string_view text)
{
    const std::optional<LocalMoment> parsed = parse_moment(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(LocalMoment {});
}

} // namespace hygrowart::testing
