/*
 * Checks how KD_PrefabConfig::from_xcfg and KD_MapConfig::from_xcfg turn JSON documents into
 * config structs, plus the helpers kd_prefab_filter and kd_read_prefab_entries. Each test builds a
 * document from literal text with parsed(), reads it inside kd_capture, and then checks both the
 * fields and the captured output. The two parameterised tables pair a broken document with the
 * report substrings it must print and the exact number of "ERROR:" lines. That count separates
 * hard failures, which abort a read or empty a point list, from type reports, which leave a field
 * at its default and let reading go on.
 */
#include <cctype>
#include <functional>

#include <gtest/gtest.h>

#include "kavel/kv_xcfg.h"
#include "libgame/kd_map/kd_map_config.h"
#include "libgame/kd_map/kd_prefab_config.h"
#include "tests/support/test_env.h"

namespace {

// Loads the text first and then sets the asset id, returning the document by value. Map tests pass
// their own id to check that it reaches KD_MapConfig::asset_id. The malformed tables assert
// is_loaded() on the result, so their text must stay valid JSON even where the shape is wrong.
kv_XCFG parsed(const std::string& text, const kv_str& asset_id = "doc") {
    kv_XCFG cfg;
    cfg._load_text(text.data(), text.size());
    cfg.set_asset_id(asset_id);
    return cfg;
}

// gtest accepts only letters, digits and underscores in parameter names, so every other character
// becomes '_'. For example, "no prefabSetup reads nothing else" becomes
// "no_prefabSetup_reads_nothing_else". The cast to unsigned char keeps std::isalnum defined for
// bytes above 127.
std::string case_name(const char* text) {
    std::string name = text;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

// The same four corners appear as point lists in several documents below, so polygons, the roof
// sensor and nav polys are all compared against this one value.
const kv_PolyData SQUARE = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Prefabs

TEST(PrefabConfig, EveryKeyLandsInItsField) {
    // Every key is set once with a distinct value, so a field filled from the wrong key shows up.
    // The second box leaves out pos and bitmask, and the second sub leaves out rotation and pos,
    // so their defaults are checked alongside.
    const kv_XCFG cfg = parsed(R"({
      "prefabSetup": {"title": "Hut", "isBuilding": true, "floorTexture": "f.png", "shadowTexture": "s.png",
                      "wallTexture": "w.png", "roofTexture": "r.png", "popInDistanceSquared": 900,
                      "vCastDistanceMaxSquared": 40000},
      "prefabColliders": {
        "boxCollider": [{"pos": [1, 2], "rect": [3, 4], "bitmask": [4, 0]}, {"rect": [5, 6]}],
        "circleCollider": [{"pos": [7, 8], "radius": 9, "bitmask": [-1, 7]}],
        "polyCollider": [{"points": [[0, 0], [10, 0], [10, 10], [0, 10]], "bitmask": [2, 3]}]},
      "roofSensorPolyPoints": [[0, 0], [10, 0], [10, 10], [0, 10]],
      "navPolys": [{"points": [[0, 0], [10, 0], [10, 10], [0, 10]]}, {"points": [[1, 1], [2, 1], [2, 2]]}],
      "prefabSubs": [{"assetID": "sub", "rotation": 90, "pos": [11, 12]}, {"assetID": "other"}]
    })");
    KD_PrefabConfig c;
    // c is assigned inside the lambda so that anything from_xcfg prints lands in out. An empty out
    // means a well-formed document gives no reports at all.
    const std::string out = kd_capture([&] { c = KD_PrefabConfig::from_xcfg(cfg); });
    EXPECT_TRUE(out.empty()) << out;
    EXPECT_EQ(c.title, "Hut");
    EXPECT_TRUE(c.is_building);
    EXPECT_EQ(c.floor_texture, "f.png");
    EXPECT_EQ(c.shadow_texture, "s.png");
    EXPECT_EQ(c.wall_texture, "w.png");
    EXPECT_EQ(c.roof_texture, "r.png");
    // The "Squared" keys are copied unchanged: 900 stays 900, and 40000 goes into
    // roof_fade_distance_squared.
    EXPECT_EQ(c.pop_in_distance, 900);
    EXPECT_EQ(c.roof_fade_distance_squared, 40000);
    ASSERT_EQ(c.boxes.size(), 2u);
    EXPECT_EQ(c.boxes[0].pos, (kv_vec2{1, 2}));
    EXPECT_EQ(c.boxes[0].rect, (kv_vec2{3, 4}));
    // The bitmask stays the raw pair from the document. Turning it into a filter is
    // kd_prefab_filter's job, which is tested further down.
    EXPECT_EQ(c.boxes[0].bitmask, (kv_vec2{4, 0}));
    EXPECT_EQ(c.boxes[1].pos, (kv_vec2{0, 0}));
    EXPECT_EQ(c.boxes[1].bitmask, KD_PREFAB_NO_BITMASK);
    ASSERT_EQ(c.circles.size(), 1u);
    EXPECT_EQ(c.circles[0].pos, (kv_vec2{7, 8}));
    EXPECT_EQ(c.circles[0].radius, 9);
    EXPECT_EQ(c.circles[0].bitmask, (kv_vec2{-1, 7}));
    ASSERT_EQ(c.polygons.size(), 1u);
    EXPECT_EQ(c.polygons[0].points, SQUARE);
    EXPECT_EQ(c.polygons[0].bitmask, (kv_vec2{2, 3}));
    EXPECT_EQ(c.roof_sensor_poly, SQUARE);
    ASSERT_EQ(c.nav_polys.size(), 2u);
    EXPECT_EQ(c.nav_polys[0], SQUARE);
    // A three-point nav polygon is kept as it is, so point lists need no fixed length.
    EXPECT_EQ(c.nav_polys[1].size(), 3u);
    ASSERT_EQ(c.subs.size(), 2u);
    EXPECT_EQ(c.subs[0].asset_id, "sub");
    EXPECT_EQ(c.subs[0].rotation, 90);
    EXPECT_EQ(c.subs[0].pos, (kv_vec2{11, 12}));
    EXPECT_EQ(c.subs[1].asset_id, "other");
    EXPECT_EQ(c.subs[1].rotation, 0);
}

TEST(PrefabConfig, AbsentKeysKeepTheirDefaults) {
    // An empty prefabSetup object is enough for a read with no report. Every field then keeps its
    // default, with 1250 for the pop-in distance and 0 for the roof fade.
    const kv_XCFG cfg = parsed(R"({"prefabSetup": {}})");
    const KD_PrefabConfig c = KD_PrefabConfig::from_xcfg(cfg);
    EXPECT_EQ(c.pop_in_distance, 1250.0f);
    EXPECT_EQ(c.roof_fade_distance_squared, 0.0f);
    EXPECT_FALSE(c.is_building);
    EXPECT_TRUE(c.boxes.empty() && c.circles.empty() && c.polygons.empty());
    EXPECT_TRUE(c.roof_sensor_poly.empty() && c.nav_polys.empty() && c.subs.empty());
}

// reports are substrings that must each appear somewhere in the output, in any order.
// error_reports is the exact number of "ERROR:" lines, so type reports that are not ERROR lines
// add nothing to it. check inspects the config that was read.
struct PrefabCase {
    const char* name;
    std::string text;
    std::vector<std::string> reports;
    size_t error_reports;
    std::function<void(const KD_PrefabConfig&)> check;
};

class PrefabConfigMalformed : public ::testing::TestWithParam<PrefabCase> {};

TEST_P(PrefabConfigMalformed, ReadsDefaultsWhereBrokenAndReports) {
    const PrefabCase& tc = GetParam();
    const kv_XCFG cfg = parsed(tc.text);
    // Asserting the load keeps each case about from_xcfg and not about JSON parsing.
    ASSERT_TRUE(cfg.is_loaded());
    KD_PrefabConfig c;
    const std::string out = kd_capture([&] { c = KD_PrefabConfig::from_xcfg(cfg); });
    for (const std::string& report : tc.reports) EXPECT_NE(out.find(report), std::string::npos) << report << "\n" << out;
    EXPECT_EQ(kd_count_of(out, "ERROR:"), tc.error_reports) << out;
    tc.check(c);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PrefabConfigMalformed,
    ::testing::Values(
        PrefabCase{"no prefabSetup reads nothing else",
                   R"({"prefabColliders": {"boxCollider": [{"rect": [1, 1]}]}, "navPolys": [{"points": [[0,0],[1,0],[1,1]]}]})",
                   {"from_xcfg(): Function failed! [COND_TRUE: !p_cfg.jdoc().HasMember(\"prefabSetup\")]",
                    " (Returning 'ret')"},
                   1,
                   [](const KD_PrefabConfig& c) {
                       // A missing prefabSetup aborts the whole read with one ERROR, so
                       // boxCollider and navPolys are ignored even though they are present.
                       EXPECT_TRUE(c.boxes.empty());
                       EXPECT_TRUE(c.nav_polys.empty());
                       EXPECT_EQ(c.pop_in_distance, 1250.0f);
                   }},
        PrefabCase{"prefabSetup not an object", R"({"prefabSetup": [], "prefabSubs": [{"assetID": "a"}]})",
                   {"\"prefabSetup\" must be an object"}, 0,
                   [](const KD_PrefabConfig& c) {
                       // A prefabSetup of the wrong type is reported without an ERROR and reading
                       // goes on, so the subs are still read. This differs from a missing
                       // prefabSetup, which stops everything.
                       EXPECT_TRUE(c.title.empty());
                       ASSERT_EQ(c.subs.size(), 1u);
                   }},
        PrefabCase{"isBuilding only for the literal true",
                   R"({"prefabSetup": {"isBuilding": "true", "popInDistanceSquared": "far", "title": 5}})",
                   {"\"isBuilding\" must be a boolean", "\"popInDistanceSquared\" must be a number",
                    "\"title\" must be a string"},
                   0,
                   [](const KD_PrefabConfig& c) {
                       // isBuilding is set only by the JSON literal true; the string "true" is
                       // reported and leaves it false.
                       EXPECT_FALSE(c.is_building);
                       EXPECT_EQ(c.pop_in_distance, 1250.0f);
                       EXPECT_TRUE(c.title.empty());
                   }},
        PrefabCase{"collider lists of the wrong type",
                   R"({"prefabSetup": {}, "prefabColliders": {"boxCollider": {"rect": [1, 1]}, "circleCollider": 3,
                       "polyCollider": [{"points": [[0, 0], [1, 0], [1, 1]]}]}})",
                   {"\"boxCollider\" must be an array", "\"circleCollider\" must be an array"}, 0,
                   [](const KD_PrefabConfig& c) {
                       // A collider list of the wrong type drops only that list, and polyCollider
                       // in the same block is still read.
                       EXPECT_TRUE(c.boxes.empty());
                       EXPECT_TRUE(c.circles.empty());
                       EXPECT_EQ(c.polygons.size(), 1u);
                   }},
        PrefabCase{"collider entries that are not objects are skipped",
                   R"({"prefabSetup": {}, "prefabColliders": {"boxCollider": [3, {"rect": [2, 2]}, [1, 1]]}})",
                   {"an entry of \"boxCollider\" is not an object"}, 0,
                   [](const KD_PrefabConfig& c) {
                       // Collider entries that are not objects are dropped, not kept as default
                       // placeholders, so the one good box moves to index 0. Nav polys and subs
                       // behave the other way.
                       ASSERT_EQ(c.boxes.size(), 1u);
                       EXPECT_EQ(c.boxes[0].rect, (kv_vec2{2, 2}));
                   }},
        PrefabCase{"malformed bitmask and vectors keep their defaults",
                   R"({"prefabSetup": {}, "prefabColliders": {"boxCollider": [{"bitmask": [4], "pos": "x", "rect": [1, 2, 3]}],
                       "circleCollider": [{"bitmask": 4, "radius": [1]}]}})",
                   {"\"bitmask\" must be an array of two numbers", "\"pos\" must be an array of two numbers",
                    "\"radius\" must be a number"},
                   0,
                   [](const KD_PrefabConfig& c) {
                       // A one-number bitmask falls back to KD_PREFAB_NO_BITMASK, and a radius
                       // given as an array leaves the radius at 0. Neither of these is counted as
                       // an ERROR.
                       ASSERT_EQ(c.boxes.size(), 1u);
                       EXPECT_EQ(c.boxes[0].bitmask, KD_PREFAB_NO_BITMASK);
                       EXPECT_EQ(c.boxes[0].pos, (kv_vec2{0, 0}));
                       EXPECT_EQ(c.boxes[0].rect, (kv_vec2{1, 2}));  // further elements are ignored
                       EXPECT_EQ(c.circles[0].bitmask, KD_PREFAB_NO_BITMASK);
                       EXPECT_EQ(c.circles[0].radius, 0);
                   }},
        PrefabCase{"malformed point lists are empty",
                   R"({"prefabSetup": {}, "prefabColliders": {"polyCollider": [{"points": [[0, 0], [1]]}]},
                       "roofSensorPolyPoints": {"a": 1}})",
                   {"vec2_array.Size() < 2", "\"roofSensorPolyPoints\" must be an array of points"}, 1,
                   [](const KD_PrefabConfig& c) {
                       // One bad point empties the whole polygon, but the collider entry stays in
                       // the list. The short point raises the single counted ERROR, while the roof
                       // sensor object only gets a type report.
                       ASSERT_EQ(c.polygons.size(), 1u);
                       EXPECT_TRUE(c.polygons[0].points.empty());
                       EXPECT_TRUE(c.roof_sensor_poly.empty());
                   }},
        PrefabCase{"navigation entries keep their places",
                   R"({"prefabSetup": {}, "navPolys": [3, {"other": 1}, {"points": [[0, 0], 5]},
                                                       {"points": [[0, 0], [1, 0], [1, 1]]}]})",
                   {"!jda[i].IsArray()"}, 1,
                   [](const KD_PrefabConfig& c) {
                       // Every navPolys entry takes a slot even when it is broken, so the indexes
                       // follow the document. Only the non-array point inside a points list gives
                       // the counted ERROR.
                       ASSERT_EQ(c.nav_polys.size(), 4u);
                       EXPECT_TRUE(c.nav_polys[0].empty());
                       EXPECT_TRUE(c.nav_polys[1].empty());
                       EXPECT_TRUE(c.nav_polys[2].empty());
                       EXPECT_EQ(c.nav_polys[3].size(), 3u);
                   }},
        PrefabCase{"sub entries that are not objects keep their places",
                   R"({"prefabSetup": {}, "prefabSubs": ["a", {"assetID": 4, "rotation": "x", "pos": [1, 2]}]})",
                   {"\"assetID\" must be a string", "\"rotation\" must be a number"}, 0,
                   [](const KD_PrefabConfig& c) {
                       // The non-object "a" becomes a default sub in slot 0. In slot 1, the bad
                       // assetID and rotation are reported while pos is still read.
                       ASSERT_EQ(c.subs.size(), 2u);
                       EXPECT_TRUE(c.subs[0].asset_id.empty());
                       EXPECT_TRUE(c.subs[1].asset_id.empty());
                       EXPECT_EQ(c.subs[1].pos, (kv_vec2{1, 2}));
                   }},
        PrefabCase{"sub list not an array", R"({"prefabSetup": {}, "prefabSubs": {"assetID": "a"}})",
                   {"\"prefabSubs\" must be an array"}, 0,
                   [](const KD_PrefabConfig& c) { EXPECT_TRUE(c.subs.empty()); }}),
    [](const ::testing::TestParamInfo<PrefabCase>& info) { return case_name(info.param.name); });

TEST(PrefabConfig, DocumentNotLoadedGivesDefaults) {
    // A default-constructed kv_XCFG has loaded nothing. from_xcfg reports that with exactly one
    // ERROR and returns defaults.
    const kv_XCFG cfg;
    KD_PrefabConfig c;
    const std::string out = kd_capture([&] { c = KD_PrefabConfig::from_xcfg(cfg); });
    EXPECT_NE(out.find("[COND_TRUE: !p_cfg.is_loaded()]"), std::string::npos) << out;
    EXPECT_EQ(kd_count_of(out, "ERROR:"), 1u);
    EXPECT_EQ(c.pop_in_distance, 1250.0f);
}

TEST(PrefabConfig, BitmaskPairsBecomeCollisionFilters) {
    // Both fields of the filter are compared for each case. The table shows the rules: a component
    // of -1 sets every bit, as in {-1, 7}. {0, 0} stays {0, 0} and is not treated as absent. 3.9
    // is truncated to 3. 5e9, above the 32-bit range, becomes 0xFFFFFFFF.
    const struct {
        kv_vec2 bitmask;
        KD_PrefabFilter filter;
    } cases[] = {
        {KD_PREFAB_NO_BITMASK, {1, 15}},
        {{4, 0}, {4, 0}},
        {{-1, 7}, {0xFFFFFFFFu, 7}},
        {{7, -1}, {7, 0xFFFFFFFFu}},
        {{0, 0}, {0, 0}},
        {{256, 2}, {256, 2}},
        {{-2, -3}, {1, 15}},  // neither above -1: absent
        {{3.9f, 1}, {3, 1}},
        {{5e9f, 1}, {0xFFFFFFFFu, 1}},
    };
    for (const auto& tc : cases) {
        const KD_PrefabFilter got = kd_prefab_filter(tc.bitmask);
        EXPECT_EQ(got.categories, tc.filter.categories) << tc.bitmask.x << ", " << tc.bitmask.y;
        EXPECT_EQ(got.mask, tc.filter.mask) << tc.bitmask.x << ", " << tc.bitmask.y;
    }
}

// ---------------------------------------------------------------------------------------------
// Maps

TEST(MapConfig, EveryKeyLandsInItsField) {
    // The asset id "m_test" is passed to check that the map's asset_id comes from the document.
    // The second surface and the second prefab leave out most keys so their defaults are checked
    // too.
    const kv_XCFG cfg = parsed(R"({
      "mapSetup": {
        "title": "Test Map", "baseColor": "#102030",
        "gridRender": {"gridRect": [400, 300], "gridPos": [-5, 6]},
        "mapSurfaces": [{"surfaceTitle": "ground", "surfaceColor": "#FF0000", "surfaceTexture": "g.png",
                         "surfacePos": [1, 2], "surfaceRect": [3, 4]},
                        {"surfaceTitle": "road"}],
        "mapPoints": {"spawnCount": 9, "spawnBounds": [[-10, -20], [10, 20]], "playerSpawns": [[1, 1], [2, 2], [3, 3]]}
      },
      "mapPrefabs": [{"assetID": "p_a", "rotation": 45, "pos": [100, 200]}, {"assetID": "p_b"}]
    })", "m_test");
    KD_MapConfig c;
    const std::string out = kd_capture([&] { c = KD_MapConfig::from_xcfg(cfg); });
    EXPECT_TRUE(out.empty()) << out;
    EXPECT_EQ(c.asset_id, "m_test");
    EXPECT_EQ(c.setup.title, "Test Map");
    // The base colour is compared through kgl_Color::from_string, so this line does not depend on
    // how the hex digits map to components. The next check pins "#FF0000" to {1, 0, 0, 1}.
    EXPECT_EQ(c.setup.base_color, kgl_Color::from_string("#102030"));
    EXPECT_EQ(c.setup.grid_rect, (kv_vec2{400, 300}));
    EXPECT_EQ(c.setup.grid_pos, (kv_vec2{-5, 6}));
    ASSERT_EQ(c.setup.surfaces.size(), 2u);
    EXPECT_EQ(c.setup.surfaces[0].title, "ground");
    EXPECT_EQ(c.setup.surfaces[0].color, (kgl_Color{1, 0, 0, 1}));
    EXPECT_EQ(c.setup.surfaces[0].texture, "g.png");
    EXPECT_EQ(c.setup.surfaces[0].pos, (kv_vec2{1, 2}));
    EXPECT_EQ(c.setup.surfaces[0].size, (kv_vec2{3, 4}));
    EXPECT_EQ(c.setup.surfaces[1].title, "road");
    EXPECT_EQ(c.setup.surfaces[1].color, KD_MAP_DEFAULT_COLOR);
    EXPECT_EQ(c.setup.spawn_count, 9);
    // spawn_bounds keeps exactly the two corner points that were given.
    EXPECT_EQ(c.setup.spawn_bounds, (kv_PolyData{{-10, -20}, {10, 20}}));
    EXPECT_EQ(c.setup.player_spawns.size(), 3u);
    ASSERT_EQ(c.prefabs.size(), 2u);
    EXPECT_EQ(c.prefabs[0].asset_id, "p_a");
    EXPECT_EQ(c.prefabs[0].rotation, 45);
    EXPECT_EQ(c.prefabs[0].pos, (kv_vec2{100, 200}));
    EXPECT_EQ(c.prefabs[1].asset_id, "p_b");
    EXPECT_EQ(c.prefabs[1].pos, (kv_vec2{0, 0}));
}

// Unlike prefabSetup for prefabs, a missing mapSetup is not reported at all (out stays empty), and
// mapPrefabs is still read.
TEST(MapConfig, WithoutMapSetupTheDefaultsHoldAndPrefabsAreStillRead) {
    const kv_XCFG cfg = parsed(R"({"mapPrefabs": [{"assetID": "a"}, {"assetID": "b"}, {"assetID": "c"}]})", "m");
    KD_MapConfig c;
    const std::string out = kd_capture([&] { c = KD_MapConfig::from_xcfg(cfg); });
    EXPECT_TRUE(out.empty()) << out;
    EXPECT_TRUE(c.setup.title.empty());
    EXPECT_EQ(c.setup.base_color, (kgl_Color{0, 0, 0, 1}));
    EXPECT_TRUE(c.setup.surfaces.empty());
    EXPECT_EQ(c.setup.spawn_count, 0);
    EXPECT_TRUE(c.setup.spawn_bounds.empty() && c.setup.player_spawns.empty());
    ASSERT_EQ(c.prefabs.size(), 3u);
    EXPECT_EQ(c.prefabs[2].asset_id, "c");
}

TEST(MapConfig, NumbersOfEveryJsonKindBecomeFloats) {
    // These are JSON numbers of every kind: above 32 bits, negative 64-bit, and fractional. Each
    // one becomes a float. 4294967296 is 2^32, which a float holds exactly, so exact equality
    // works.
    const kv_XCFG cfg = parsed(R"({"mapPrefabs": [{"rotation": 4294967296, "pos": [-5000000000, 3000000000]},
                                                  {"rotation": 2.5, "pos": [-3, 4000000000]}]})");
    const KD_MapConfig c = KD_MapConfig::from_xcfg(cfg);
    ASSERT_EQ(c.prefabs.size(), 2u);
    EXPECT_EQ(c.prefabs[0].rotation, 4294967296.0f);
    EXPECT_EQ(c.prefabs[0].pos, (kv_vec2{-5e9f, 3e9f}));
    EXPECT_EQ(c.prefabs[1].rotation, 2.5f);
    EXPECT_EQ(c.prefabs[1].pos, (kv_vec2{-3, 4e9f}));
}

// Same layout as PrefabCase, for map documents.
struct MapCase {
    const char* name;
    std::string text;
    std::vector<std::string> reports;
    size_t error_reports;
    std::function<void(const KD_MapConfig&)> check;
};

class MapConfigMalformed : public ::testing::TestWithParam<MapCase> {};

TEST_P(MapConfigMalformed, ReadsDefaultsWhereBrokenAndReports) {
    const MapCase& tc = GetParam();
    const kv_XCFG cfg = parsed(tc.text);
    ASSERT_TRUE(cfg.is_loaded());
    KD_MapConfig c;
    const std::string out = kd_capture([&] { c = KD_MapConfig::from_xcfg(cfg); });
    for (const std::string& report : tc.reports) EXPECT_NE(out.find(report), std::string::npos) << report << "\n" << out;
    EXPECT_EQ(kd_count_of(out, "ERROR:"), tc.error_reports) << out;
    tc.check(c);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MapConfigMalformed,
    ::testing::Values(
        MapCase{"mapSetup not an object", R"({"mapSetup": [1], "mapPrefabs": [{"assetID": "a"}]})",
                {"\"mapSetup\" must be an object"}, 0,
                [](const KD_MapConfig& c) {
                    EXPECT_TRUE(c.setup.title.empty());
                    EXPECT_EQ(c.prefabs.size(), 1u);
                }},
        MapCase{"colours that are not colour strings", R"({"mapSetup": {"baseColor": 255, "mapSurfaces": [
                    {"surfaceColor": "#GG0000"}, {"surfaceColor": "#12345"}]}})",
                {"\"baseColor\" must be a string", "kgl_Color: invalid hex code: #GG0000",
                 "kgl_Color: Invalid color code: #12345"},
                0,
                [](const KD_MapConfig& c) {
                    EXPECT_EQ(c.setup.base_color, KD_MAP_DEFAULT_COLOR);
                    ASSERT_EQ(c.setup.surfaces.size(), 2u);
                    EXPECT_EQ(c.setup.surfaces[0].color, KD_MAP_DEFAULT_COLOR);
                    EXPECT_EQ(c.setup.surfaces[1].color, KD_MAP_DEFAULT_COLOR);
                }},
        MapCase{"grid block not an object", R"({"mapSetup": {"gridRender": [400, 300], "title": "t"}})",
                {"\"gridRender\" must be an object"}, 0,
                [](const KD_MapConfig& c) {
                    // A gridRender of the wrong type leaves the grid at {0, 0}, while title, a
                    // sibling key, is still read.
                    EXPECT_EQ(c.setup.grid_rect, (kv_vec2{0, 0}));
                    EXPECT_EQ(c.setup.title, "t");
                }},
        MapCase{"grid vectors malformed", R"({"mapSetup": {"gridRender": {"gridRect": [400], "gridPos": [1, "2"]}}})",
                {"\"gridRect\" must be an array of two numbers", "\"gridPos\" must be an array of two numbers"}, 0,
                [](const KD_MapConfig& c) {
                    // One element that is not a number, such as "2" in gridPos, rejects the whole
                    // vector, just like a missing element does.
                    EXPECT_EQ(c.setup.grid_rect, (kv_vec2{0, 0}));
                    EXPECT_EQ(c.setup.grid_pos, (kv_vec2{0, 0}));
                }},
        MapCase{"surface entries that are not objects keep their places",
                R"({"mapSetup": {"mapSurfaces": [7, {"surfaceTitle": "b", "surfaceRect": "big"}]}})",
                {"\"surfaceRect\" must be an array of two numbers"}, 0,
                [](const KD_MapConfig& c) {
                    // The entry 7 takes slot 0 with default fields, so "b" stays at index 1. The
                    // bad surfaceRect leaves that surface's size at {0, 0}.
                    ASSERT_EQ(c.setup.surfaces.size(), 2u);
                    EXPECT_TRUE(c.setup.surfaces[0].title.empty());
                    EXPECT_EQ(c.setup.surfaces[1].title, "b");
                    EXPECT_EQ(c.setup.surfaces[1].size, (kv_vec2{0, 0}));
                }},
        MapCase{"spawn lists malformed", R"({"mapSetup": {"mapPoints": {"spawnCount": "8",
                    "spawnBounds": [[0, 0], [1]], "playerSpawns": [[1, 2], 3]}}})",
                {"\"spawnCount\" must be a 32-bit integer", "vec2_array.Size() < 2", "!jda[i].IsArray()"}, 2,
                [](const KD_MapConfig& c) {
                    // A spawnCount given as a string is refused, so it must be a JSON integer. The
                    // two broken point lists each give one ERROR, which makes the count 2, and
                    // both end up empty.
                    EXPECT_EQ(c.setup.spawn_count, 0);
                    EXPECT_TRUE(c.setup.spawn_bounds.empty());
                    EXPECT_TRUE(c.setup.player_spawns.empty());
                }},
        MapCase{"spawn list not an array", R"({"mapSetup": {"mapPoints": {"playerSpawns": {"a": [1, 2]}}}})",
                {"\"playerSpawns\" must be an array of points"}, 0,
                [](const KD_MapConfig& c) { EXPECT_TRUE(c.setup.player_spawns.empty()); }},
        MapCase{"prefab list not an array", R"({"mapPrefabs": {"assetID": "a"}})", {"\"mapPrefabs\" must be an array"},
                0, [](const KD_MapConfig& c) { EXPECT_TRUE(c.prefabs.empty()); }},
        MapCase{"prefab entries that are not objects keep their indexes",
                R"({"mapPrefabs": [{"assetID": "a"}, null, {"assetID": "c", "pos": [1]}]})",
                {"\"pos\" must be an array of two numbers"}, 0,
                [](const KD_MapConfig& c) {
                    // The null entry keeps index 1 as a default prefab. The one-number pos of the
                    // third entry is reported and leaves it at {0, 0}.
                    ASSERT_EQ(c.prefabs.size(), 3u);
                    EXPECT_TRUE(c.prefabs[1].asset_id.empty());
                    EXPECT_EQ(c.prefabs[2].asset_id, "c");
                    EXPECT_EQ(c.prefabs[2].pos, (kv_vec2{0, 0}));
                }},
        MapCase{"root not an object", R"([{"mapSetup": {"title": "t"}}])", {}, 0,
                [](const KD_MapConfig& c) {
                    // An array root reads nothing and prints nothing: no report and no ERROR.
                    EXPECT_TRUE(c.setup.title.empty());
                    EXPECT_TRUE(c.prefabs.empty());
                }}),
    [](const ::testing::TestParamInfo<MapCase>& info) { return case_name(info.param.name); });

TEST(MapConfig, DocumentNotLoadedGivesDefaults) {
    // The asset id is set, but it does not reach c.asset_id, because the read stops before
    // anything is copied.
    kv_XCFG cfg;
    cfg.set_asset_id("m_gone");
    KD_MapConfig c;
    const std::string out = kd_capture([&] { c = KD_MapConfig::from_xcfg(cfg); });
    EXPECT_NE(out.find("[COND_TRUE: !p_cfg.is_loaded()]"), std::string::npos) << out;
    EXPECT_NE(out.find(" (Returning 'ret')"), std::string::npos);
    EXPECT_TRUE(c.asset_id.empty());
    EXPECT_TRUE(c.prefabs.empty());
}

TEST(MapConfig, PlacementListThatIsNotAnArrayIsReported) {
    const kv_XCFG cfg = parsed(R"({"list": {"assetID": "a"}})");
    std::vector<KD_MapPrefabEntry> entries;
    // kd_read_prefab_entries is called directly on a member of the document. A value that is not
    // an array is reported and gives no entries.
    const std::string out = kd_capture([&] { entries = kd_read_prefab_entries(cfg.jdoc()["list"]); });
    EXPECT_NE(out.find("[COND_TRUE: !p_list.IsArray()]"), std::string::npos) << out;
    EXPECT_TRUE(entries.empty());
}
