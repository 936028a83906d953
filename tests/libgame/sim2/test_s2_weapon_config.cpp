/*
 * Tests that Sim_WeaponConfig::from_xcfg puts each key of a weapon document into its own field,
 * and that broken or missing parts come out as zeros with reports while the rest is still read.
 * The tests also cover the weapon asset list and Sim_WeaponConfigCache, which maps world ids to
 * configurations. Each document is built as text from FULL_SECTIONS by document(), with sections
 * left out or replaced, and parsed() loads it into a kv_XCFG in memory. Log output is caught with
 * kd_capture so the reports can be matched. The asset table tests write documents into a temporary
 * folder, build the table from it, and clear it in TearDown.
 */
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "kavel/kv_xcfg.h"
#include "libgame/sim2/s2_weapon_config.h"
#include "tests/support/test_env.h"

namespace {

// Binary mode writes the text byte for byte with no newline translation, and trunc replaces a
// document left over from an earlier write to the same name. Replacing a file this way is how the
// cache reload test changes a document under the cache.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Every key with its own value, so that a key read into the wrong field shows.
const std::vector<std::pair<std::string, std::string>> FULL_SECTIONS = {
    {"weaponSetup", R"({"title": "Test Gun", "category": "rifle", "isGrenadeActuator": true, "unknown": 1})"},
    {"weaponAudio", R"({"shotSounds": ["a.wav", "b.wav"], "distantShotSounds": ["far.wav"]})"},
    {"weaponRender", R"({"fullTexture": "full.png", "topTexture": "top.png", "addedCameraRange": [11, 12]})"},
    {"weaponStats", R"({"actuateInterval": 1, "reloadInterval": 2, "reloadMotionWeight": 3, "burstShots": 4,
                        "magazineSize": 5, "semiAutomatic": true, "switchInterval": 6, "recoilRotationThreshold": 7,
                        "recoilShakeThreshold": 8, "recoilMotionWeight": 9, "recoilVisualKnockback": 10,
                        "recoilPhysicalKnockback": 11, "recoilPhysicalKnockbackDamp": 12, "recoilSlowdownAmount": 13,
                        "recoilSlowdownTimeout": 14, "burstShotInterval": 15, "burstRecoilRotationThreshold": 16,
                        "burstRecoilShakeThreshold": [17, 18]})"},
    {"grenadeStats", R"({"throwSpeed": 21, "cookTime": 22, "effectRadius": 23, "effectDamage": 24})"},
    {"ikRestStateData", R"({"armLeft": {"position": [31, 32], "rotation": 33},
                            "armRight": {"position": [34, 35], "rotation": 36},
                            "item": {"position": [37, 38], "rotation": 39}})"},
    {"bulletProperties", R"({"type": 2, "travelSpeed": 41, "travelDistance": 42, "damage": 43,
                             "knockbackAmount": 44, "knockbackDamp": 45, "knockbackAccelInc": 46.5})"},
};

// The full document with some sections left out and others replaced.
std::string document(const std::vector<std::string>& skip = {},
                     const std::vector<std::pair<std::string, std::string>>& replace = {}) {
    // The text starts as "{", so a size above one means an entry is already in and a comma must go
    // before the next one. With skip {"weaponSetup"}, the first entry written is weaponAudio, and
    // it gets no comma in front.
    std::string text = "{";
    for (const auto& [name, body] : FULL_SECTIONS) {
        if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
        std::string value = body;
        // Every replacement is checked, so if a name is listed twice the last body wins. A
        // replacement for a name that is also in skip has no effect, because the skip comes first.
        for (const auto& [rname, rbody] : replace)
            if (rname == name) value = rbody;
        if (text.size() > 1) text += ",\n";
        text += "\"" + name + "\": " + value;
    }
    return text + "}";
}

// The asset id is set on the parsed config. It defaults to "w_test", and most checks expect that
// id back in Sim_WeaponConfig::asset_id.
kv_XCFG parsed(const std::string& text, const kv_str& asset_id = "w_test") {
    kv_XCFG cfg;
    cfg._load_text(text.data(), text.size());
    cfg.set_asset_id(asset_id);
    return cfg;
}

}  // namespace

TEST(WeaponConfig, EveryKeyLandsInItsField) {
    const kv_XCFG cfg = parsed(document());
    Sim_WeaponConfig c;
    // The expected output has one line for each shotSounds clip and nothing for the
    // distantShotSounds clip "far.wav".
    const std::string out = kd_capture([&] { c = Sim_WeaponConfig::from_xcfg(cfg); });
    EXPECT_EQ(out, "Loaded weapon audio clip: a.wav\nLoaded weapon audio clip: b.wav\n");

    EXPECT_EQ(c.asset_id, "w_test");
    EXPECT_EQ(c.setup.title, "Test Gun");
    EXPECT_EQ(c.setup.category, "rifle");
    EXPECT_TRUE(c.setup.is_grenade_actuator);
    EXPECT_EQ(c.audio.shot_sounds.clips, (std::vector<kv_str>{"a.wav", "b.wav"}));
    EXPECT_EQ(c.audio.distant_shot_sounds.clips, (std::vector<kv_str>{"far.wav"}));
    // Only the clip list is filled from the document. The name of the sound list stays empty.
    EXPECT_TRUE(c.audio.shot_sounds.name.empty());
    EXPECT_EQ(c.render.full_texture, "full.png");
    EXPECT_EQ(c.render.top_texture, "top.png");
    EXPECT_EQ(c.render.added_camera_range, (kv_vec2{11, 12}));

    const Sim_WeaponStats& s = c.stats;
    // Integer stats are cast to float so that one loop can compare all sixteen against 1 to 16 in
    // document order. For example, index 3 is burst_shots, which the document sets to 4.
    const float floats[] = {s.actuate_interval,
                            s.reload_interval,
                            s.reload_motion_weight,
                            static_cast<float>(s.burst_shots),
                            static_cast<float>(s.magazine_size),
                            s.switch_interval,
                            s.recoil_rotation_threshold,
                            s.recoil_shake_threshold,
                            s.recoil_motion_weight,
                            s.recoil_visual_knockback,
                            s.recoil_physical_knockback,
                            s.recoil_physical_knockback_damp,
                            s.recoil_slowdown_amount,
                            s.recoil_slowdown_timeout,
                            s.burst_shot_interval,
                            s.burst_recoil_rotation_threshold};
    const float expected[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The "stat" index in the message points to the failed field. For example, a failure at stat 4
    // means magazine_size was not 5.
    for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(floats[i], expected[i]) << "stat " << i;
    EXPECT_TRUE(s.semi_automatic);
    // semiAutomatic and burstRecoilShakeThreshold are checked apart from the loop because one is a
    // bool and the other a pair.
    EXPECT_EQ(s.burst_recoil_shake_threshold, (kv_vec2{17, 18}));

    EXPECT_EQ(c.grenade_stats.throw_speed, 21);
    EXPECT_EQ(c.grenade_stats.cook_time, 22);
    EXPECT_EQ(c.grenade_stats.effect_radius, 23);
    EXPECT_EQ(c.grenade_stats.effect_damage, 24);

    EXPECT_EQ(c.ik_rest_state.arm_left.position, (kv_vec2{31, 32}));
    EXPECT_EQ(c.ik_rest_state.arm_left.rotation, 33);
    EXPECT_EQ(c.ik_rest_state.arm_right.position, (kv_vec2{34, 35}));
    EXPECT_EQ(c.ik_rest_state.arm_right.rotation, 36);
    EXPECT_EQ(c.ik_rest_state.item.position, (kv_vec2{37, 38}));
    EXPECT_EQ(c.ik_rest_state.item.rotation, 39);

    const Sim_BulletProperties& b = c.bullet_properties;
    EXPECT_EQ(b.type, 2);
    EXPECT_EQ(b.travel_speed, 41);
    EXPECT_EQ(b.travel_distance, 42);
    EXPECT_EQ(b.damage, 43);
    EXPECT_EQ(b.knockback_amount, 44);
    EXPECT_EQ(b.knockback_damp, 45);
    // 46.5 can be held exactly as a float, so an exact compare works here.
    EXPECT_EQ(b.knockback_accel_inc, 46.5f);
}

// The kv_XCFG is never loaded, so from_xcfg stops at its first check with one ERROR report. It
// returns a result whose asset_id is empty, even though an id was set on the config.
TEST(WeaponConfig, DocumentNotLoadedGivesAnEmptyConfigurationAndOneReport) {
    kv_XCFG cfg;
    cfg.set_asset_id("w_gone");
    Sim_WeaponConfig c;
    const std::string out = kd_capture([&] { c = Sim_WeaponConfig::from_xcfg(cfg); });
    EXPECT_EQ(kd_count_of(out, "ERROR:"), 1u) << out;
    EXPECT_NE(out.find("from_xcfg(): Function failed! [COND_TRUE: !p_cfg.is_loaded()]"), std::string::npos) << out;
    // The report also names the value that was returned, here 'ret'.
    EXPECT_NE(out.find(" (Returning 'ret')\n"), std::string::npos);
    EXPECT_TRUE(c.asset_id.empty());
    EXPECT_TRUE(c.setup.title.empty());
    EXPECT_EQ(c.stats.magazine_size, 0);
}

// Broken documents: each yields zeros where it is broken, the listed reports, and the rest read.
struct MalformedCase {
    // Used to name the test, with each character that is not a letter or digit turned into '_'.
    const char* name;
    std::string text;
    // Matched as substrings, so a case can give just the start of a report, such as
    // "\"magazineSize\" must be".
    std::vector<std::string> reports;  // each must appear in the output
    // Counted exactly. Reports about a wrong key or entry inside a section are expected with a
    // count of 0, so they are not ERROR reports.
    size_t error_reports;              // number of "ERROR:" reports
    // Holds the case's own checks. They cover both the zeroed fields and the fields that prove
    // reading went on.
    std::function<void(const Sim_WeaponConfig&)> check;
};

class WeaponConfigMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(WeaponConfigMalformed, ReadsZerosWhereBrokenAndReports) {
    const MalformedCase& tc = GetParam();
    const kv_XCFG cfg = parsed(tc.text);
    // A document that failed to parse would fail earlier and for another reason. This assert keeps
    // such a case from passing as a broken section.
    ASSERT_TRUE(cfg.is_loaded()) << tc.name;
    Sim_WeaponConfig c;
    const std::string out = kd_capture([&] { c = Sim_WeaponConfig::from_xcfg(cfg); });
    for (const std::string& report : tc.reports) EXPECT_NE(out.find(report), std::string::npos) << report << "\n" << out;
    EXPECT_EQ(kd_count_of(out, "ERROR:"), tc.error_reports) << out;
    // The asset id survives every broken document, even the one with no sections at all.
    EXPECT_EQ(c.asset_id, "w_test");
    tc.check(c);
}

// Only weaponStats is replaced, so every other section still holds its full value and can be
// checked as read.
std::string with_stats(const std::string& stats) { return document({}, {{"weaponStats", stats}}); }

INSTANTIATE_TEST_SUITE_P(
    Table, WeaponConfigMalformed,
    ::testing::Values(
        MalformedCase{"no weaponSetup", document({"weaponSetup"}),
                      {"[COND_TRUE: !p_cfg.jdoc().HasMember(\"weaponSetup\")]"}, 1,
                      [](const Sim_WeaponConfig& c) {
                          EXPECT_TRUE(c.setup.title.empty());
                          // A missing required section gives one ERROR, but the sections after it
                          // are still read.
                          EXPECT_EQ(c.stats.magazine_size, 5);  // reading went on
                      }},
        MalformedCase{"no weaponAudio", document({"weaponAudio"}),
                      {"[COND_TRUE: !p_cfg.jdoc().HasMember(\"weaponAudio\")]"}, 1,
                      [](const Sim_WeaponConfig& c) {
                          EXPECT_TRUE(c.audio.shot_sounds.clips.empty());
                          EXPECT_EQ(c.render.top_texture, "top.png");
                      }},
        MalformedCase{"no weaponRender", document({"weaponRender"}),
                      {"[COND_TRUE: !p_cfg.jdoc().HasMember(\"weaponRender\")]"}, 1,
                      [](const Sim_WeaponConfig& c) {
                          EXPECT_TRUE(c.render.full_texture.empty());
                          // Without the section, the camera range stays at zero.
                          EXPECT_EQ(c.render.added_camera_range, (kv_vec2{0, 0}));
                      }},
        MalformedCase{"no weaponStats", document({"weaponStats"}),
                      {"[COND_TRUE: !p_cfg.jdoc().HasMember(\"weaponStats\")]"}, 1,
                      [](const Sim_WeaponConfig& c) {
                          EXPECT_EQ(c.stats.magazine_size, 0);
                          EXPECT_EQ(c.stats.actuate_interval, 0);
                          // The sections beside the broken one keep their values.
                          EXPECT_EQ(c.grenade_stats.throw_speed, 21);
                      }},
        MalformedCase{"no grenadeStats", document({"grenadeStats"}),
                      {"[COND_TRUE: !p_cfg.jdoc().HasMember(\"grenadeStats\")]"}, 1,
                      [](const Sim_WeaponConfig& c) {
                          EXPECT_EQ(c.grenade_stats.cook_time, 0);
                          EXPECT_EQ(c.bullet_properties.damage, 43);
                      }},
        MalformedCase{"optional sections absent", document({"bulletProperties"}), {}, 0,
                      [](const Sim_WeaponConfig& c) {
                          // bulletProperties and ikRestStateData are the two sections whose
                          // absence gives no report. The "every section missing" case below counts
                          // five ERRORs, one for each of the other sections.
                          EXPECT_EQ(c.bullet_properties.travel_speed, 0);
                          EXPECT_EQ(c.bullet_properties.travel_distance, 0);
                          EXPECT_EQ(c.ik_rest_state.item.rotation, 39);
                      }},
        MalformedCase{"every section missing", "{}", {"weaponSetup", "weaponAudio", "weaponRender", "weaponStats",
                      "grenadeStats"}, 5,
                      [](const Sim_WeaponConfig& c) { EXPECT_EQ(c.stats.magazine_size, 0); }},
        MalformedCase{"weaponAudio not an object", document({}, {{"weaponAudio", R"(["a.wav"])"}}),
                      {"[COND_TRUE: !p_cfg.jdoc()[\"weaponAudio\"].IsObject()]"}, 1,
                      [](const Sim_WeaponConfig& c) {
                          EXPECT_TRUE(c.audio.shot_sounds.clips.empty());
                          // weaponAudio given as an array counts like a missing section: one
                          // ERROR, and no clips read.
                          EXPECT_EQ(c.setup.title, "Test Gun");
                      }},
        MalformedCase{"weaponStats not an object", with_stats("[1, 2]"),
                      {"[COND_TRUE: !p_cfg.jdoc()[\"weaponStats\"].IsObject()]"}, 1,
                      [](const Sim_WeaponConfig& c) { EXPECT_EQ(c.stats.magazine_size, 0); }},
        MalformedCase{"shake threshold a single number",
                      with_stats(R"({"burstRecoilShakeThreshold": 5, "burstShots": 3})"),
                      {"\"burstRecoilShakeThreshold\" must be an array of two numbers"}, 0,
                      [](const Sim_WeaponConfig& c) {
                          // A single number where a pair is needed leaves the pair at zero. The
                          // report is not an ERROR, and burstShots in the same section is still
                          // read as 3.
                          EXPECT_EQ(c.stats.burst_recoil_shake_threshold, (kv_vec2{0, 0}));
                          EXPECT_EQ(c.stats.burst_shots, 3);
                      }},
        MalformedCase{"shake threshold of one element", with_stats(R"({"burstRecoilShakeThreshold": [4]})"),
                      {"\"burstRecoilShakeThreshold\" must be an array of two numbers"}, 0,
                      [](const Sim_WeaponConfig& c) {
                          EXPECT_EQ(c.stats.burst_recoil_shake_threshold, (kv_vec2{0, 0}));
                      }},
        MalformedCase{"shake threshold of strings", with_stats(R"({"burstRecoilShakeThreshold": ["1", "2"]})"),
                      {"\"burstRecoilShakeThreshold\" must be an array of two numbers"}, 0,
                      [](const Sim_WeaponConfig& c) {
                          EXPECT_EQ(c.stats.burst_recoil_shake_threshold, (kv_vec2{0, 0}));
                      }},
        MalformedCase{"camera range malformed",
                      document({}, {{"weaponRender", R"({"addedCameraRange": {"x": 1}, "topTexture": "t"})"}}),
                      {"\"addedCameraRange\" must be an array of two numbers"}, 0,
                      [](const Sim_WeaponConfig& c) {
                          EXPECT_EQ(c.render.added_camera_range, (kv_vec2{0, 0}));
                          // The malformed range does not stop the other keys of weaponRender from
                          // being read.
                          EXPECT_EQ(c.render.top_texture, "t");
                      }},
        MalformedCase{"wrong scalar types", with_stats(R"({"magazineSize": "12", "semiAutomatic": 1,
                                                          "actuateInterval": true, "burstShots": 2.5})"),
                      {"\"magazineSize\" must be", "\"semiAutomatic\" must be", "\"actuateInterval\" must be",
                       "\"burstShots\" must be"},
                      0,
                      [](const Sim_WeaponConfig& c) {
                          // None of the four values is converted. The string "12", the number 1
                          // for a bool, true for a float and 2.5 for an integer each leave the
                          // field at zero or false.
                          EXPECT_EQ(c.stats.magazine_size, 0);
                          EXPECT_FALSE(c.stats.semi_automatic);
                          EXPECT_EQ(c.stats.actuate_interval, 0);
                          EXPECT_EQ(c.stats.burst_shots, 0);
                      }},
        MalformedCase{"clip list with a non-string",
                      document({}, {{"weaponAudio", R"({"shotSounds": ["a.wav", 3, "b.wav"], "distantShotSounds": "x"})"}}),
                      {"an entry of \"shotSounds\" is not a clip path", "\"distantShotSounds\" must be an array"}, 0,
                      [](const Sim_WeaponConfig& c) {
                          // The non-string entry 3 is reported and skipped, and the other clips
                          // keep their order. A string in place of the distantShotSounds list
                          // leaves that list empty.
                          EXPECT_EQ(c.audio.shot_sounds.clips, (std::vector<kv_str>{"a.wav", "b.wav"}));
                          EXPECT_TRUE(c.audio.distant_shot_sounds.clips.empty());
                      }},
        MalformedCase{"bullet type keeps its low byte",
                      document({}, {{"bulletProperties", R"({"type": 258})"}}), {}, 0,
                      [](const Sim_WeaponConfig& c) { EXPECT_EQ(c.bullet_properties.type, 2); }},
        MalformedCase{"negative bullet type", document({}, {{"bulletProperties", R"({"type": -1})"}}),
                      {}, 0, [](const Sim_WeaponConfig& c) { EXPECT_EQ(c.bullet_properties.type, 255); }},
        MalformedCase{"optional sections of the wrong type",
                      document({}, {{"bulletProperties", "4"}, {"ikRestStateData", R"({"item": 3})"}}),
                      {"\"bulletProperties\" must be an object", "\"item\" must be an object"}, 0,
                      [](const Sim_WeaponConfig& c) {
                          // An optional section, or a part of one, that has the wrong type is
                          // reported without an ERROR and reads as zeros.
                          EXPECT_EQ(c.bullet_properties.damage, 0);
                          EXPECT_EQ(c.ik_rest_state.item.position, (kv_vec2{0, 0}));
                      }}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) {
        // The case name is copied, then cleaned in place. For example, "no weaponSetup" becomes
        // "no_weaponSetup".
        std::string name = info.param.name;
        // gtest takes only letters, digits and underscores in parameter names, so every other
        // character is replaced.
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// Each section reader can be called on its own on the whole document. The result is the same as
// the matching field of the full configuration.
TEST(WeaponConfig, SectionReadersStandAlone) {
    const kv_XCFG cfg = parsed(document());
    EXPECT_EQ(Sim_WeaponStats::from_xcfg(cfg).magazine_size, 5);
    EXPECT_EQ(Sim_BulletProperties::from_xcfg(cfg).damage, 43);
    const kv_XCFG unloaded;
    // An unloaded config gives zeros and the same is_loaded report as the full reader.
    const std::string out = kd_capture([&] { EXPECT_EQ(Sim_GrenadeStats::from_xcfg(unloaded).cook_time, 0); });
    EXPECT_NE(out.find("!p_cfg.is_loaded()"), std::string::npos);
}

// The check needs the exact prefix "w_" at the start. It is case sensitive, "w_" alone counts, and
// "w_" found later in the string, as in "mw_pistol", does not.
TEST(WeaponConfig, WeaponAssetIdsBeginWithThePrefix) {
    EXPECT_TRUE(sim_is_weapon_asset_id("w_pistol"));
    EXPECT_TRUE(sim_is_weapon_asset_id("w_"));
    EXPECT_FALSE(sim_is_weapon_asset_id("mw_pistol"));
    EXPECT_FALSE(sim_is_weapon_asset_id("W_pistol"));
    EXPECT_FALSE(sim_is_weapon_asset_id("w"));
    EXPECT_FALSE(sim_is_weapon_asset_id(""));
}

// The arms mirror each other across the item. The left arm is at y -17 turned -5, and the right
// arm is at y 17 turned 5.
TEST(WeaponConfig, DefaultConfigurationHoldsTheArmsAtRest) {
    const Sim_WeaponConfig& c = sim_default_weapon_config();
    EXPECT_EQ(c.setup.title, "None");
    EXPECT_EQ(c.ik_rest_state.arm_left.position, (kv_vec2{0, -17}));
    EXPECT_EQ(c.ik_rest_state.arm_left.rotation, -5);
    EXPECT_EQ(c.ik_rest_state.arm_right.position, (kv_vec2{0, 17}));
    EXPECT_EQ(c.ik_rest_state.arm_right.rotation, 5);
    EXPECT_EQ(c.ik_rest_state.item.position, (kv_vec2{0, 0}));
    EXPECT_EQ(c.stats.magazine_size, 0);
    EXPECT_TRUE(c.render.top_texture.empty());
}

TEST(WeaponConfig, AssetIdHashIsFnv1a64) {
    const Sim_AssetIdHash hash;
    // The empty string hashes to the FNV-1a 64-bit offset basis, because no byte is mixed in.
    EXPECT_EQ(hash(""), static_cast<size_t>(0xcbf29ce484222325ull));
    EXPECT_EQ(hash("a"), static_cast<size_t>(0xaf63dc4c8601ec8cull));
    EXPECT_EQ(hash("foobar"), static_cast<size_t>(0x85944171f73967e8ull));
}

// The asset table over a folder of our own, so that documents can change under the cache.
class WeaponAssetTableTest : public ::testing::Test {
protected:
    // Clears the table built from this test's folder so the next test does not see its documents.
    void TearDown() override { kv_vfs_clear_cfg_assets(); }
    void write(const std::string& name, const std::string& text) { write_file(_dir.path() + "/" + name, text); }
    // kv_vfs_build_cfg_assets reads the whole folder. Its output is caught and thrown away.
    void build() { kd_capture([&] { kv_vfs_build_cfg_assets(_dir.path()); }); }
    // Builds the smallest document that fills the five sections whose absence is reported, setting
    // only title and magazineSize. For example, weapon("A", 1) gives a title of "A" and a magazine
    // of 1.
    static std::string weapon(const std::string& title, int magazine) {
        return std::string("{") + R"("weaponSetup": {"title": ")" + title + R"("}, "weaponAudio": {},)" +
               R"("weaponRender": {}, "grenadeStats": {}, "weaponStats": {"magazineSize": )" +
               std::to_string(magazine) + "}}";
    }
    kd_TempUserData _user_data;
    // The folder the table is built from. write() and build() both use its path().
    kd_TempDir _dir;
};

// mw_c and map do not carry the "w_" prefix, so they are left out. w_b was written before w_a, yet
// w_a comes first, so the order comes from the table and not from the order of writing.
TEST_F(WeaponAssetTableTest, ServerListHoldsOnlyWeaponDocumentsInTableOrder) {
    write("w_b.xcf", weapon("B", 2));
    write("w_a.xcf", weapon("A", 1));
    write("mw_c.xcf", weapon("C", 3));
    write("map.xcf", "{}");
    build();
    std::vector<Sim_WeaponConfig> list;
    kd_capture([&] { list = sim_read_weapon_cfg_list(); });
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].asset_id, "w_a");
    EXPECT_EQ(list[0].setup.title, "A");
    EXPECT_EQ(list[1].asset_id, "w_b");
    EXPECT_EQ(list[1].stats.magazine_size, 2);
}

TEST_F(WeaponAssetTableTest, CacheMapsWorldIdsAndReadsEachLocalDocumentOnce) {
    write("w_a.xcf", weapon("A", 1));
    write("w_b.xcf", weapon("B", 2));
    build();
    Sim_WeaponConfigCache cache;
    // The two lists pair up by index: 3 maps to w_a, 9 to w_unknown and 4 to w_a again. Only w_a
    // has a document, so one configuration is cached.
    cache.decode_asset_map({3, 9, 4}, {"w_a", "w_unknown", "w_a"});
    EXPECT_EQ(cache.cached_count(), 1u);
    ASSERT_NE(cache.find_by_weapon_id(3), nullptr);
    EXPECT_EQ(cache.find_by_weapon_id(3)->setup.title, "A");
    // Both ids point to the same cached configuration, not to two copies.
    EXPECT_EQ(cache.find_by_weapon_id(4), cache.find_by_weapon_id(3));
    // An entry whose document is not here: the map knows the asset, the cache has nothing.
    ASSERT_NE(cache.find_asset_id(9), nullptr);
    EXPECT_EQ(*cache.find_asset_id(9), "w_unknown");
    EXPECT_EQ(cache.find_by_weapon_id(9), nullptr);
    // An id that was never in the map finds nothing.
    EXPECT_EQ(cache.find_by_weapon_id(5), nullptr);

    // A new map replaces the old one; cached configurations stay.
    cache.decode_asset_map({5}, {"w_b"});
    // The old ids are gone once the new map replaces the old one.
    EXPECT_EQ(cache.find_asset_id(3), nullptr);
    EXPECT_EQ(cache.find_by_weapon_id(5)->stats.magazine_size, 2);
    EXPECT_NE(cache.find_config("w_a"), nullptr);
    // w_a stays cached from the first map and w_b is added, so two configurations are cached.
    EXPECT_EQ(cache.cached_count(), 2u);

    // clear() empties both the cache and the id map.
    cache.clear();
    EXPECT_EQ(cache.cached_count(), 0u);
    EXPECT_EQ(cache.find_asset_id(5), nullptr);
}

TEST_F(WeaponAssetTableTest, CacheReloadRereadsChangedDocuments) {
    write("w_a.xcf", weapon("A", 1));
    build();
    Sim_WeaponConfigCache cache;
    cache.decode_asset_map({1}, {"w_a"});
    // A second map does not re-read what is cached...
    write("w_a.xcf", weapon("A2", 7));
    // The asset table now holds the new text, with a magazine of 7.
    kd_capture([] { kv_vfs_reload_cfg_assets(); });
    cache.decode_asset_map({1}, {"w_a"});
    // Decoding the map again returns the cached w_a with magazine 1 and does not read the changed
    // document.
    EXPECT_EQ(cache.find_by_weapon_id(1)->stats.magazine_size, 1);
    // ...a reload does.
    cache.reload();
    // reload() reads the changed document again, so both the magazine size and the title change.
    EXPECT_EQ(cache.find_by_weapon_id(1)->stats.magazine_size, 7);
    EXPECT_EQ(cache.find_by_weapon_id(1)->setup.title, "A2");
}

TEST_F(WeaponAssetTableTest, UnequalAssetMapListsAreReadUpToTheShorter) {
    write("w_a.xcf", weapon("A", 1));
    build();
    Sim_WeaponConfigCache cache;
    // Three ids against one asset id: the mismatch is reported, and only index 0 is paired,
    // mapping 1 to w_a.
    const std::string out = kd_capture([&] { cache.decode_asset_map({1, 2, 3}, {"w_a"}); });
    EXPECT_NE(out.find("differ in length"), std::string::npos) << out;
    EXPECT_NE(cache.find_by_weapon_id(1), nullptr);
    // Ids 2 and 3 have no asset id to pair with, so they stay unmapped.
    EXPECT_EQ(cache.find_asset_id(2), nullptr);
}
