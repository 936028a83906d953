/*
 * Checks that kgl_Color::from_string reads short and long hex codes, with or without '#', and that
 * empty, wrong-length or non-hex text yields opaque black with the expected printed message.
 */
#include <gtest/gtest.h>

#include "kavel/kgl/kgl_video.h"
#include "tests/support/test_env.h"

TEST(KglColor, ParsesEveryFormAndRejectsMalformedStrings) {
    struct Case {
        const char* text;
        kgl_Color expected;
        const char* printed;
    };
    const kgl_Color black{0, 0, 0, 1};
    // Four- and eight-digit codes put alpha first, so "8F00" gives a = 0x88, r = 0xFF and g = b =
    // 0. Each short-form digit is doubled, so "f80" gives g = 0x88 / 255. An empty string returns
    // black and prints nothing.
    const std::vector<Case> cases = {
        {"#FFF", {1, 1, 1, 1}, ""},
        {"FFF", {1, 1, 1, 1}, ""},
        {"f80", {1, 0x88 / 255.0f, 0, 1}, ""},
        {"80FF0000", {1, 0, 0, 128 / 255.0f}, ""},
        {"#00ff00", {0, 1, 0, 1}, ""},
        {"8F00", {0xff / 255.0f, 0, 0, 0x88 / 255.0f}, ""},
        {"", black, ""},
        {"12345", black, "kgl_Color: Invalid color code: 12345\n"},
        {"GG0000", black, "kgl_Color: invalid hex code: GG0000\n"},
    };
    for (const Case& c : cases) {
        kd_StdoutCapture cap;
        cap.start();
        const kgl_Color got = kgl_Color::from_string(c.text);
        EXPECT_EQ(cap.stop(), c.printed) << c.text;
        EXPECT_FLOAT_EQ(got.r, c.expected.r) << c.text;
        EXPECT_FLOAT_EQ(got.g, c.expected.g) << c.text;
        EXPECT_FLOAT_EQ(got.b, c.expected.b) << c.text;
        EXPECT_FLOAT_EQ(got.a, c.expected.a) << c.text;
    }
}
