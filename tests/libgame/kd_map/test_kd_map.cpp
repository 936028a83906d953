// The map and its prefabs on the server side: generation from documents, the prefab table,
// colliders and their filters, roof occupancy, interiors hiding characters and routes on the
// shipped map.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "kavel/gmps/gmps_pfind.h"
#include "kavel/kv_random.h"
#include "kavel/kv_texcache.h"
#include "kavel/kv_wmgr.h"
#include "kavel/kv_wtree.h"
#include "kavel/kv_xcfg.h"
#include "libgame/kd_map/kd_map.h"
#include "libgame/net/kelnet_effects.h"
#include "tests/support/recording_driver.h"
#include "tests/support/sim_harness.h"
#include "tests/support/test_env.h"

namespace {

// Creates or truncates the file; the stream is a temporary, so it is flushed and closed before the
// statement ends and a following build sees the whole text.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Parses the already-built asset inside kd_capture so whatever the parse prints stays out of the
// test log; the asset must exist, as the looked-up pointer is dereferenced.
KD_MapConfig read_map(const kv_str& asset_id) {
    KD_MapConfig config;
    kd_capture([&] { config = KD_MapConfig::from_xcfg(*kv_vfs_get_cfg_asset(asset_id)); });
    return config;
}

// Generates the map document into a fresh map; returns what the generation printed.
std::string generate(const kv_str& asset_id, bool graphics) {
    // Reuses the map that exists, so generating again runs on the same map object; only when there
    // is none is a new one created. Its config is replaced each time.
    KD_Map* map = KD_Map::get_instance() ? KD_Map::get_instance() : KD_Map::create_map();
    map->set_config(read_map(asset_id));
    return kd_capture([&] { map->generate_server_map(graphics); });
}

// Keeps only the roof effects among those taken, so other effects raised meanwhile do not upset
// the comparisons.
std::vector<EffectRecord> roof_effects() {
    std::vector<EffectRecord> out;
    for (const EffectRecord& e : take_targeted_effects())
        if (e.kind == EFFECT_ROOF) out.push_back(e);
    return out;
}

// The server side of a match in one process, with documents from `cfg_dir`.
class MapTest : public ::testing::Test {
protected:
    // Builds every document under the directory; any ERROR in the build output fails the test and
    // prints that output.
    void use_documents(const std::string& cfg_dir) {
        const std::string out = kd_capture([&] { kv_vfs_build_cfg_assets(cfg_dir); });
        EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    }
    void write_doc(const std::string& asset_id, const std::string& text) {
        write_file(_docs.path() + "/" + asset_id + ".xcf", text);
    }
    // Clears the built documents and the pathfinder's obstacles, so the next test's counts of
    // assets and obstacles start from nothing.
    void TearDown() override {
        kv_vfs_clear_cfg_assets();
        gmps_pfind_clear();
    }

    kd_TempUserData _user_data;
    kd_TempDir _docs;
    // Created with each test; the visual tests reset it in their own teardown before checking the
    // texture cache.
    std::unique_ptr<kd_SimHarness> _sim = std::make_unique<kd_SimHarness>(7);
};

// A 40 by 40 box collider at the prefab's centre with a matching walkable square; the tests count
// it as two obstacle triangles each time it is placed.
constexpr const char* BOX_PREFAB = R"({
  "prefabSetup": {"title": "Box"},
  "prefabColliders": {"boxCollider": [{"pos": [0, 0], "rect": [40, 40]}]},
  "navPolys": [{"points": [[-20, -20], [20, -20], [20, 20], [-20, 20]]}]
})";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Generation and the prefab table

TEST_F(MapTest, MissingEntryKeepsTheOtherIdsAndGeneratingTwiceLeavesOneSet) {
    write_doc("pa", BOX_PREFAB);
    write_doc("pc", BOX_PREFAB);
    write_doc("m_test", R"({"mapPrefabs": [{"assetID": "pa", "pos": [100, 0]}, {"assetID": "pb"},
                                         {"assetID": "pc", "pos": [-100, 0], "rotation": 45}]})");
    use_documents(_docs.path());

    // Two runs on the same map: the second must report the missing entry once more and leave the
    // same two prefabs and four obstacles, not a second set.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const std::string out = generate("m_test", false);
        // The missing second entry is reported by its index and asset id while the entries around
        // it still load.
        EXPECT_EQ(kd_count_of(out, "generate_server_map: cannot instantiate prefab entry 1:\n\tasset not found: pb\n"), 1u)
            << out;
        EXPECT_EQ(kd_count_of(out, "pfind: creating convex obstacle\n"), 2u);
        EXPECT_EQ(kd_count_of(out, "ERROR"), 0u) << out;

        const auto& table = KD_Map::get_prefab_table();
        ASSERT_EQ(table.size(), 2u);
        // Ids follow the entry's index, so the missing entry leaves a gap at 1 and the next free
        // id is 3, not 2.
        EXPECT_EQ(table.begin()->first, 0);
        EXPECT_EQ(std::next(table.begin())->first, 2);
        EXPECT_EQ(KD_Map::get_next_prefab_id(), 3);
        EXPECT_EQ(KD_Map::get_instance()->prefab_container->get_child_count(), 2);
        EXPECT_EQ(gmps_pfind_get_obstacles().size(), 4u);  // two triangles per square
        ASSERT_NE(KD_Map::get_prefab(2), nullptr);
        EXPECT_EQ(KD_Map::get_prefab(2)->position, (kv_vec2{-100, 0}));
        EXPECT_EQ(KD_Map::get_prefab(2)->rotation, 45.0f);
        // instance_number is a lookup key separate from the prefab id; the id list holds instance
        // numbers in prefab-id order.
        EXPECT_EQ(KD_Map::find_prefab_by_instance(KD_Map::get_prefab(0)->instance_number), KD_Map::get_prefab(0));
        EXPECT_EQ(KD_Map::get_prefab_id_list(),
                  (std::vector<int32_t>{KD_Map::get_prefab(0)->instance_number, KD_Map::get_prefab(2)->instance_number}));
    }
    // An id that is not in the table is no failure.
    EXPECT_EQ(kd_capture([] { EXPECT_EQ(KD_Map::get_prefab(1), nullptr); }), "");

    // A document without "mapSetup" keeps the defaults.
    const KD_Map* map = KD_Map::get_instance();
    EXPECT_EQ(map->config.setup.title, "");
    EXPECT_EQ(map->get_spawn_count(), 0);
    EXPECT_TRUE(map->get_player_spawns().empty());
    EXPECT_TRUE(map->get_spawn_bounds().empty());
    // The asset id is the one last generated from.
    EXPECT_EQ(map->get_asset_id(), "m_test");

    // The editor's negative id takes the next one.
    EXPECT_EQ(KD_Map::create_prefab(-1)->prefab_id, 3);
    // Handing out 3 advances the counter to 4.
    EXPECT_EQ(KD_Map::get_next_prefab_id(), 4);
}

TEST_F(MapTest, WithoutAMapTheTableAccessorsReport) {
    // Nothing has created a map in this test, so the static accessors have no instance to work on.
    EXPECT_EQ(KD_Map::get_instance(), nullptr);
    std::string out = kd_capture([] { EXPECT_EQ(KD_Map::create_prefab(0), nullptr); });
    // The report names both the failed instance check and the calling function.
    EXPECT_NE(out.find("get_instance()"), std::string::npos) << out;
    EXPECT_NE(out.find("create_prefab"), std::string::npos) << out;
    out = kd_capture([] { EXPECT_TRUE(KD_Map::get_prefab_id_list().empty()); });
    EXPECT_NE(out.find("get_prefab_id_list"), std::string::npos) << out;
    // get_prefab stays silent without a map, as it does for an unknown id.
    EXPECT_EQ(kd_capture([] { EXPECT_EQ(KD_Map::get_prefab(0), nullptr); }), "");
}

TEST_F(MapTest, AnUnloadedMapDoesNotGenerate) {
    // A map created but never given a config generates nothing and prints nothing, leaving the
    // prefab table empty.
    KD_Map* map = KD_Map::create_map();
    EXPECT_EQ(kd_capture([&] { map->generate_server_map(false); }), "");
    EXPECT_TRUE(KD_Map::get_prefab_table().empty());
}

// ---------------------------------------------------------------------------------------------
// Colliders

TEST_F(MapTest, BitmaskRuleGivesEachColliderItsFilter) {
    // One collider per static body, in the order box, circle, then polygon.
    write_doc("pmask", R"({
      "prefabSetup": {"title": "Mask"},
      "prefabColliders": {
        "boxCollider": [{"rect": [10, 10]}, {"rect": [10, 10], "bitmask": [4, 0]}, {"rect": [10, 10], "bitmask": [-1, 7]}],
        "circleCollider": [{"radius": 5, "bitmask": [8, -1]}],
        "polyCollider": [{"points": [[0, 0], [10, 0], [10, 10], [0, 10]], "bitmask": [2, 3]}]}
    })");
    write_doc("m_mask", R"({"mapPrefabs": [{"assetID": "pmask"}]})");
    use_documents(_docs.path());
    generate("m_mask", false);

    std::vector<std::pair<uint32_t, uint32_t>> filters;
    for (gm_Object* child : KD_Map::get_prefab(0)->children) {
        // Other children of the prefab are skipped; each static body must hold exactly one
        // collider with a nonzero id and debug drawing on.
        if (!dynamic_cast<gm_StaticBody*>(child)) continue;
        ASSERT_EQ(child->get_child_count(), 1);
        const auto* collider = dynamic_cast<gm_Collider*>(child->get_child(0));
        ASSERT_NE(collider, nullptr);
        EXPECT_NE(collider->collider_id, 0u);
        EXPECT_TRUE(collider->debug_draw);
        filters.emplace_back(collider->categories, collider->mask);
    }
    // Without a bitmask a collider gets categories 1 and mask 15; a given pair is taken as it
    // stands, 0 included, with -1 becoming 0xFFFFFFFF.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {1, 15}, {4, 0}, {0xFFFFFFFFu, 7}, {8, 0xFFFFFFFFu}, {2, 3}};
    EXPECT_EQ(filters, expected);
    // The polygon comes last among the children; its square is split into two triangles, each with
    // its own colour.
    const auto* poly = dynamic_cast<gm_TriPolyCollider*>(KD_Map::get_prefab(0)->children.back()->get_child(0));
    ASSERT_NE(poly, nullptr);
    EXPECT_EQ(poly->triangles.size(), 2u);
    EXPECT_EQ(poly->triangle_colors.size(), 2u);
}

TEST_F(MapTest, SubPrefabObstaclesArePlacedThroughTheirParents) {
    write_doc("pleaf", BOX_PREFAB);
    write_doc("pparent", R"({"prefabSetup": {"title": "P"},
      "prefabSubs": [{"assetID": "pleaf", "pos": [100, 0]}, {"assetID": "pmissing"}]})");
    write_doc("m_tree", R"({"mapPrefabs": [{"assetID": "pparent", "pos": [1000, 500], "rotation": 90}]})");
    use_documents(_docs.path());
    const std::string out = generate("m_tree", false);
    // The missing sub-prefab is reported once and skipped, leaving one sub-prefab.
    EXPECT_EQ(kd_count_of(out, "Failed loading KD_MapPrefab sub prefab"), 1u) << out;

    KD_MapPrefab* top = KD_Map::get_prefab(0);
    ASSERT_EQ(top->sub_prefabs.size(), 1u);
    // The leaf under the top prefab shows id 0 and points back to the top prefab as its top level.
    EXPECT_EQ(top->sub_prefabs[0]->prefab_id, 0);
    EXPECT_EQ(top->sub_prefabs[0]->top_level, top);
    // (100, 0) turned by 90 degrees lands at (0, 100) from the parent: the leaf's box (two
    // triangles) spans 980..1020 by 580..620, in tenths of a unit.
    const auto obstacles = gmps_pfind_get_obstacles();
    ASSERT_EQ(obstacles.size(), 2u);
    for (const auto& triangle : obstacles)
        for (const gmps_pf_point& p : triangle) {
            // Each corner is the parent position plus the turned offset plus or minus the box's
            // half size of 20: x is 1000 ± 20 and y is 500 + 100 ± 20, then times ten.
            EXPECT_TRUE(p.x == 9800 || p.x == 10200) << p.x;
            EXPECT_TRUE(p.y == 5800 || p.y == 6200) << p.y;
        }
}

TEST_F(MapTest, SubPrefabsThatContainThemselvesAreRefused) {
    // pself names itself; pping and ppong name each other; pduo names pleaf twice, which is fine.
    write_doc("pleaf", BOX_PREFAB);
    write_doc("pself", R"({"prefabSetup": {"title": "Self"}, "prefabSubs": [{"assetID": "pself"}, {"assetID": "pleaf"}]})");
    write_doc("pping", R"({"prefabSetup": {"title": "Ping"}, "prefabSubs": [{"assetID": "ppong"}]})");
    write_doc("ppong", R"({"prefabSetup": {"title": "Pong"}, "prefabSubs": [{"assetID": "pping"}, {"assetID": "pleaf"}]})");
    write_doc("pduo", R"({"prefabSetup": {"title": "Duo"}, "prefabSubs": [{"assetID": "pleaf"}, {"assetID": "pleaf"}]})");
    write_doc("m_loop", R"({"mapPrefabs": [{"assetID": "pself"}, {"assetID": "pping"}, {"assetID": "pduo"}]})");
    use_documents(_docs.path());
    const std::string out = generate("m_loop", false);
    // Each loop is refused once, where the repeated asset would be built, and the message names
    // that asset: ping, then pong, then pping again.
    EXPECT_EQ(kd_count_of(out, "KD_MapPrefab sub prefab contains itself: pself"), 1u) << out;
    EXPECT_EQ(kd_count_of(out, "KD_MapPrefab sub prefab contains itself: pping"), 1u) << out;
    EXPECT_EQ(kd_count_of(out, "contains itself"), 2u) << out;

    KD_MapPrefab* self = KD_Map::get_prefab(0);
    ASSERT_EQ(self->sub_prefabs.size(), 1u);
    // pself keeps only its leaf once its self entry is dropped.
    EXPECT_EQ(self->sub_prefabs[0]->asset_id, "pleaf");
    KD_MapPrefab* ping = KD_Map::get_prefab(1);
    ASSERT_EQ(ping->sub_prefabs.size(), 1u);
    KD_MapPrefab* pong = ping->sub_prefabs[0];
    EXPECT_EQ(pong->asset_id, "ppong");
    ASSERT_EQ(pong->sub_prefabs.size(), 1u);
    EXPECT_EQ(pong->sub_prefabs[0]->asset_id, "pleaf");
    // A leaf two levels down still points at the outermost prefab, ping, as its top level.
    EXPECT_EQ(pong->sub_prefabs[0]->top_level, ping);
    // Two entries of the same leaf are not a loop: both are built.
    EXPECT_EQ(KD_Map::get_prefab(2)->sub_prefabs.size(), 2u);
    // Every leaf that was built has its obstacle: four leaves, two triangles each.
    EXPECT_EQ(gmps_pfind_get_obstacles().size(), 8u);
}

// ---------------------------------------------------------------------------------------------
// Roof occupancy

TEST_F(MapTest, OverlappingRoofSensorsGiveOneEnteredAndOneLeftEffect) {
    // The hall's sensor spans -100..100; the room (a sub-prefab at x = 150) spans 50..250; a
    // character's circle reaches 32 from its centre.
    write_doc("proom", R"({"prefabSetup": {"title": "Room"},
      "roofSensorPolyPoints": [[-100, -100], [100, -100], [100, 100], [-100, 100]]})");
    // Only the hall is marked as a building; the room joins it as a sub-prefab.
    write_doc("phall", R"({"prefabSetup": {"title": "Hall", "isBuilding": true},
      "roofSensorPolyPoints": [[-100, -100], [100, -100], [100, 100], [-100, 100]],
      "prefabSubs": [{"assetID": "proom", "pos": [150, 0]}]})");
    // pa takes id 0, so the hall is id 1.
    write_doc("m_hall", R"({"mapPrefabs": [{"assetID": "pa"}, {"assetID": "phall", "pos": [0, 0]}]})");
    write_doc("pa", BOX_PREFAB);
    use_documents(_docs.path());
    generate("m_hall", false);
    _sim->run(2);

    KD_MapPrefab* hall = KD_Map::get_prefab(1);
    ASSERT_NE(hall, nullptr);
    // The hall must have an alternative-space id, which characters under its roof carry.
    ASSERT_NE(hall->altspace_id, 0);
    // Peer 5 starts at (600, 600), outside both sensors.
    Sim_DuvedCharacter* vcc = _sim->add_peer(5, {600, 600});
    _sim->run(2);
    // Discards the roof effects raised while the peer joined, so each step sees only its own.
    roof_effects();

    const std::vector<EffectRecord> none;
    const EffectRecord entered{5, EFFECT_ROOF, 0, pkt_effect_id_flag(1, 0)};
    const EffectRecord left{5, EFFECT_ROOF, 0, pkt_effect_id_flag(1, 1)};
    struct Step {
        kv_vec2 where;
        int count;
        std::vector<EffectRecord> effects;
    };
    // A circle at x spans x ± 32: at 220 it covers 188..252 and meets only the room; at 75 it
    // covers 43..107 and meets both; at -60 it covers -92..-28 and meets only the hall. The room's
    // sensor counts toward the hall's one entry for the peer, and an effect appears only when that
    // count leaves zero or returns to it.
    const Step walk[] = {
        {{220, 0}, 1, {entered}},  // the room only
        {{75, 0}, 2, none},        // both
        {{-60, 0}, 1, none},       // the hall only
        {{600, 600}, 0, {left}},   // outside
    };
    for (const Step& step : walk) {
        SCOPED_TRACE(testing::Message() << step.where.x << ", " << step.where.y);
        vcc->set_position(step.where);
        _sim->run(3);
        EXPECT_EQ(roof_effects(), step.effects);
        // Leaving both sensors erases the peer's entry rather than keeping a zero, and empties its
        // alternative spaces.
        if (step.count == 0) {
            EXPECT_EQ(hall->_roofSpaceMap.count(5), 0u);
            EXPECT_TRUE(vcc->alternative_spaces.empty());
        } else {
            EXPECT_EQ(hall->_roofSpaceMap.at(5), step.count);
            // While any sensor holds the peer, its only alternative space is the hall's.
            EXPECT_EQ(vcc->alternative_spaces, std::vector<uint16_t>{hall->altspace_id});
        }
    }

    // An exit without an entry is reported and changes nothing.
    const std::string out = kd_capture([&] { hall->_roof_body_exited(vcc, hall); });
    // The report is the failed check on the peer's entry.
    EXPECT_NE(out.find("!_roofSpaceMap.count(id)"), std::string::npos) << out;
    EXPECT_TRUE(roof_effects().empty());
    // Bodies that are not characters do not count.
    gm_StaticBody* wall = _sim->add_wall({0, 0}, {10, 10});
    // A static body entering the sensor adds no entry.
    hall->_roof_body_entered(wall, hall);
    EXPECT_TRUE(hall->_roofSpaceMap.empty());
}

TEST_F(MapTest, ACharacterInsideTheShippedHouseIsHiddenFromOutsideOnly) {
    // The shipped documents under cfg, not the temporary ones.
    use_documents("cfg");
    generate("m_unnamed04", false);
    // The house at (-1320, -820): its north wall is solid.
    KD_MapPrefab* house = KD_Map::get_prefab(15);
    ASSERT_NE(house, nullptr);
    ASSERT_EQ(house->config.title.empty(), false);
    // Peers 1 and 3 stand inside the house; peer 2 stands outside, with the solid north wall
    // between it and peer 1.
    Sim_DuvedCharacter* inside = _sim->add_peer(1, {-1320, -820});
    _sim->add_peer(2, {-1320, -1120});  // outside, north of the house
    _sim->add_peer(3, {-1220, -770});   // inside too
    _sim->run(5);
    ASSERT_EQ(inside->alternative_spaces, std::vector<uint16_t>{house->altspace_id});

    // Finds one character's record in a snapshot; a missing record fails the expectation and
    // yields a default record instead of reading past the end.
    auto record_of = [](const WorldStateRecord& state, int16_t id) {
        const auto it = std::find_if(state.characters.begin(), state.characters.end(),
                                     [&](const CharacterRecord& r) { return r.sim_id == id; });
        EXPECT_NE(it, state.characters.end());
        return it == state.characters.end() ? CharacterRecord{} : *it;
    };
    // Peer 1 is hidden in peer 2's snapshot from outside, but not in peer 3's, which shares the
    // interior.
    EXPECT_TRUE(record_of(_sim->snapshot(2), 1).hidden);
    EXPECT_FALSE(record_of(_sim->snapshot(3), 1).hidden);
    // The one outside is in no interior: everyone sees it unless a wall is between.
    EXPECT_FALSE(record_of(_sim->snapshot(3), 3).hidden);
}

// ---------------------------------------------------------------------------------------------
// Routes on the shipped map

namespace {

// Tests a map point against a convex polygon stored in tenths of a unit, hence the scaling by ten.
// Each edge's cross product gives the side the point lies on, and the point is inside when no two
// edges disagree. Either winding works, a point on an edge counts as inside, and an empty polygon
// counts as inside. Example: square (0,0), (100,0), (100,100), (0,100) and point (5, 5) become
// (50, 50), where every cross is positive.
bool inside_convex(const std::vector<gmps_pf_point>& poly, kv_vec2 p) {
    const double x = p.x * 10.0, y = p.y * 10.0;
    bool pos = false, neg = false;
    for (size_t i = 0; i < poly.size(); ++i) {
        const gmps_pf_point a = poly[i], b = poly[(i + 1) % poly.size()];
        const double cross = (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x);
        if (cross > 0) pos = true;
        if (cross < 0) neg = true;
    }
    return !(pos && neg);
}

}  // namespace

TEST_F(MapTest, RoutesOnTheShippedMapStayClearOfColliders) {
    use_documents("cfg");
    const std::string out = generate("m_unnamed04", false);
    EXPECT_EQ(kd_count_of(out, "ERROR"), 0u) << out;
    _sim->run(1);  // pushes the static bodies to their places
    const auto grown = gmps_pfind_get_grown_obstacles();
    // More than 20 grown outlines shows the shipped map's colliders reached the pathfinder.
    ASSERT_GT(grown.size(), 20u);
    _GMPS_Physim_API* api = gmps_get_physim_api();

    // Draws random points in the arena until one lies outside every grown outline, along with its
    // four diagonal neighbours 2 away.
    auto free_point = [&]() {
        for (;;) {
            const kv_vec2 p{randf(-1900, 1900), randf(-1400, 1400)};
            // A little more room than the clearance, so the start is not on a grown edge.
            bool blocked = false;
            for (const auto& g : grown)
                for (kv_vec2 d : {kv_vec2{0, 0}, kv_vec2{2, 2}, kv_vec2{-2, -2}, kv_vec2{2, -2}, kv_vec2{-2, 2}})
                    blocked = blocked || inside_convex(g, p + d);
            if (!blocked) return p;
        }
    };
    // Rays along each leg from the centre and from the corners of a square a little inside the
    // agent's clearance (8): a route grazes the grown outlines.
    constexpr float REACH = 7.0f;
    const kv_vec2 offsets[] = {{0, 0}, {REACH, REACH}, {-REACH, REACH}, {REACH, -REACH}, {-REACH, -REACH}};
    int found = 0;
    // 40 random pairs; at least 36 must yield a route.
    for (int i = 0; i < 40; ++i) {
        const kv_vec2 from = free_point(), to = free_point();
        // An empty route means no path was found; it counts only against the final total.
        const std::vector<kv_vec2> route = gmps_pfind_get_path(from, to);
        if (route.empty()) continue;
        ++found;
        // The route runs exactly from the start to the goal, with its corners in between.
        EXPECT_EQ(route.front(), from);
        EXPECT_EQ(route.back(), to);
        // Every leg is cast five times, shifted to the centre and to each corner of the square;
        // any hit means the route cuts a collider.
        for (size_t k = 0; k + 1 < route.size(); ++k)
            for (const kv_vec2& o : offsets)
                EXPECT_FALSE(api->space_cast_world_ray(route[k] + o, route[k + 1] + o, 4, 1).hit)
                    << "route " << i << " leg " << k << " from " << route[k].x << ", " << route[k].y << " to "
                    << route[k + 1].x << ", " << route[k + 1].y;
    }
    // The arena is one connected floor: nearly every pair is joined.
    EXPECT_GE(found, 36);
}

// ---------------------------------------------------------------------------------------------
// The client side, on a recording driver

namespace {

// Records the clear colour and each queued rectangle so tests can read what the map drew; the
// recording base supplies the created paths and deleted ids used below.
class MapDriver : public kd_RecordingDriver {
public:
    kgl_Color clear_color;
    std::vector<kd_DrawRecord> rects;
    void set_clear_color(kgl_Color color) override { clear_color = color; }
    void queue_rect(kv_vec2 position, kv_vec2 size, kgl_Color color, float, kv_vec2) override {
        rects.push_back({"rect", 0, position, color, size});
    }
};

// A view with only a focus point and no camera; an empty focus stands for no target.
struct FixedView : KD_MapViewSource {
    std::optional<kv_vec2> focus;
    std::optional<kv_vec2> get_focus_point() const override { return focus; }
    gm_Camera* get_camera() const override { return nullptr; }
};

}  // namespace

class MapVisualsTest : public MapTest {
protected:
    // Installs the recording driver before anything loads a texture, so every load and release is
    // recorded.
    void SetUp() override { kv_wmgr_set_video_driver(&_driver); }
    // The view source and shadow switch are global settings restored for later tests. The harness
    // goes before the cache check so its tree has let go of its textures, and the cache is cleared
    // afterwards so a failure here does not spill into the next test.
    void TearDown() override {
        kd_map_set_view_source(nullptr);
        kd_map_set_shadows_enabled(true);
        MapTest::TearDown();
        _sim.reset();
        // Every load was paired with a release: the torn-down tree left nothing in the cache.
        EXPECT_EQ(kgl_texture_cache_size(), 0u);
        kgl_clear_texture_cache();
        kv_wmgr_set_video_driver(nullptr);
    }
    // The id the cache holds for the path, without keeping a use of it.
    static uint32_t cached_id(const kv_str& path, int32_t wrap_mode) {
        const uint32_t id = kgl_load_texture_cached(path, wrap_mode).id;
        kgl_unload_texture_cached(id);
        return id;
    }
    MapDriver _driver;
};

TEST_F(MapVisualsTest, SurfacesGroundGridAndClearing) {
    write_doc("m_surf", R"({"mapSetup": {"title": "S", "baseColor": "#336699",
        "gridRender": {"gridRect": [400, 300], "gridPos": [-200, -150]},
        "mapSurfaces": [
          {"surfaceTitle": "ground", "surfaceTexture": "assets/g1.png", "surfacePos": [1, 2], "surfaceRect": [10, 10]},
          {"surfaceTitle": "sand", "surfaceColor": "#ff0000", "surfacePos": [5, 6], "surfaceRect": [7, 8]},
          {"surfaceTitle": "ground", "surfaceColor": "#00ff00", "surfacePos": [9, 9], "surfaceRect": [3, 3]},
          {"surfaceTitle": "ground", "surfaceTexture": "assets/g2.png", "surfacePos": [3, 4], "surfaceRect": [10, 10]}]},
      "mapPrefabs": [{"assetID": "pa"}]})");
    write_doc("pa", R"({"prefabSetup": {"title": "A", "floorTexture": "assets/f.png", "wallTexture": "assets/w.png",
                                        "roofTexture": "assets/r.png"}})");
    use_documents(_docs.path());
    // The prefab has no colliders or walkable polygons, so the pathfinder prints nothing.
    const std::string out = generate("m_surf", true);
    EXPECT_EQ(kd_count_of(out, "pfind"), 0u);

    KD_Map* map = KD_Map::get_instance();
    // baseColor becomes the driver's clear colour.
    EXPECT_EQ(_driver.clear_color, kgl_Color::from_string("#336699"));
    EXPECT_EQ(map->grid_sprite->rect_size, (kv_vec2{400, 300}));
    EXPECT_EQ(map->grid_sprite->position, (kv_vec2{-200, -150}));
    // The grid sprite takes its rectangle and position from gridRender and shows the fixed grid
    // picture.
    EXPECT_EQ(map->grid_sprite->texture.id, cached_id(KD_Map::GRID_TEXTURE, 1));
    // The second textured ground wins.
    EXPECT_EQ(map->ground_sprite->texture.id, cached_id("assets/g2.png", 0));
    EXPECT_EQ(map->ground_sprite->position, (kv_vec2{3, 4}));

    // Surfaces other than a textured ground are queued as rectangles, in order.
    map->_process(0.0f);
    ASSERT_EQ(_driver.rects.size(), 2u);
    EXPECT_EQ(_driver.rects[0].position, (kv_vec2{5, 6}));
    EXPECT_EQ(_driver.rects[0].size, (kv_vec2{7, 8}));
    EXPECT_EQ(_driver.rects[1].position, (kv_vec2{9, 9}));

    // A non-building with a roof: walls under the roof, the wall picture as its shadow.
    KD_MapPrefab* prefab = KD_Map::get_prefab(0);
    ASSERT_NE(prefab, nullptr);
    EXPECT_TRUE(KD_Map::get_instance()->prefab_container->children.size() == 1);
    // Draw index 0 and 1 put the walls under the roof; the shadow reuses the wall picture, shifted
    // left by 16, faint and drawn before the prefab.
    EXPECT_EQ(prefab->wall_sprite->draw_index, 0);
    EXPECT_EQ(prefab->roof_sprite->draw_index, 1);
    EXPECT_EQ(prefab->shadow_sprite->texture.id, prefab->wall_sprite->texture.id);
    EXPECT_EQ(prefab->shadow_sprite->draw_offset, (kv_vec2{-16, 0}));
    EXPECT_EQ(prefab->shadow_sprite->colour, (kgl_Color{0, 0, 0, 0.12f}));
    EXPECT_TRUE(prefab->shadow_sprite->draw_before_parent);

    // Generating again releases the prefab and ground textures once each and builds one set.
    const uint32_t g2 = map->ground_sprite->texture.id;
    const uint32_t floor = prefab->floor_sprite->texture.id;
    _driver.deleted_ids.clear();
    generate("m_surf", true);
    // Each old texture is released exactly once, and only one prefab remains afterwards.
    EXPECT_EQ(std::count(_driver.deleted_ids.begin(), _driver.deleted_ids.end(), g2), 1);
    EXPECT_EQ(std::count(_driver.deleted_ids.begin(), _driver.deleted_ids.end(), floor), 1);
    EXPECT_EQ(KD_Map::get_instance()->prefab_container->get_child_count(), 1);
    EXPECT_EQ(KD_Map::get_prefab_table().size(), 1u);

    // Without graphics the clear colour goes back to black and nothing is drawn.
    generate("m_surf", false);
    // Black with full alpha.
    EXPECT_EQ(_driver.clear_color, (kgl_Color{0, 0, 0, 1}));
    EXPECT_TRUE(KD_Map::get_current_surfaces().empty());
    EXPECT_EQ(map->ground_sprite->texture.id, 0u);
}

// Two instances of pa share its floor and wall pictures through the cache.
TEST_F(MapVisualsTest, ClearingTheMapLeavesTexturesThatOtherSpritesDraw) {
    write_doc("pa", R"({"prefabSetup": {"title": "A", "floorTexture": "assets/f.png", "wallTexture": "assets/w.png"}})");
    write_doc("m_a", R"({"mapSetup": {"mapSurfaces": [
          {"surfaceTitle": "ground", "surfaceTexture": "assets/g.png", "surfacePos": [0, 0], "surfaceRect": [10, 10]}]},
        "mapPrefabs": [{"assetID": "pa"}, {"assetID": "pa"}]})");
    write_doc("m_empty", R"({"mapPrefabs": []})");
    use_documents(_docs.path());
    generate("m_a", true);
    const uint32_t floor = KD_Map::get_prefab(0)->floor_sprite->texture.id;
    const uint32_t wall = KD_Map::get_prefab(0)->wall_sprite->texture.id;
    const uint32_t ground = KD_Map::get_instance()->ground_sprite->texture.id;

    // A sprite of the renderer or the HUD draws the floor's and the ground's pictures too.
    auto* floor_user = new gm_Sprite();
    auto* ground_user = new gm_Sprite();
    wtree_get_root()->add_child(floor_user);
    wtree_get_root()->add_child(ground_user);
    // Loading by the same path yields the cached id, so these sprites hold extra uses of the map's
    // floor and ground pictures.
    floor_user->set_texture_path("assets/f.png");
    ground_user->set_texture_path("assets/g.png");
    ASSERT_EQ(floor_user->texture.id, floor);

    _driver.deleted_ids.clear();
    // Switching to an empty map drops the map's uses; only the wall, which no other sprite holds,
    // is deleted.
    generate("m_empty", true);
    EXPECT_EQ(_driver.deleted_ids, (std::vector<uint32_t>{wall}));  // the map's own picture goes

    // Once the other sprites let go, the textures go with them.
    wtree_get_root()->remove_child(floor_user);
    // Destroying the floor user and clearing the ground user's texture drop the last uses,
    // deleting the floor and then the ground in that order.
    floor_user->destroy_subtree();
    ground_user->set_texture({});
    EXPECT_EQ(_driver.deleted_ids, (std::vector<uint32_t>{wall, floor, ground}));
    EXPECT_EQ(_driver.created_paths.size(), 4u);  // grid, ground, floor, wall: each loaded once
}

TEST_F(MapVisualsTest, BuildingShadowsPopInAndRoofFade) {
    write_doc("phut", R"({"prefabSetup": {"title": "Hut", "isBuilding": true, "floorTexture": "assets/f.png",
        "roofTexture": "assets/r.png", "popInDistanceSquared": 500, "vCastDistanceMaxSquared": 10000}})");
    write_doc("m_hut", R"({"mapPrefabs": [{"assetID": "phut", "pos": [1000, 0]}]})");
    use_documents(_docs.path());
    // With shadows off, the generated hut gets no shadow picture.
    kd_map_set_shadows_enabled(false);
    generate("m_hut", true);
    KD_MapPrefab* hut = KD_Map::get_prefab(0);
    ASSERT_NE(hut, nullptr);
    EXPECT_EQ(hut->shadow_sprite->texture.id, 0u);  // shadows off
    EXPECT_EQ(hut->wall_sprite->draw_index, 0);

    kd_map_set_shadows_enabled(true);
    // The hut is generated again after shadows are turned on, and the prefab is looked up afresh
    // because generation replaced it.
    generate("m_hut", true);
    hut = KD_Map::get_prefab(0);
    // Both shadow sprites use the floor picture; the first is shifted left by 100 and the second
    // is drawn at alpha 0.18.
    EXPECT_EQ(hut->shadow_sprite->texture.id, hut->floor_sprite->texture.id);
    EXPECT_EQ(hut->shadow_sprite2->texture.id, hut->floor_sprite->texture.id);
    EXPECT_EQ(hut->shadow_sprite->draw_offset, (kv_vec2{-100, 0}));
    EXPECT_EQ(hut->shadow_sprite2->colour, (kgl_Color{0, 0, 0, 0.18f}));

    FixedView view;
    // The global view source is cleared again in TearDown.
    kd_map_set_view_source(&view);
    hut->_process(0.0f);  // no focus: nothing changes
    EXPECT_TRUE(hut->visible);

    view.focus = kv_vec2{0, 0};  // 1000 away, beyond 500
    hut->_process(0.0f);
    EXPECT_FALSE(hut->visible);

    view.focus = kv_vec2{700, 0};  // 300 away: visible, outside the fade distance (100)
    hut->_process(0.0f);
    EXPECT_TRUE(hut->visible);
    EXPECT_EQ(hut->roof_target_alpha, 1.0f);
    // The roof fader is found by its key on the prefab and eases at rate 16 towards the target
    // alpha.
    kv_smooth_value* fader = hut->find_smooth_value(KD_MapPrefab::ROOF_FADER);
    ASSERT_NE(fader, nullptr);
    EXPECT_EQ(fader->rate, 16.0f);
    EXPECT_TRUE(fader->enabled);
    EXPECT_EQ(fader->current, 0.5f);  // from the roof's alpha at start
    EXPECT_EQ(fader->target, 1.0f);
    // Each eased value is written into the roof's alpha.
    fader->current = 0.8f;
    // on_smooth_value copies the fader's current value into the roof's alpha.
    hut->on_smooth_value(fader);
    EXPECT_EQ(hut->roof_sprite->colour.a, 0.8f);

    view.focus = kv_vec2{950, 0};  // inside the fade distance
    hut->_process(0.0f);
    EXPECT_EQ(hut->roof_target_alpha, 0.5f);
    // Moving the target leaves the current value where it was, so the roof eases down from 0.8
    // instead of jumping.
    EXPECT_EQ(fader->current, 0.8f);
    EXPECT_EQ(fader->target, 0.5f);

    // set_roof_visible hides the roof sprite itself.
    hut->set_roof_visible(false);
    EXPECT_FALSE(hut->roof_sprite->visible);
}
