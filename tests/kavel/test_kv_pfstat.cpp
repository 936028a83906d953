/*
 * Tests the profiling statistics. kv_pfstat_class_mark_in and kv_pfstat_class_mark_out stamp the
 * start and end of a statistic within a class, and kv_pfstat_class_get returns a snapshot of it.
 * kv_pfstat_class_statistic names a statistic and zeroes its duration. The class map, the report
 * and the frame-rate label and value are process-wide, so the tests use class names of their own.
 * A failed lookup prints a COND_NULL message, which kd_capture collects, and leaves the stored
 * statistics as they were.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "kavel/kv_pfstat.h"
#include "tests/support/test_env.h"

TEST(KvPfstat, MarkInOutMeasuresANonNegativeDuration) {
    kv_pfstat_class_mark_in("net", "poll");
    kv_pfstat_class_mark_out("net", "poll");
    const pfstat_t st = kv_pfstat_class_get("net", "poll");
    // A statistic that has only been marked is not named yet; kv_pfstat_class_statistic sets the
    // flag, as the third test shows.
    EXPECT_FALSE(st.named);
    // Both ends were stamped, the end no earlier than the start.
    EXPECT_GT(st.start[1], 0);
    EXPECT_GE(st.end[1], st.start[1]);
    // Both slots of the arrays keep the same rule: duration equals end minus start.
    EXPECT_EQ(st.duration[1], st.end[1] - st.start[1]);
    EXPECT_EQ(st.duration[0], st.end[0] - st.start[0]);
    const auto names = kv_pfstat_class_stat_list("net");
    // Exactly one statistic is expected here, so no other test may mark into class "net".
    EXPECT_EQ(names, std::vector<kv_str>{"poll"});
}

TEST(KvPfstat, MissingClassOrStatisticIsReportedAndChangesNothing) {
    using namespace std::string_literals;
    kv_pfstat_class_mark_in("known", "a");
    // The snapshot taken before the failing calls lets the test check that they leave this
    // statistic's end stamp unchanged.
    const pfstat_t before = kv_pfstat_class_get("known", "a");

    // A known class with an unknown statistic fails on the stat_map check; an unknown class fails
    // earlier, on the class-map check, with the function name as a prefix.
    std::string out = kd_capture([] { kv_pfstat_class_mark_out("known", "never"); });
    EXPECT_NE(out.find("[COND_NULL: _pfstat_class_map[p_class].stat_map.count(p_stat)]\n"), std::string::npos);
    out = kd_capture([] { kv_pfstat_class_mark_out("unknown", "a"); });
    EXPECT_NE(out.find("kv_pfstat_class_mark_out(): Function failed! [COND_NULL: _pfstat_class_map.count(p_class)]\n"),
              std::string::npos);
    const pfstat_t after = kv_pfstat_class_get("known", "a");
    EXPECT_EQ(after.end[1], before.end[1]);

    pfstat_t got;
    out = kd_capture([&] { got = kv_pfstat_class_get("unknown", "a"); });
    // The expected text holds a NUL byte. The s suffix makes the literal a std::string, so adding
    // '\0' appends a character instead of doing pointer arithmetic.
    EXPECT_NE(out.find("[COND_NULL: _pfstat_class_map.count(p_class)]"s + '\0' + " (Returning 'pfstat_t()')\n"),
              std::string::npos);
    // The fallback pfstat_t() carries a zero duration.
    EXPECT_EQ(got.duration[1], 0);

    out = kd_capture([&] { got = kv_pfstat_get("nothing"); });
    EXPECT_NE(out.find("[COND_NULL: _pfstat_global_stat_map.count(p_stat)]"s + '\0' + " (Returning 'pfstat_t()')\n"),
              std::string::npos);

    // The list starts with one element, so finding it empty proves the call returned an empty
    // vector and did not just leave the list as it was.
    std::vector<kv_str> list{"x"};
    out = kd_capture([&] { list = kv_pfstat_class_stat_list("unknown"); });
    EXPECT_TRUE(list.empty());
    EXPECT_NE(out.find("(Returning 'ret')"), std::string::npos);

    out = kd_capture([] { kv_pfstat_class_statistic("unknown", "s", true); });
    EXPECT_NE(out.find("kv_pfstat_class_statistic(): Function failed! [COND_NULL: _pfstat_class_map.count(p_class)]"),
              std::string::npos);
}

TEST(KvPfstat, StatisticResetsAndNamesTheWindowLine) {
    kv_pfstat_class_mark_in("fmt", "frame");
    kv_pfstat_class_mark_out("fmt", "frame");
    // Naming the statistic also resets its duration to 0.
    kv_pfstat_class_statistic("fmt", "frame", true);
    const pfstat_t st = kv_pfstat_class_get("fmt", "frame");
    EXPECT_TRUE(st.named);
    EXPECT_EQ(st.duration[1], 0);
    // "other" was never marked; the call still creates an entry, and the report prints it with a
    // zero value.
    kv_pfstat_class_statistic("fmt", "other", false);

    const kv_str report = kv_pfstat_format_report();
    EXPECT_NE(report.find("class fmt:\n"), std::string::npos);
    // The two calls differ in their flag, and the report prints them in two forms: "frame():" and
    // ".other:".
    EXPECT_NE(report.find("frame(): 0.000000/ms\n"), std::string::npos);
    EXPECT_NE(report.find(".other: 0.000000/ms\n"), std::string::npos);
    const auto classes = kv_pfstat_class_names();
    EXPECT_NE(std::find(classes.begin(), classes.end(), "fmt"), classes.end());
}

TEST(KvPfstat, FrameRateLineDefaults) {
    // These defaults hold only because this test puts the label and value back when it ends.
    EXPECT_EQ(kv_pfstat_get_fps_label(), "<null>");
    EXPECT_EQ(kv_pfstat_get_fps_value(), 0);
    kv_pfstat_set_fps_label("127.0.0.1:8000");
    kv_pfstat_set_fps_value(42);
    EXPECT_EQ(kv_pfstat_get_fps_label(), "127.0.0.1:8000");
    EXPECT_EQ(kv_pfstat_get_fps_value(), 42);
    // The line is process-wide: leave it as found for the tests that follow.
    kv_pfstat_set_fps_label("<null>");
    kv_pfstat_set_fps_value(0);
}
