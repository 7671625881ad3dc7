// The built-in configuration, built once for a test executable.
#pragma once

#include <gtest/gtest.h>

#include "src/core/config.hpp"

namespace ledgerkit {

inline const Config& config()
{
    static const Config built = [] {
        auto made = Config::build();
        EXPECT_TRUE(made);
        return *made;
    }();
    return built;
}

} // namespace ledgerkit
