/*
 * Checks the reporting helpers of kavel/kv_msg.h byte for byte. Each small function in the
 * anonymous namespace trips one macro. The table test runs it under kd_capture and compares the
 * captured stdout with text built from the function name, the file path and the macro's line. The
 * other tests cover passing conditions, the print hook, the inclusive range macro, stall requests,
 * the console handoff getter and the escaping done by kv_printable_text.
 */
#include <gtest/gtest.h>

#include "kavel/kv_msg.h"
#include "tests/support/test_env.h"

namespace {

// Each function reports once; the line of the macro is taken from a marker variable.
int g_line = 0;

void fail_cond_true(bool fs_open) {
    // __LINE__ + 1 is the line of the macro just below, so line_text() gives the line the report
    // prints. Every reporting function sets g_line this way before its macro runs.
    g_line = __LINE__ + 1;
    KV_FAIL_COND_TRUE(!fs_open);
}
int fail_cond_true_v(bool fs_open) {
    g_line = __LINE__ + 1;
    KV_FAIL_COND_TRUE_V(!fs_open, -1);
    return 0;
}
void fail_cond_null(int* p_instance) {
    g_line = __LINE__ + 1;
    KV_FAIL_COND_NULL(p_instance);
}
kv_str fail_cond_null_v(int* p_instance) {
    g_line = __LINE__ + 1;
    KV_FAIL_COND_NULL_V(p_instance, kv_str());
    return "x";
}
void fail_plain() {
    g_line = __LINE__ + 1;
    KV_FAIL();
}
bool fail_plain_v() {
    g_line = __LINE__ + 1;
    KV_FAIL_V(false);
}
void error_at_message() {
    g_line = __LINE__ + 1;
    KV_ERROR_AT("socket closed");
}
void error_at_bare() {
    g_line = __LINE__ + 1;
    KV_ERROR_AT();
}

std::string line_text() { return std::to_string(g_line); }
// The expected file part is this path without its extension; the report prints it before the ':'
// and the line.
const std::string FILE_TEXT = "tests/kavel/test_kv_msg";

}  // namespace

TEST(KvMsg, ReportMacrosPrintExactBytes) {
    using namespace std::string_literals;
    struct Case {
        std::function<void()> run;
        std::function<std::string()> expected;
    };
    // The expected texts of the _V forms join an s-suffixed std::string with '\0'. That keeps a
    // zero byte in the expected bytes, where a plain string literal would end.
    const std::vector<Case> cases = {
        {[] { fail_cond_true(false); },
         [] { return "ERROR: " + FILE_TEXT + ":" + line_text() + ":\n\tfail_cond_true(): Function failed! [COND_TRUE: !fs_open]\n"; }},
        {[] { EXPECT_EQ(fail_cond_true_v(false), -1); },
         [] { return "ERROR: " + FILE_TEXT + ":" + line_text() + ":\n\tfail_cond_true_v(): Function failed! [COND_TRUE: !fs_open]"s + '\0' + " (Returning '-1')\n"; }},
        {[] { fail_cond_null(nullptr); },
         [] { return "ERROR: " + FILE_TEXT + ":" + line_text() + ":\n\tfail_cond_null(): Function failed! [COND_NULL: p_instance]\n"; }},
        {[] { EXPECT_EQ(fail_cond_null_v(nullptr), ""); },
         [] { return "ERROR: " + FILE_TEXT + ":" + line_text() + ":\n\tfail_cond_null_v(): Function failed! [COND_NULL: p_instance]"s + '\0' + " (Returning 'kv_str()')\n"; }},
        {[] { fail_plain(); },
         [] { return "ERROR: " + FILE_TEXT + ":" + line_text() + ":\n\tfail_plain(): Function failed!\n"; }},
        {[] { EXPECT_FALSE(fail_plain_v()); },
         [] { return "ERROR: " + FILE_TEXT + ":" + line_text() + ":\n\tfail_plain_v(): Function failed!"s + '\0' + " (Returning 'false')\n"; }},
        {[] { error_at_message(); },
         [] { return "ERROR: socket closed\n    -- at: error_at_message() [" + FILE_TEXT + ":" + line_text() + "]\n"; }},
        {[] { error_at_bare(); },
         [] { return "ERROR:\n    -- at: error_at_bare() [" + FILE_TEXT + ":" + line_text() + "]\n"; }},
    };
    for (const Case& c : cases) {
        const std::string out = kd_capture(c.run);
        // c.expected() is evaluated only here, after the capture, so line_text() reads the g_line
        // that this case's run left.
        EXPECT_EQ(out, c.expected());
    }
}

TEST(KvMsg, PassingConditionsPrintNothing) {
    int value = 1;
    const std::string out = kd_capture([&] {
        fail_cond_true(true);
        EXPECT_EQ(fail_cond_true_v(true), 0);
        fail_cond_null(&value);
        EXPECT_EQ(fail_cond_null_v(&value), "x");
    });
    EXPECT_EQ(out, "");
}

TEST(KvMsg, HookReceivesTextInsteadOfStdout) {
    // The hook lambda has no captures, so it reaches the collected text through this static.
    // clear() empties whatever an earlier run of the test left.
    static std::string hooked;
    hooked.clear();
    kv_set_print_hook([](const kv_str& text, uint64_t level) {
        EXPECT_EQ(level, 0u);
        hooked += text;
    });
    // With a hook set, kv_print hands the formatted text to the hook at level 0 and writes nothing
    // to stdout; 4 is the byte count of "n=5\n".
    const std::string out = kd_capture([] { EXPECT_EQ(kv_print("n=%d\n", 5), 4); });
    // The hook is removed before the next print, so the long text below reaches stdout, where
    // kd_capture sees it.
    kv_set_print_hook(nullptr);
    EXPECT_EQ(out, "");
    EXPECT_EQ(hooked, "n=5\n");
    // Long texts are formatted whole, past any fixed buffer.
    const std::string long_text(2000, 'z');
    EXPECT_EQ(kd_capture([&] { kv_print("%s", long_text.c_str()); }), long_text);
}

TEST(KvMsg, InRangeIsInclusive) {
    // Both bounds count as inside: 0 and 4 pass for the range 0 to 4, while one step past either
    // end fails.
    EXPECT_TRUE(KV_IN_RANGE(0, 0, 4));
    EXPECT_TRUE(KV_IN_RANGE(4, 0, 4));
    EXPECT_FALSE(KV_IN_RANGE(5, 0, 4));
    EXPECT_FALSE(KV_IN_RANGE(-1, 0, 4));
}

TEST(KvMsg, LastStallRequestWins) {
    kv_stall(3, "first");
    kv_stall(7, "second");
    EXPECT_TRUE(kv_stall_requested());
    EXPECT_EQ(kv_stall_code(), 7);
    EXPECT_EQ(kv_stall_message(), "second");
}

TEST(KvMsg, ConsoleHandoffIsReadBack) {
    EXPECT_EQ(kv_Interface::get_console_handoff_func(), nullptr);
    // Unary + turns the captureless lambda into a plain function pointer, so it can be compared
    // with what the getter returns. The reset at the end restores the nullptr that the first check
    // expects.
    auto handoff = +[](const kv_str&) {};
    kv_set_console_handoff(handoff);
    EXPECT_EQ(kv_Interface::get_console_handoff_func(), handoff);
    kv_set_console_handoff(nullptr);
}

TEST(KvMsg, PrintableTextEscapesControlBytesOnly) {
    const struct {
        kv_str in;
        kv_str out;
    } cases[] = {
        {"plain text", "plain text"},
        {"line\nforged", "line\\x0Aforged"},
        {"\x1b[2J", "\\x1B[2J"},
        {kv_str("a\0b", 3), "a\\x00b"},
        {"tab\tdel\x7f", "tab\\x09del\\x7F"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    // Bytes below 0x20, and 0x7F, become \xHH with upper-case hex, tab included; other bytes,
    // those above 0x7F too, pass unchanged. The length-taking kv_str constructor keeps the zero
    // byte of the fourth input.
    for (const auto& c : cases) EXPECT_EQ(kv_printable_text(c.in), c.out) << c.in;
}
