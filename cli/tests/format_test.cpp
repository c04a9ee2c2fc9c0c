// The texts of the tool's results: JSON strings that stay valid UTF-8
// whatever bytes they carry, base64, and the exact eDRX values.
#include "cli/format.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CliFormat, JsonStringsAreValidUtf8WhateverTheBytes) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string json;
        bool valid;
    };
    // U+FFFD, the replacement character, in UTF-8: what each undecodable piece of input has to
    // become.
    const std::string fffd = "\xef\xbf\xbd";
    // One replacement stands for the longest start of a valid sequence, not for each byte. E2 82
    // could still have become a character, so the pair gives one, while 80 can never follow E0, so
    // E0 80 AF gives three. The "lone_bytes" literal is split because a hex escape would otherwise
    // swallow the "b" after it.
    const Case cases[] = {
        {"ascii", "plain text", "\"plain text\"", true},
        {"escapes", "a\"b\\c\nd\re\tf", R"("a\"b\\c\nd\re\tf")", true},
        {"controls", std::string("\x01\x1f\x7f", 3) + std::string(1, '\0'),
         R"("\u0001\u001f\u007f\u0000")", true},
        {"two_to_four_byte_forms", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", true},
        {"lone_bytes",
         "a\xff\xfe"
         "b",
         "\"a" + fffd + fffd + "b\"", false},
        {"truncated_at_the_end", "ab\xe2\x82", "\"ab" + fffd + "\"", false},
        {"cut_by_an_ascii_byte", "\xe2\x82z", "\"" + fffd + "z\"", false},
        {"overlong_slash", "\xc0\xaf", "\"" + fffd + fffd + "\"", false},
        {"overlong_three_bytes", "\xe0\x80\xaf", "\"" + fffd + fffd + fffd + "\"", false},
        {"surrogate", "\xed\xa0\x80", "\"" + fffd + fffd + fffd + "\"", false},
        {"above_u10ffff", "\xf4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\"", false},
        {"highest_code_point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\"", true},
        {"continuation_alone", "\x80", "\"" + fffd + "\"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vorn_cli::json_string(c.bytes), c.json) << c.name;
        EXPECT_EQ(vorn_cli::valid_utf8(c.bytes), c.valid) << c.name;
        // Checked for the invalid inputs too: the escaped text must be valid UTF-8 even where its
        // source was not.
        EXPECT_TRUE(vorn_cli::valid_utf8(vorn_cli::json_string(c.bytes))) << c.name;
    }
}

TEST(CliFormat, TextThatIsNotUtf8KeepsItsBytesInBase64) {
    vorn_cli::JsonObject o;
    // Only a value that is not valid UTF-8 gets the extra "_base64" member. The bytes FF 61 split
    // into the six-bit groups 63, 54 and 4, which gives "/2E" and one "=" of padding.
    o.bytes("line", "ok")
        .bytes("raw",
               "\xff"
               "a");
    EXPECT_EQ(o.line(),
              "{\"line\":\"ok\",\"raw\":\"\xef\xbf\xbd"
              "a\",\"raw_base64\":\"/2E=\"}\n");
    struct Case {
        std::string bytes;
        const char* text;
    };
    // Lengths 0 to 4 cover each padding case. The last string needs its explicit length, or its
    // closing zero byte would be lost.
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {std::string("\xff\xfe\xfd\0", 4), "//79AA=="},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vorn_cli::base64(c.bytes), c.text);
}

// What the driver reports, computed as it computes it: each table value in
// single precision, widened to double.
TEST(CliFormat, EdrxReadingsMapToTheirTableEntriesExactly) {
    const char* const cycles[] = {"5.12",   "10.24",  "20.48",   "40.96",  "61.44",
                                  "81.92",  "102.4",  "122.88",  "143.36", "163.84",
                                  "327.68", "655.36", "1310.72", "2621.44"};
    for (const char* text : cycles) {
        // Widening keeps the single-precision error, so the reading for "5.12" is not the double
        // 5.12 and an exact comparison with that would miss the entry.
        const double reading = static_cast<double>(std::stof(text));
        EXPECT_EQ(vorn_cli::hundredths_text(vorn_cli::edrx_cycle_hundredths(reading)), text);
    }
    for (int m = 0; m < 16; ++m) {
        const float step = 1.28f;
        // The windows run in steps of 1.28 s: m = 0 gives 128 hundredths and m = 15 gives 2048,
        // which is 20.48 s.
        const double reading = static_cast<double>(step + static_cast<float>(m) * step);
        EXPECT_EQ(vorn_cli::edrx_ptw_hundredths(reading), (m + 1) * 128) << m;
    }
    // No entry: a cleared record, or a value the table does not hold.
    EXPECT_EQ(vorn_cli::hundredths_text(vorn_cli::edrx_cycle_hundredths(0.0)), "0");
    // A value outside the table is still shown: 7.5 becomes 750 hundredths, printed without its
    // trailing zero.
    EXPECT_EQ(vorn_cli::hundredths_text(vorn_cli::edrx_cycle_hundredths(7.5)), "7.5");
    EXPECT_EQ(vorn_cli::hundredths_text(vorn_cli::edrx_ptw_hundredths(0.0)), "0");
    EXPECT_EQ(vorn_cli::hundredths_text(500), "5");
    EXPECT_EQ(vorn_cli::hundredths_text(10240), "102.4");
    EXPECT_EQ(vorn_cli::hundredths_text(101), "1.01");
}

}  // namespace
