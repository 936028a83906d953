/*
 * Tests the configuration-document loader and the table of configuration assets built from a
 * directory. kv_XCFG parses JSON text through rapidjson into jdoc(). On a parse error it reports
 * the message and byte offset and leaves the document unloaded. The kv_vfs_* functions scan a
 * directory for .xcf files and key each one by the part of its file name before the first dot.
 * They hand out shared kv_XCFG_Ref handles that a reload updates in place. Field tables of member
 * pointers let kv_xcfg_read_fields fill a plain record, keeping each default whose JSON value has
 * the wrong type.
 */
#include <cfloat>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "kavel/kv_msg.h"
#include "kavel/kv_xcfg.h"
#include "tests/support/test_env.h"

namespace {

// Truncating keeps an earlier, longer document from leaving a tail behind on rewrite; binary mode
// writes the bytes exactly as given, which the byte offsets checked in parse reports rely on.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Parses text directly, without the file system; any parse report goes to the normal output, so
// callers that expect a failure capture it themselves.
kv_XCFG parsed(const std::string& text) {
    kv_XCFG cfg;
    cfg._load_text(text.data(), text.size());
    return cfg;
}

// A record read the way every configuration record is: one section, keys described once.
struct TestRecord {
    // The defaults are distinct values, so a test can tell a field left untouched from one that
    // was read.
    kv_str title = "none";
    float speed = 1.5f;
    int32_t count = 3;
    uint32_t bits = 7;
    bool enabled = false;
    kv_vec2 origin{-1, -1};
    // The outline has no default points, so tests check it for emptiness instead.
    kv_PolyData outline;
};

// Each entry binds a JSON key to a member pointer; the member's type decides which JSON values the
// reader accepts for that key.
constexpr kv_XCFG_Field<TestRecord> TEST_FIELDS[] = {
    {"title", &TestRecord::title},   {"speed", &TestRecord::speed},     {"count", &TestRecord::count},
    {"bits", &TestRecord::bits},     {"enabled", &TestRecord::enabled}, {"origin", &TestRecord::origin},
    {"outline", &TestRecord::outline},
};

// Returns the defaults with one report when the document is unloaded or lacks a "testSetup"
// member; otherwise the section fills whatever fields it can.
TestRecord from_xcfg(const kv_XCFG& p_cfg) {
    TestRecord ret;
    KV_FAIL_COND_TRUE_V(!p_cfg.is_loaded(), ret);
    KV_FAIL_COND_TRUE_V(!p_cfg.jdoc().HasMember("testSetup"), ret);
    kv_xcfg_read_fields<TestRecord>(p_cfg.jdoc()["testSetup"], ret, TEST_FIELDS);
    return ret;
}

class XcfgTableTest : public ::testing::Test {
protected:
    // The asset table is reached through free functions and outlives each test, so it is cleared
    // to keep one test's assets from reaching the next.
    void TearDown() override { kv_vfs_clear_cfg_assets(); }
    std::string file(const std::string& name) const { return _dir.path() + "/" + name; }
    kd_TempUserData _user_data;  // installs the OS interface
    // Each test writes its files into its own temporary directory.
    kd_TempDir _dir;
};

}  // namespace

// m.second.xcf gives id m, and both a.old.xcf and a.xcf give id a with a.xcf's content and path
// kept; UPPER.XCF, notes.xcf.txt and the folder.xcf directory are not taken, so the match is
// case-sensitive, on the last extension, and skips directories.
TEST_F(XcfgTableTest, AssetIdsComeFromFileNamesAndTheLaterFileWins) {
    write_file(file("m.second.xcf"), R"({"v": 1})");
    write_file(file("a.old.xcf"), R"({"v": "old"})");
    write_file(file("a.xcf"), R"({"v": "new"})");
    write_file(file("UPPER.XCF"), R"({})");
    write_file(file("notes.xcf.txt"), R"({})");
    write_file(file("broken.xcf"), R"({"v": )");
    std::filesystem::create_directory(file("folder.xcf"));

    // Building prints the parse report for broken.xcf, captured here for the check at the end.
    const std::string out = kd_capture([&] { kv_vfs_build_cfg_assets(_dir.path()); });

    // Ids come back in sorted order, and broken is listed even though it failed to parse.
    EXPECT_EQ(kv_vfs_cfg_asset_ids(), (std::vector<kv_str>{"a", "broken", "m"}));
    EXPECT_EQ(kv_vfs_cfg_assets().size(), 3u);
    EXPECT_FALSE(kv_vfs_has_cfg_asset("UPPER"));
    EXPECT_FALSE(kv_vfs_has_cfg_asset("folder"));
    EXPECT_FALSE(kv_vfs_has_cfg_asset("notes"));
    EXPECT_EQ(kv_vfs_get_cfg_asset("nothing"), nullptr);

    const kv_XCFG_Ref a = kv_vfs_get_cfg_asset("a");
    ASSERT_TRUE(a && a->is_loaded());
    EXPECT_STREQ(a->jdoc()["v"].GetString(), "new");
    EXPECT_EQ(a->get_asset_id(), "a");
    EXPECT_EQ(a->get_path(), file("a.xcf"));
    EXPECT_TRUE(kv_vfs_get_cfg_asset("m")->is_loaded());
    // A document that does not parse stays in the table, not loaded.
    EXPECT_FALSE(kv_vfs_get_cfg_asset("broken")->is_loaded());
    // Offset 6 is the end of the six characters {"v": , where the input runs out before a value.
    EXPECT_NE(out.find("rapidjson parse error: Invalid value.\n\tat: 6\n"), std::string::npos) << out;
}

// Rebuilding from a directory that does not exist empties the table instead of keeping the earlier
// build.
TEST_F(XcfgTableTest, MissingDirectoryLeavesTheTableEmpty) {
    write_file(file("x.xcf"), "{}");
    kd_capture([&] { kv_vfs_build_cfg_assets(_dir.path()); });
    ASSERT_TRUE(kv_vfs_has_cfg_asset("x"));
    const std::string out = kd_capture([&] { kv_vfs_build_cfg_assets(file("missing")); });
    EXPECT_EQ(out, "list_dir_shallow: dir does not exist!\n");
    EXPECT_TRUE(kv_vfs_cfg_asset_ids().empty());
}

TEST_F(XcfgTableTest, ReloadSwapsInNewContentAndKeepsOldContentOnFailure) {
    write_file(file("w_test.xcf"), R"({"n": 1})");
    kd_capture([&] { kv_vfs_build_cfg_assets(_dir.path()); });
    // The handle is held across reloads; its object is updated in place, not replaced.
    const kv_XCFG_Ref doc = kv_vfs_get_cfg_asset("w_test");
    ASSERT_TRUE(doc->is_loaded());

    write_file(file("w_test.xcf"), R"({"n": 2})");
    kv_vfs_reload_cfg_assets();
    EXPECT_EQ(doc->jdoc()["n"].GetInt(), 2);  // the same handle sees the new values

    // The trailing comma leaves the closing brace at offset 8, where a member name was expected.
    write_file(file("w_test.xcf"), R"({"n": 3,})");
    std::string out = kd_capture([] { kv_vfs_reload_cfg_assets(); });
    EXPECT_NE(out.find("rapidjson parse error: Missing a name for object member.\n\tat: 8\n"), std::string::npos) << out;
    // The report also names where the failure surfaced, in _load.
    EXPECT_NE(out.find("-- at: _load() [kavel/kv_xcfg:"), std::string::npos) << out;
    EXPECT_TRUE(doc->is_loaded());
    EXPECT_EQ(doc->jdoc()["n"].GetInt(), 2);

    // With the file gone the read yields no buffer (fb is null), and the loaded content stays.
    std::filesystem::remove(file("w_test.xcf"));
    out = kd_capture([] { kv_vfs_reload_cfg_assets(); });
    EXPECT_NE(out.find("_load(): Function failed! [COND_NULL: fb]\n"), std::string::npos) << out;
    EXPECT_TRUE(doc->is_loaded());
    EXPECT_EQ(doc->jdoc()["n"].GetInt(), 2);
}

TEST_F(XcfgTableTest, ReloadLoadsADocumentWhoseFirstLoadFailed) {
    write_file(file("late.xcf"), "{");
    kd_capture([&] { kv_vfs_build_cfg_assets(_dir.path()); });
    const kv_XCFG_Ref doc = kv_vfs_get_cfg_asset("late");
    ASSERT_FALSE(doc->is_loaded());
    // get_path stays empty while no load has succeeded, yet the reload below still finds late.xcf.
    EXPECT_EQ(doc->get_path(), "");
    write_file(file("late.xcf"), R"({"fixed": true})");
    kv_vfs_reload_cfg_assets();
    ASSERT_TRUE(doc->is_loaded());
    EXPECT_TRUE(doc->jdoc()["fixed"].GetBool());
}

TEST(Xcfg, ParseErrorsReportTheirTextAndOffset) {
    struct Case {
        std::string text;
        std::string message;
        int offset;
    };
    // Offsets are where the parser stopped: "   " runs out at 3, "{} {}" meets the second value at
    // 3, and "// note" fails at 0 because comments are not accepted.
    const std::vector<Case> cases = {
        {"", "The document is empty.", 0},
        {"   ", "The document is empty.", 3},
        {"{} {}", "The document root must not be followed by other values.", 3},
        {"// note\n{}", "Invalid value.", 0},
        {R"({"a": 1,})", "Missing a name for object member.", 8},
        {R"({"a" 1})", "Missing a colon after a name of object member.", 5},
        {R"({"a": 1 "b": 2})", "Missing a comma or '}' after an object member.", 8},
        {"[1 2]", "Missing a comma or ']' after an array element.", 3},
        {R"(["\u12G4"])", "Incorrect hex digit after \\u escape in string.", 2},
        {R"(["\q"])", "Invalid escape character in string.", 2},
        {R"(["abc)", "Missing a closing quotation mark in string.", 5},
        {"[1.]", "Miss fraction part in number.", 3},
        {"[1e]", "Miss exponent in number.", 3},
    };
    for (const Case& c : cases) {
        kv_XCFG cfg;
        const std::string out = kd_capture([&] { cfg._load_text(c.text.data(), c.text.size()); });
        EXPECT_FALSE(cfg.is_loaded()) << c.text;
        EXPECT_NE(out.find("rapidjson parse error: " + c.message + "\n\tat: " + std::to_string(c.offset) + "\n"),
                  std::string::npos)
            << c.text << " -> " << out;
    }
}

TEST(Xcfg, LoadFromAPathAndEmptyPathRules) {
    kd_TempDir dir;
    kv_XCFG cfg;
    // With no stored path, an empty path is refused with a report.
    std::string out = kd_capture([&] { cfg._load(""); });
    EXPECT_NE(out.find("[COND_TRUE: p_path.empty()]\n"), std::string::npos) << out;
    out = kd_capture([&] { cfg._load(dir.path() + "/absent.xcf"); });
    // A missing file gives a null buffer and leaves the document unloaded.
    EXPECT_NE(out.find("[COND_NULL: fb]"), std::string::npos);
    EXPECT_FALSE(cfg.is_loaded());

    write_file(dir.path() + "/c.xcf", R"({"k": true})");
    cfg._load(dir.path() + "/c.xcf");
    ASSERT_TRUE(cfg.is_loaded());
    write_file(dir.path() + "/c.xcf", R"({"k": false})");
    cfg._load("");  // reloads the stored path
    EXPECT_FALSE(cfg.jdoc()["k"].GetBool());
}

TEST(Xcfg, NestingIsBoundedAndNeverRecursed) {
    // Exactly KV_XCFG_MAX_DEPTH nested arrays still parse.
    const std::string ok = std::string(KV_XCFG_MAX_DEPTH, '[') + std::string(KV_XCFG_MAX_DEPTH, ']');
    EXPECT_TRUE(parsed(ok).is_loaded());

    // A mebibyte of opening brackets; the depth check stops the parse at offset 128, the 129th
    // bracket, long before the input ends.
    const std::string deep(1 << 20, '[');
    kv_XCFG cfg;
    const std::string out = kd_capture([&] { cfg._load_text(deep.data(), deep.size()); });
    EXPECT_FALSE(cfg.is_loaded());
    EXPECT_NE(out.find("nesting deeper than 128 levels"), std::string::npos) << out.substr(0, 200);
    EXPECT_NE(out.find("Terminate parsing due to Handler error.\n\tat: 128\n"), std::string::npos)
        << out.substr(0, 200);
}

// A root that is not an object still counts as loaded, and jdoc() is an empty object, so member
// lookups find nothing.
TEST(Xcfg, RootThatIsNoObjectReadsAsAnEmptyObject) {
    const kv_XCFG cfg = parsed("[1, 2, 3]");
    EXPECT_TRUE(cfg.is_loaded());
    EXPECT_TRUE(cfg.jdoc().IsObject());
    EXPECT_EQ(cfg.jdoc().MemberCount(), 0u);
}

TEST(Xcfg, Vec2ListHelperCases) {
    struct Case {
        std::string json;
        kv_PolyData expected;
        std::string report;  // empty: no report
    };
    // Each pair needs two numbers, and extra ones are dropped ([3, 4, 5] gives (3, 4)); 1e300 lies
    // beyond float and reads as FLT_MAX; one bad element empties the whole result with exactly one
    // report.
    const std::vector<Case> cases = {
        {"[[1, 2], [3, 4, 5]]", {{1, 2}, {3, 4}}, ""},
        {"[[1.5, -2], [0, 1e300]]", {{1.5f, -2}, {0, FLT_MAX}}, ""},
        {"[]", {}, ""},
        {"[[1, 2], [3]]", {}, "[COND_TRUE: vec2_array.Size() < 2]"},
        {"[[1, 2], 3]", {}, "[COND_TRUE: !jda[i].IsArray()]"},
        {"[[1, \"y\"]]", {}, "[COND_TRUE: !vec2_array[0].IsNumber() || !vec2_array[1].IsNumber()]"},
        {"{\"x\": 1}", {}, "[COND_TRUE: !p_M.IsArray()]"},
    };
    for (const Case& c : cases) {
        const kv_XCFG cfg = parsed("{\"v\": " + c.json + "}");
        ASSERT_TRUE(cfg.is_loaded()) << c.json;
        kv_PolyData got;
        const std::string out = kd_capture([&] { got = __jdoc_vec2_list_helper(cfg.jdoc()["v"]); });
        EXPECT_EQ(got, c.expected) << c.json;
        if (c.report.empty()) {
            EXPECT_EQ(out, "") << c.json;
        } else {
            EXPECT_EQ(kd_count_of(out, "Function failed!"), 1u) << c.json << " -> " << out;
            EXPECT_NE(out.find(c.report), std::string::npos) << c.json << " -> " << out;
        }
    }
}

TEST(Xcfg, ReadersReturnDefaultsOnAMissingDocumentOrSection) {
    kv_XCFG unloaded;
    TestRecord r;
    std::string out = kd_capture([&] { r = from_xcfg(unloaded); });
    EXPECT_EQ(r.title, "none");
    EXPECT_EQ(r.count, 3);
    EXPECT_NE(out.find("\tfrom_xcfg(): Function failed! [COND_TRUE: !p_cfg.is_loaded()]"), std::string::npos);
    // The report also names the value that the macro returned.
    EXPECT_NE(out.find(" (Returning 'ret')\n"), std::string::npos);

    const kv_XCFG other = parsed(R"({"otherSetup": {"title": "x"}})");
    out = kd_capture([&] { r = from_xcfg(other); });
    EXPECT_EQ(r.title, "none");
    EXPECT_NE(out.find("[COND_TRUE: !p_cfg.jdoc().HasMember(\"testSetup\")]"), std::string::npos) << out;
}

TEST(Xcfg, ReadersTestEveryMemberTypeBeforeReading) {
    // "speed": 2 is an integer yet fills the float, "bits": 3.0 is a whole double yet fills the
    // unsigned field, and the unknown key is ignored.
    const kv_XCFG good = parsed(R"({"testSetup": {"title": "arena", "speed": 2, "count": -4, "bits": 3.0,
        "enabled": true, "origin": [5, 6.5], "outline": [[0, 0], [1, 0], [1, 1]], "unknown": {}}})");
    TestRecord r = from_xcfg(good);
    EXPECT_EQ(r.title, "arena");
    EXPECT_EQ(r.speed, 2.0f);
    EXPECT_EQ(r.count, -4);
    EXPECT_EQ(r.bits, 3u);
    EXPECT_TRUE(r.enabled);
    EXPECT_EQ(r.origin, (kv_vec2{5, 6.5f}));
    EXPECT_EQ(r.outline, (kv_PolyData{{0, 0}, {1, 0}, {1, 1}}));

    // Every member has the wrong type: each is reported once and keeps its default.
    const kv_XCFG bad = parsed(R"({"testSetup": {"title": 1, "speed": "fast", "count": 1.5, "bits": -1,
        "enabled": 1, "origin": [1], "outline": {"x": 1}}})");
    // "count": 1.5 is not whole, "bits": -1 is negative, "enabled": 1 is a number rather than a
    // bool, and origin has only one number.
    std::string out = kd_capture([&] { r = from_xcfg(bad); });
    const TestRecord defaults;
    EXPECT_EQ(r.title, defaults.title);
    EXPECT_EQ(r.speed, defaults.speed);
    EXPECT_EQ(r.count, defaults.count);
    EXPECT_EQ(r.bits, defaults.bits);
    EXPECT_EQ(r.enabled, defaults.enabled);
    EXPECT_EQ(r.origin, defaults.origin);
    EXPECT_TRUE(r.outline.empty());
    // Seven wrong members give seven reports, one for each key.
    EXPECT_EQ(kd_count_of(out, "xcfg: member"), 7u) << out;

    // A section that is no object reads nothing.
    const kv_XCFG not_object = parsed(R"({"testSetup": [1, 2]})");
    out = kd_capture([&] { r = from_xcfg(not_object); });
    EXPECT_EQ(r.title, "none");
    // A section that is not an object is skipped without any report.
    EXPECT_EQ(out, "");
    // kv_xcfg_object answers null for the array member that kv_xcfg_array accepts, so each lookup
    // checks the type as well as the name.
    EXPECT_EQ(kv_xcfg_object(not_object.jdoc(), "testSetup"), nullptr);
    EXPECT_NE(kv_xcfg_array(not_object.jdoc(), "testSetup"), nullptr);
}
