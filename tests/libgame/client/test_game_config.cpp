/*
 * Tests reading the client's game settings. On first start, read_game_config writes the default
 * document into the user data directory and reads it back. An existing non-empty file is left
 * untouched on later starts, while an empty one is replaced. KD_GameConfig::from_xcfg fills a
 * config from a parsed document: only keys that are present and of the right type replace their
 * defaults, and wrong types, unknown key names and broken documents are reported. get_game_config
 * reads the file only once per process. Output from the code under test is collected with
 * kd_capture, so tests can check exactly what was reported.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "kavel/kv_osi.h"
#include "kavel/kv_xcfg.h"
#include "libgame/client/cfg/game_config.h"
#include "tests/support/test_env.h"

namespace {

// Parses text into a document without touching any file. A broken text leaves the document
// unloaded, which the broken-document test relies on.
kv_XCFG parsed(const std::string& text) {
    kv_XCFG cfg;
    cfg._load_text(text.data(), text.size());
    return cfg;
}

// The expected result for any document that parses is every field at its default with loaded set.
// Tests apply only the expected changes to it and compare whole structs with ==.
KD_GameConfig loaded_defaults() {
    KD_GameConfig config;
    config.loaded = true;
    return config;
}

class GameConfig : public ::testing::Test {
protected:
    // Creates the user data directory before each test; whatever this prints is captured and
    // dropped.
    void SetUp() override { kd_capture([] { kv_OSI::get_instance()->create_user_data_dir(); }); }
    std::string path() const { return kv_OSI::get_instance()->get_user_data_dir() + "/cgame.xcf"; }

    // Held for the whole test. The first test asserts that cgame.xcf is absent at its start, so
    // each test needs its own user data directory.
    kd_TempUserData _env;
};

}  // namespace

TEST_F(GameConfig, FirstStartWritesTheDefaultsAndReadsThemBack) {
    ASSERT_FALSE(kv_OSI::get_instance()->file_exists(path()));
    KD_GameConfig config;
    kd_capture([&] { config = read_game_config(); });
    ASSERT_TRUE(kv_OSI::get_instance()->file_exists(path()));
    EXPECT_TRUE(config.loaded);
    EXPECT_TRUE(config.init_fullscreen);
    EXPECT_TRUE(config.vsync_enabled);
    EXPECT_FALSE(config.shadows_enabled);
    EXPECT_FALSE(config.use_tcp_sockets);
    EXPECT_EQ(config.exp_send_latency, 50u);
    EXPECT_FALSE(config.use_past2future_interp);
    EXPECT_EQ(config.account_service_url, "http://127.0.0.1:5000");
    // A whole-struct comparison, so any field that differs from its default fails here, not only
    // the fields checked above.
    EXPECT_EQ(config, loaded_defaults());

    // The written document holds every key of its sections, and no experiments.
    kv_XCFG document;
    kd_capture([&] { document._load(path()); });
    ASSERT_TRUE(document.is_loaded());
    const std::vector<std::pair<std::string, std::vector<std::string>>> sections = {
        {"videoSettings", {"vsyncEnabled", "initFullscreen", "shadowsEnabled"}},
        {"networkSettings", {"useTCPSockets", "useSecureSockets", "accountServiceUrl"}},
        {"simulatorSettings", {"expSendLatency", "usePast2FutureInterp", "clientPrediction"}},
        {"inputSettings", {"leanVerticalFlipEnabled"}},
        {"inputBindings", {"moveUp", "moveDown", "moveLeft", "moveRight", "leanLeft", "leanRight", "interact", "sneak",
                           "drop", "reload", "slot1", "slot2", "slot3", "slot4", "slot5"}},
    };
    const kv_JsonValue& root = document.jdoc();
    // Five top-level members means only the five listed sections were written; experiments is read
    // but never written.
    EXPECT_EQ(root.MemberCount(), sections.size());
    EXPECT_FALSE(root.HasMember("experiments"));
    for (const auto& [name, keys] : sections) {
        ASSERT_TRUE(root.HasMember(name.c_str()) && root[name.c_str()].IsObject()) << name;
        EXPECT_EQ(root[name.c_str()].MemberCount(), keys.size()) << name;
        for (const std::string& key : keys) EXPECT_TRUE(root[name.c_str()].HasMember(key.c_str())) << name << "." << key;
    }
    EXPECT_EQ(root["inputBindings"]["sneak"].GetString(), std::string("KEY_LEFT_SHIFT"));

    // A second start finds the file and leaves it alone.
    const std::string written = kd_read_file(path());
    kd_capture([&] { config = read_game_config(); });
    // A byte-for-byte comparison shows the second read did not rewrite the file.
    EXPECT_EQ(kd_read_file(path()), written);
}

TEST_F(GameConfig, EmptyFileIsReplacedByTheDefaultDocument) {
    { std::ofstream(path()) << ""; }
    KD_GameConfig config;
    kd_capture([&] { config = read_game_config(); });
    EXPECT_EQ(kd_read_file(path()), game_config_default_document());
    EXPECT_EQ(config, loaded_defaults());
}

TEST(GameConfigDocument, KeysPresentReplaceTheirDefaults) {
    struct Case {
        std::string document;
        std::function<void(KD_GameConfig&)> expected_change;
    };
    // Each lambda sets only the fields its document names. An unknown section must be ignored
    // silently, and experiments.mapEditorEnabled is honoured on reading.
    const std::vector<Case> cases = {
        {R"({"simulatorSettings": {"expSendLatency": 120}})", [](KD_GameConfig& c) { c.exp_send_latency = 120; }},
        {R"({"networkSettings": {"useTCPSockets": true, "useSecureSockets": true,
             "accountServiceUrl": "https://accounts.example:8443"}})",
         [](KD_GameConfig& c) {
             c.use_tcp_sockets = true;
             c.use_secure_sockets = true;
             c.account_service_url = "https://accounts.example:8443";
         }},
        {R"({"videoSettings": {"vsyncEnabled": false, "initFullscreen": false, "shadowsEnabled": true},
             "inputSettings": {"leanVerticalFlipEnabled": true}, "experiments": {"mapEditorEnabled": true}})",
         [](KD_GameConfig& c) {
             c.vsync_enabled = false;
             c.init_fullscreen = false;
             c.shadows_enabled = true;
             c.lean_vertical_flip_enabled = true;
             c.map_editor_enabled = true;
         }},
        {R"({"inputBindings": {"moveUp": "KEY_UP", "slot5": "KEY_0"}, "unknownSection": {"x": 1}})",
         [](KD_GameConfig& c) {
             c.input_bindings.move_up = "KEY_UP";
             c.input_bindings.slot5 = "KEY_0";
         }},
    };
    for (const Case& c : cases) {
        KD_GameConfig expected = loaded_defaults();
        c.expected_change(expected);
        KD_GameConfig config;
        // Empty captured output shows that valid keys and unknown sections print nothing.
        EXPECT_EQ(kd_capture([&] { config = KD_GameConfig::from_xcfg(parsed(c.document)); }), "") << c.document;
        EXPECT_EQ(config, expected) << c.document;
    }
}

TEST(GameConfigDocument, BrokenDocumentGivesTheDefaultsUnloaded) {
    using namespace std::string_literals;
    KD_GameConfig config;
    // A non-default value set beforehand shows that from_xcfg returns a fresh default config
    // rather than keeping the old one.
    config.exp_send_latency = 1;
    const std::string out = kd_capture([&] { config = KD_GameConfig::from_xcfg(parsed("{\"videoSettings\": {")); });
    EXPECT_EQ(config, KD_GameConfig());
    EXPECT_FALSE(config.loaded);
    // The expected message contains a NUL byte, so it is built from a std::string with '\0'
    // appended; a plain literal would stop at the NUL.
    EXPECT_NE(out.find("[COND_TRUE: !p_cfg.is_loaded()]"s + '\0' + " (Returning 'ret')\n"), std::string::npos) << out;
}

TEST(GameConfigDocument, WrongTypesKeepTheDefaults) {
    // Each document must be reported and leave the defaults. This includes a negative
    // expSendLatency for an unsigned field and sections or bindings that are not objects or
    // strings.
    const std::vector<std::string> documents = {
        R"({"videoSettings": {"vsyncEnabled": "no", "shadowsEnabled": 1}})",
        R"({"networkSettings": {"useTCPSockets": "true", "accountServiceUrl": 5}})",
        R"({"simulatorSettings": {"expSendLatency": "120", "usePast2FutureInterp": null}})",
        R"({"simulatorSettings": {"expSendLatency": -5}})",
        R"({"inputBindings": {"moveUp": 7, "sneak": ["KEY_C"]}})",
        R"({"videoSettings": [true], "inputBindings": "KEY_W"})",
    };
    for (const std::string& document : documents) {
        KD_GameConfig config;
        const std::string out = kd_capture([&] { config = KD_GameConfig::from_xcfg(parsed(document)); });
        EXPECT_EQ(config, loaded_defaults()) << document;
        EXPECT_NE(out, "") << document;  // each wrong type is reported
    }
}

TEST(GameConfigDocument, UnknownKeyNamesAreReportedOnceAndKeepTheDefault) {
    KD_GameConfig config;
    const std::string out = kd_capture([&] {
        config = KD_GameConfig::from_xcfg(parsed(R"({"inputBindings": {"moveUp": "KEY_NOPE", "drop": "KEY_Z",
                                                     "reload": "KEY_\u001b[2J"}})"));
    });
    KD_GameConfig expected = loaded_defaults();
    expected.input_bindings.drop = "KEY_Z";
    EXPECT_EQ(config, expected);
    // Exactly two errors, for moveUp and reload; KEY_Z is a known name, so drop takes it.
    EXPECT_EQ(kd_count_of(out, "ERROR: "), 2u) << out;
    EXPECT_EQ(kd_count_of(out, "inputBindings.moveUp names no key (\"KEY_NOPE\"); the default KEY_W is kept"), 1u)
        << out;
    // A name from the file is printed with its control bytes escaped.
    EXPECT_EQ(kd_count_of(out, "inputBindings.reload names no key (\"KEY_\\x1B[2J\")"), 1u) << out;
}

TEST_F(GameConfig, IsReadOncePerProcess) {
    const KD_GameConfig* first = nullptr;
    kd_capture([&] { first = &get_game_config(); });
    // The copy is taken before the file is rewritten, so any re-read would show as a difference.
    const KD_GameConfig kept = *first;
    { std::ofstream(path()) << R"({"simulatorSettings": {"expSendLatency": 999}})"; }
    const KD_GameConfig* second = nullptr;
    EXPECT_EQ(kd_capture([&] { second = &get_game_config(); }), "");
    // The same address and no output mean the second call returned the cached config without
    // reading the new file.
    EXPECT_EQ(second, first);
    EXPECT_EQ(*second, kept);
}
