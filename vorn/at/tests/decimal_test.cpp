// The decimal reader of the reply parsers: blanks (spaces and tabs) before
// the digits are skipped, the digits end at the first other character, no
// digits read as 0, and a value that would overflow stays at its cap.
#include <gtest/gtest.h>

#include "vorn/at/settings.h"

namespace {

TEST(ReadDecimal, SkipsLeadingBlanksAndStopsAtTheFirstOtherCharacter) {
    struct Case {
        const char* text;
        int32_t value;
    };
    const Case cases[] = {
        {"42", 42},
        {" 7", 7},
        {"\t7", 7},
        {" \t \t12,3", 12},
        {"\t\t", 0},
        {"", 0},
        {"x5", 0},
        {"-5", 0},
        {"5 6", 5},
        {"\n5", 0},  // only spaces and tabs are blanks
        {"\"4\"", 0},
        {"000123", 123},
        // Digits beyond the cap are read but no longer added.
        {"99999999", 99999999},
        {"100000000", 100000000},
        {"1000000000000", 100000000},
        {"99999999999999999999", 999999999},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vorn::read_decimal(c.text), c.value) << '"' << c.text << '"';
    }
}

}  // namespace
