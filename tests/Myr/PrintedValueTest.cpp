#include "Myr/PrintedValue.hpp"

#include <gtest/gtest.h>

using namespace Myr;

TEST(PrintedValue, UtcTimeFractionRule) {
    using namespace std::chrono;
    const UtcTime base = sys_days{year{2011} / 3 / 4} + hours{5} + minutes{6} + seconds{7};
    EXPECT_EQ(printUtcTime(base), "2011-03-04 05:06:07 UTC");
    EXPECT_EQ(printUtcTime(base + milliseconds{250}), "2011-03-04 05:06:07.25 UTC");
    EXPECT_EQ(printUtcTime(base + nanoseconds{123456700}), "2011-03-04 05:06:07.1234567 UTC");
}

TEST(PrintedValue, TextModeLineEnds) {
    EXPECT_EQ(toTextMode("a\nb\r\n"), "a\r\nb\r\r\n");
    EXPECT_EQ(fromTextMode("a\r\nb\rc\nd\r"), "a\nb\rc\nd\r");
    EXPECT_EQ(fromTextMode(toTextMode("x\r\ny\n")), "x\r\ny\n");
}
