// The game's shipped documents under cfg/: every one parses, reads without a report, names files
// that exist, and makes a playable arena (weapon roster, buildings, free spawn points).
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "kavel/kv_polygon.h"
#include "kavel/kv_xcfg.h"
#include "libgame/kd_map/kd_map_config.h"
#include "libgame/kd_map/kd_prefab_config.h"
#include "libgame/sim2/s2_weapon_config.h"
#include "tests/support/test_env.h"

namespace {

// The gap that spawn points and the duel lane must keep from every obstacle edge; a spawn exactly
// 24 units outside a wall still passes.
constexpr float CHARACTER_CLEARANCE = 24.0f;

// Reads the first n bytes in binary mode. A missing file, or one shorter than n, leaves the stream
// failed, so the result is empty rather than partly filled; the callers rely on this to check
// sizes and signatures without extra tests.
std::string file_start(const std::string& path, size_t n) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(n, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(n));
    return in ? bytes : std::string();
}

::testing::AssertionResult is_png(const std::string& path) {
    // Compares the first eight bytes with the signature every PNG file starts with; a missing or
    // short file reads as empty and fails.
    if (file_start(path, 8) == std::string("\x89PNG\r\n\x1a\n", 8)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << path << " is missing or not a PNG file";
}

::testing::AssertionResult is_wav(const std::string& path) {
    // A WAV file is a RIFF container: bytes 0-3 hold "RIFF" and bytes 8-11 hold "WAVE", and the
    // chunk size between them is not checked.
    const std::string head = file_start(path, 12);
    if (head.size() == 12 && head.compare(0, 4, "RIFF") == 0 && head.compare(8, 4, "WAVE") == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << path << " is missing or not a WAV file";
}

// Width and height from a PNG file's header.
kv_vec2 png_size(const std::string& path) {
    // The width and height of the IHDR chunk follow the 8-byte signature, a 4-byte chunk length
    // and a 4-byte chunk type, so they sit at offsets 16 and 20; a short or missing file gives (0,
    // 0).
    const std::string head = file_start(path, 24);
    if (head.size() < 24) return {};
    // Big-endian 32-bit read: the bytes 00 00 02 00 fold to 512.
    auto be32 = [&](size_t at) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(head[at + i]);
        return static_cast<float>(v);
    };
    return {be32(16), be32(20)};
}

// Turns v counter-clockwise (with y up) by an angle in degrees; (10, 0) at 90 degrees comes out
// near (0, 10), inexact because of float pi.
kv_vec2 rotated(kv_vec2 v, float degrees) {
    const float r = degrees * KV_PI / 180.0f;
    return {v.x * std::cos(r) - v.y * std::sin(r), v.x * std::sin(r) + v.y * std::cos(r)};
}

float distance_to_segment(kv_vec2 p, kv_vec2 a, kv_vec2 b) {
    const kv_vec2 ab = b - a;
    const float len2 = ab.x * ab.x + ab.y * ab.y;
    // t is where p projects onto ab, as a fraction of its length, and clamping it to [0, 1] picks
    // the nearest point of the segment rather than of the line. With a=(0,0) and b=(10,0), p=(5,5)
    // gives t=0.5 and distance 5, while p=(-3,4) gives t=-0.3, clamped to 0, and distance 5 to a.
    // A zero-length segment uses t=0, the distance to a.
    float t = len2 > 0 ? ((p.x - a.x) * ab.x + (p.y - a.y) * ab.y) / len2 : 0.0f;
    t = std::fmax(0.0f, std::fmin(1.0f, t));
    const kv_vec2 d = p - (a + ab * t);
    return std::sqrt(d.x * d.x + d.y * d.y);
}

// The z component of (a - o) x (b - o): it is positive when b lies counter-clockwise of a around
// o, so its sign tells which side of the line through o and a point b is on.
float cross(kv_vec2 o, kv_vec2 a, kv_vec2 b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

float distance_between_segments(kv_vec2 p, kv_vec2 q, kv_vec2 a, kv_vec2 b) {
    // The segments properly cross when each one's endpoints lie on opposite sides of the other's
    // line, and then the distance is 0. Otherwise the nearest pair of points always includes an
    // endpoint, so the least of the four endpoint-to-segment distances is exact.
    const bool crossing = (cross(a, b, p) > 0) != (cross(a, b, q) > 0) && (cross(p, q, a) > 0) != (cross(p, q, b) > 0);
    if (crossing) return 0.0f;
    return std::fmin(std::fmin(distance_to_segment(p, a, b), distance_to_segment(q, a, b)),
                     std::fmin(distance_to_segment(a, p, q), distance_to_segment(b, p, q)));
}

bool inside(kv_vec2 p, const kv_PolyData& poly) {
    bool in = false;
    // Even-odd ray cast toward +x: each edge that straddles p's height and crosses to the right of
    // p flips the result. j trails i and starts at the last vertex, so the closing edge is
    // included, and because the straddle test comes first, the division runs only when the two y
    // values differ.
    for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
        if ((poly[i].y > p.y) != (poly[j].y > p.y) &&
            p.x < (poly[j].x - poly[i].x) * (p.y - poly[i].y) / (poly[j].y - poly[i].y) + poly[i].x)
            in = !in;
    }
    return in;
}

// Signed distance: negative inside the polygon.
float distance_to_polygon(kv_vec2 p, const kv_PolyData& poly) {
    float d = INFINITY;
    // The modulo wraps the last vertex back to the first so the closing edge counts; a point 5
    // units outside a square gives 5, and one 5 units inside gives -5.
    for (size_t i = 0; i < poly.size(); ++i) d = std::fmin(d, distance_to_segment(p, poly[i], poly[(i + 1) % poly.size()]));
    return inside(p, poly) ? -d : d;
}

KD_PrefabConfig read_prefab(const kv_str& asset_id) {
    // The asset lookup is dereferenced directly, so callers that take ids from documents check
    // kv_vfs_has_cfg_asset first.
    return KD_PrefabConfig::from_xcfg(*kv_vfs_get_cfg_asset(asset_id));
}

// Every navigation polygon of a placed prefab and its sub-prefabs, in world coordinates.
void collect_obstacles(const KD_MapPrefabEntry& entry, kv_vec2 parent_pos, float parent_rot,
                       std::vector<kv_PolyData>& out, int depth = 0) {
    // The depth cap stops a prefab that contains itself, directly or through others, from
    // recursing without end; a failed ASSERT in a void function returns from this call only.
    ASSERT_LT(depth, 8) << "sub-prefabs nest too deep at " << entry.asset_id;
    ASSERT_TRUE(kv_vfs_has_cfg_asset(entry.asset_id)) << entry.asset_id;
    // Transforms compose: the child's offset is turned by the parent's rotation before it is
    // added, and the rotations add. A parent at (100, 0) turned 90 degrees puts a child at local
    // (10, 0) near (100, 10), also turned 90 degrees.
    const kv_vec2 pos = parent_pos + rotated(entry.pos, parent_rot);
    const float rot = parent_rot + entry.rotation;
    const KD_PrefabConfig prefab = read_prefab(entry.asset_id);
    for (const kv_PolyData& local : prefab.nav_polys) {
        kv_PolyData world;
        // Each navigation vertex goes through the same rotate-then-offset step, giving world-space
        // polygons that can be compared with spawn points.
        for (const kv_vec2& v : local) world.push_back(pos + rotated(v, rot));
        out.push_back(world);
    }
    for (const KD_MapPrefabEntry& sub : prefab.subs) collect_obstacles(sub, pos, rot, out, depth + 1);
}

class ShippedContent : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test builds the asset set anew from the cfg directory, and any "ERROR" printed
        // while building fails it; TearDown clears the set, so no test sees another test's assets.
        const std::string out = kd_capture([] { kv_vfs_build_cfg_assets("cfg"); });
        EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    }
    void TearDown() override { kv_vfs_clear_cfg_assets(); }
    kd_TempUserData _user_data;
};

}  // namespace

TEST_F(ShippedContent, EveryDocumentParses) {
    const std::vector<kv_str> ids = kv_vfs_cfg_asset_ids();
    // An empty set would pass the loop without checking anything, so a run from the wrong working
    // directory fails here instead.
    ASSERT_FALSE(ids.empty());
    for (const kv_str& id : ids) {
        const kv_XCFG_Ref cfg = kv_vfs_get_cfg_asset(id);
        EXPECT_TRUE(cfg->is_loaded()) << id;
        EXPECT_GT(cfg->jdoc().MemberCount(), 0u) << id;
        // The prefix sorts each document into weapons, prefabs or maps; the prefab test selects by
        // "p_", so a misnamed prefab would escape its checks.
        EXPECT_TRUE(id.starts_with("w_") || id.starts_with("p_") || id.starts_with("m_")) << id;
    }
}

TEST_F(ShippedContent, WeaponsReadWithoutReportsAndNameExistingFiles) {
    std::vector<Sim_WeaponConfig> weapons;
    const std::string out = kd_capture([&] { weapons = sim_read_weapon_cfg_list(); });
    // Any printed text containing "ERROR", or "must be" on the next line, fails the test.
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    EXPECT_EQ(out.find("must be"), std::string::npos) << out;
    // At least five weapons must load; the roster test below names six.
    ASSERT_GE(weapons.size(), 5u);
    for (const Sim_WeaponConfig& w : weapons) {
        SCOPED_TRACE(w.asset_id);
        EXPECT_FALSE(w.setup.title.empty());
        EXPECT_FALSE(w.setup.category.empty());
        EXPECT_FALSE(w.setup.is_grenade_actuator);  // no grenade ships while grenades do nothing
        EXPECT_TRUE(is_png(w.render.full_texture));
        EXPECT_TRUE(is_png(w.render.top_texture));
        // Texture paths follow the asset id: w_smg must use assets/weapons/w_smg_full.png and
        // w_smg_top.png.
        EXPECT_EQ(w.render.full_texture, "assets/weapons/" + w.asset_id + "_full.png");
        EXPECT_EQ(w.render.top_texture, "assets/weapons/" + w.asset_id + "_top.png");
        // ASSERT rather than EXPECT: an empty clip list ends the test at the first such weapon.
        ASSERT_FALSE(w.audio.shot_sounds.clips.empty());
        ASSERT_FALSE(w.audio.distant_shot_sounds.clips.empty());
        for (const kv_str& clip : w.audio.shot_sounds.clips) EXPECT_TRUE(is_wav(clip));
        for (const kv_str& clip : w.audio.distant_shot_sounds.clips) EXPECT_TRUE(is_wav(clip));
        EXPECT_GT(w.stats.magazine_size, 0);
        EXPECT_GT(w.stats.actuate_interval, 0);
        EXPECT_GT(w.stats.reload_interval, 0);
        EXPECT_GT(w.stats.switch_interval, 0);
        EXPECT_GT(w.bullet_properties.travel_speed, 0);
        EXPECT_GT(w.bullet_properties.travel_distance, 0);
        EXPECT_GT(w.bullet_properties.damage, 0);
        EXPECT_GT(w.bullet_properties.knockback_damp, 0);
        // A rest position of zero for either arm counts as unset.
        EXPECT_NE(w.ik_rest_state.arm_left.position, (kv_vec2{0, 0}));
        EXPECT_NE(w.ik_rest_state.arm_right.position, (kv_vec2{0, 0}));
    }
}

// The roster a match needs, and a sane balance: from the first shot, every weapon kills a
// character of 100 health (every round hitting) in roughly half a second to a second and a half,
// except a weapon that fires all its pellets at once (the shotgun): one shot with every pellet
// hitting kills.
TEST_F(ShippedContent, WeaponRosterIsCompleteAndBalanced) {
    std::map<kv_str, Sim_WeaponConfig> by_id;
    kd_capture([&] {
        // Keyed by asset id, so a later document with the same id replaces an earlier one.
        for (const Sim_WeaponConfig& w : sim_read_weapon_cfg_list()) by_id[w.asset_id] = w;
    });
    // The expected fire mode of each weapon; a burst_shots of 0 counts as one projectile in the
    // sums below, and a burst with interval 0 fires all its pellets at once.
    const struct {
        const char* id;
        bool semi_automatic;
        int32_t burst_shots;
        float burst_interval;
    } roster[] = {
        {"w_pistol", true, 0, 0},      {"w_smg", false, 0, 0},     {"w_rifle", false, 0, 0},
        {"w_shotgun", true, 8, 0},     {"w_burst_rifle", true, 3, 0.1f}, {"w_marksman", true, 0, 0},
    };
    for (const auto& r : roster) {
        SCOPED_TRACE(r.id);
        // ASSERT stops at the first missing weapon, so by_id[r.id] below never inserts a default
        // entry.
        ASSERT_TRUE(by_id.count(r.id));
        const Sim_WeaponStats& s = by_id[r.id].stats;
        EXPECT_EQ(s.semi_automatic, r.semi_automatic);
        EXPECT_EQ(s.burst_shots, r.burst_shots);
        // FLOAT_EQ allows a few ulps of difference, so a 0.1 read from a document matches 0.1f.
        EXPECT_FLOAT_EQ(s.burst_shot_interval, r.burst_interval);
    }
    // A heavy weapon whose cool-down shows the bar (above half a second).
    EXPECT_GT(by_id["w_marksman"].stats.actuate_interval, 0.5f);

    for (const auto& [id, w] : by_id) {
        SCOPED_TRACE(id);
        // The damage one trigger pull deals with every projectile hitting; a burst_shots of 0
        // counts as one.
        const float per_shot = w.bullet_properties.damage * static_cast<float>(std::max(1, w.stats.burst_shots));
        // The pulls needed for 100 health, rounded up: damage 34 gives ceil(2.94) = 3.
        const int shots = static_cast<int>(std::ceil(100.0f / per_shot));
        // The first pull lands at time 0, so only the gaps between pulls count, plus the spacing
        // of the last burst's later shots. Damage 25 with no burst and a 0.15 s interval needs 4
        // pulls and takes 3 × 0.15 = 0.45 s; damage 12 in bursts of 3 spaced 0.1 s deals 36 a pull
        // and needs 3 pulls, taking 2 intervals plus 2 × 0.1.
        const float time_to_kill = static_cast<float>(shots - 1) * w.stats.actuate_interval +
                                   static_cast<float>(std::max(0, w.stats.burst_shots - 1)) * w.stats.burst_shot_interval;
        // A burst with zero spacing lands all at once, so it must kill with one pull and is exempt
        // from the time bounds.
        const bool instant_burst = w.stats.burst_shots > 0 && w.stats.burst_shot_interval == 0;
        if (instant_burst) {
            EXPECT_EQ(shots, 1) << "every pellet of one shot at point blank kills";
        } else {
            EXPECT_GE(time_to_kill, 0.4f);
            EXPECT_LE(time_to_kill, 1.5f);
        }
        // An instant burst costs one round; everything else one round per projectile.
        const int per_kill_rounds = instant_burst ? shots : shots * std::max(1, w.stats.burst_shots);
        EXPECT_LE(per_kill_rounds, w.stats.magazine_size) << "a full magazine kills one character";
    }
}

TEST_F(ShippedContent, PrefabsReadWithoutReportsAndBuildValidShapes) {
    int prefabs = 0;
    for (const kv_str& id : kv_vfs_cfg_asset_ids()) {
        // Only prefab documents are checked; SCOPED_TRACE adds the id to every failure below.
        if (!id.starts_with("p_")) continue;
        SCOPED_TRACE(id);
        ++prefabs;
        KD_PrefabConfig c;
        const std::string out = kd_capture([&] { c = read_prefab(id); });
        // Reading a valid prefab prints nothing at all, which is stricter than the weapon test's
        // search for particular words.
        EXPECT_TRUE(out.empty()) << out;
        EXPECT_FALSE(c.title.empty());
        for (const kv_str* texture : {&c.floor_texture, &c.shadow_texture, &c.wall_texture, &c.roof_texture})
            EXPECT_TRUE(texture->empty() || is_png(*texture)) << *texture;
        EXPECT_FALSE(c.wall_texture.empty());
        EXPECT_FALSE(c.boxes.empty() && c.circles.empty() && c.polygons.empty()) << "a prefab without colliders";
        for (const KD_PrefabBox& b : c.boxes) EXPECT_TRUE(b.rect.x > 0 && b.rect.y > 0);
        for (const KD_PrefabCircle& circle : c.circles) EXPECT_GT(circle.radius, 0);
        for (const KD_PrefabPoly& p : c.polygons)
            EXPECT_EQ(kv_triangulate_polygon(p.points).triangles.size(), p.points.size() - 2);
        if (c.is_building) {
            EXPECT_FALSE(c.roof_texture.empty());
            EXPECT_GT(c.roof_fade_distance_squared, 0);
        }
        if (!c.roof_sensor_poly.empty()) {
            EXPECT_EQ(kv_triangulate_polygon(c.roof_sensor_poly).triangles.size(), c.roof_sensor_poly.size() - 2);
        }
        // One navigation polygon per obstacle, each one the pathfinding set accepts.
        EXPECT_EQ(c.nav_polys.size(), c.boxes.size() + c.circles.size() + c.polygons.size());
        for (const kv_PolyData& nav : c.nav_polys) {
            EXPECT_GE(nav.size(), 3u);
            EXPECT_LE(nav.size(), 256u);
            // Each navigation outline takes 3 to 256 vertices and must yield at least one
            // triangle.
            EXPECT_FALSE(kv_triangulate_polygon(nav).triangles.empty());
        }
        for (const KD_MapPrefabEntry& sub : c.subs) EXPECT_TRUE(kv_vfs_has_cfg_asset(sub.asset_id)) << sub.asset_id;

        // Sprites are drawn centred on the prefab's origin: the wall picture must cover every
        // collider, and the roof picture the whole roof sensor.
        const kv_vec2 half = png_size(c.wall_texture) * 0.5f;
        // covered checks p within ±extent on both axes. Each collider's own half-size is first
        // taken off the picture's half-size: a 256 × 256 wall picture and a 64 × 32 box allow |x|
        // ≤ 96 and |y| ≤ 112. If the picture cannot be read, half is (0, 0), and any collider off
        // the origin fails.
        auto covered = [&](kv_vec2 p, kv_vec2 extent) { return std::fabs(p.x) <= extent.x && std::fabs(p.y) <= extent.y; };
        for (const KD_PrefabBox& b : c.boxes) EXPECT_TRUE(covered(b.pos, half - b.rect * 0.5f)) << b.pos.x << ", " << b.pos.y;
        for (const KD_PrefabCircle& circle : c.circles)
            EXPECT_TRUE(covered(circle.pos, half - kv_vec2{circle.radius, circle.radius}));
        for (const KD_PrefabPoly& p : c.polygons)
            for (const kv_vec2& v : p.points) EXPECT_TRUE(covered(v, half));
        if (!c.roof_texture.empty()) {
            const kv_vec2 roof_half = png_size(c.roof_texture) * 0.5f;
            // The roof sensor is checked the same way against the roof picture's half-size.
            for (const kv_vec2& v : c.roof_sensor_poly) EXPECT_TRUE(covered(v, roof_half));
        }
    }
    // At least five prefabs must have been seen, since with none every check above would pass
    // unseen.
    EXPECT_GE(prefabs, 5);
}

TEST_F(ShippedContent, DefaultMapIsTheArena) {
    // ASSERT stops the test before the unchecked lookup below.
    ASSERT_TRUE(kv_vfs_has_cfg_asset("m_unnamed04"));
    KD_MapConfig map;
    const std::string out = kd_capture([&] { map = KD_MapConfig::from_xcfg(*kv_vfs_get_cfg_asset("m_unnamed04")); });
    // Reading the map prints nothing at all.
    EXPECT_TRUE(out.empty()) << out;
    EXPECT_EQ(map.asset_id, "m_unnamed04");
    EXPECT_FALSE(map.setup.title.empty());
    EXPECT_TRUE(is_png("assets/maps/grid_128x.png"));
    EXPECT_GE(map.setup.grid_rect.x, 3500);
    EXPECT_GE(map.setup.grid_rect.y, 2500);

    int textured_grounds = 0;
    for (const KD_MapSurface& s : map.setup.surfaces) {
        EXPECT_GT(s.size.x * s.size.y, 0) << s.title;
        EXPECT_TRUE(s.texture.empty() || is_png(s.texture)) << s.texture;
        // Counts ground surfaces that carry a picture; exactly one must, while the other surfaces
        // may be untextured.
        if (s.title == "ground" && !s.texture.empty()) ++textured_grounds;
    }
    EXPECT_EQ(textured_grounds, 1);
    EXPECT_GE(map.setup.surfaces.size(), 3u);

    EXPECT_GT(map.setup.spawn_count, 0);
    ASSERT_EQ(map.setup.spawn_bounds.size(), 2u);
    // The two corners are the low and the high one, and the low one must be strictly smaller on
    // both axes.
    const kv_vec2 lo = map.setup.spawn_bounds[0], hi = map.setup.spawn_bounds[1];
    EXPECT_LT(lo.x, hi.x);
    EXPECT_LT(lo.y, hi.y);

    ASSERT_GE(map.setup.player_spawns.size(), 12u);
    for (size_t i = 0; i < map.setup.player_spawns.size(); ++i) {
        const kv_vec2 p = map.setup.player_spawns[i];
        EXPECT_TRUE(p.x >= lo.x && p.x <= hi.x && p.y >= lo.y && p.y <= hi.y) << "spawn " << i;
        // Each pair is compared once, with j < i: 12 spawns give 66 distance checks, and the
        // bounds test on each spawn is inclusive.
        for (size_t j = 0; j < i; ++j) {
            const kv_vec2 d = p - map.setup.player_spawns[j];
            EXPECT_GE(std::sqrt(d.x * d.x + d.y * d.y), 300.0f) << "spawns " << j << " and " << i << " too close";
        }
    }

    // At least three buildings with roofs, one holding a room with its own roof sensor.
    std::set<kv_str> buildings;
    bool room_inside_building = false;
    for (const KD_MapPrefabEntry& e : map.prefabs) {
        ASSERT_TRUE(kv_vfs_has_cfg_asset(e.asset_id)) << e.asset_id;
        const KD_PrefabConfig p = read_prefab(e.asset_id);
        if (!p.is_building || p.roof_texture.empty()) continue;
        // Keyed by asset id and position, so one building placed three times counts three times,
        // while two entries at the same spot count once.
        buildings.insert(e.asset_id + "@" + std::to_string(e.pos.x) + "," + std::to_string(e.pos.y));
        // Only direct sub-prefabs are searched; a room nested deeper would not count.
        for (const KD_MapPrefabEntry& sub : p.subs)
            if (!read_prefab(sub.asset_id).roof_sensor_poly.empty()) room_inside_building = true;
    }
    EXPECT_GE(buildings.size(), 3u);
    EXPECT_TRUE(room_inside_building);
}

TEST_F(ShippedContent, PlayerSpawnsAndItemAreaAreClearOfObstacles) {
    for (const char* id : {"m_unnamed04", "m_duel01"}) {
        SCOPED_TRACE(id);
        KD_MapConfig map;
        kd_capture([&] { map = KD_MapConfig::from_xcfg(*kv_vfs_get_cfg_asset(id)); });
        std::vector<kv_PolyData> obstacles;
        // Each placed prefab starts from the world origin with no rotation.
        for (const KD_MapPrefabEntry& e : map.prefabs) collect_obstacles(e, {0, 0}, 0, obstacles);
        // With more than eight polygons required, an empty or nearly empty obstacle set cannot
        // pass every distance check without testing anything.
        ASSERT_GT(obstacles.size(), 8u);
        ASSERT_GE(map.setup.player_spawns.size(), 2u);
        for (size_t i = 0; i < map.setup.player_spawns.size(); ++i) {
            const kv_vec2 p = map.setup.player_spawns[i];
            for (size_t k = 0; k < obstacles.size(); ++k)
                EXPECT_GE(distance_to_polygon(p, obstacles[k]), CHARACTER_CLEARANCE) << "spawn " << i << ", obstacle " << k;
        }
        // The item area lies inside the border: its corners are not beyond any border wall.
        for (const kv_vec2& corner : map.setup.spawn_bounds)
            for (const kv_PolyData& o : obstacles) EXPECT_GT(distance_to_polygon(corner, o), 0.0f);
    }
}

// The duel yard's two spawns face each other down an open lane that every shipped weapon's
// bullets cross: nothing stands within a character's width of the line between them.
TEST_F(ShippedContent, DuelSpawnsSeeEachOtherWithinEveryWeaponsRange) {
    KD_MapConfig map;
    kd_capture([&] { map = KD_MapConfig::from_xcfg(*kv_vfs_get_cfg_asset("m_duel01")); });
    ASSERT_EQ(map.setup.player_spawns.size(), 2u);
    const kv_vec2 a = map.setup.player_spawns[0], b = map.setup.player_spawns[1];
    std::vector<kv_PolyData> obstacles;
    for (const KD_MapPrefabEntry& e : map.prefabs) collect_obstacles(e, {0, 0}, 0, obstacles);
    for (const kv_PolyData& o : obstacles)
        for (size_t i = 0; i < o.size(); ++i) {
            const kv_vec2 p = o[i], q = o[(i + 1) % o.size()];
            // Every edge, the closing one included through the modulo, must stay 24 units from the
            // segment between the spawns; an edge that crosses the lane gives 0.
            EXPECT_GE(distance_between_segments(p, q, a, b), CHARACTER_CLEARANCE) << "an obstacle edge comes near the lane";
        }
    const kv_vec2 d = b - a;
    std::vector<Sim_WeaponConfig> weapons;
    kd_capture([&] { weapons = sim_read_weapon_cfg_list(); });
    ASSERT_FALSE(weapons.empty());
    for (const Sim_WeaponConfig& w : weapons)
        EXPECT_LT(std::sqrt(d.x * d.x + d.y * d.y), w.bullet_properties.travel_distance) << w.asset_id;
}

// The generated documents and pictures are committed; the tool must still produce exactly them,
// so that a change to the tool is never left half-applied.
TEST_F(ShippedContent, GeneratorReproducesTheCommittedContent) {
    const kd_TempDir out;
    // The tool writes into a fresh temporary directory, so the committed files in the working tree
    // stay as they are for the comparison.
    const kd_ProcessResult run = kd_run_process({"/usr/bin/python3", "tools/gen_content.py", out.path()}, {}, -1, 0, 120000);
    ASSERT_EQ(run.exit_status, 0) << run.output;
    int compared = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out.path())) {
        if (!entry.is_regular_file()) continue;
        const std::string relative = std::filesystem::relative(entry.path(), out.path()).string();
        // Relative paths resolve from the working directory, which must be the one holding the
        // committed content.
        EXPECT_EQ(kd_read_file(entry.path().string()), kd_read_file(relative)) << relative << " differs from the tool's output";
        ++compared;
    }
    // The tool must have produced more than 75 files, so an empty output cannot pass.
    EXPECT_GT(compared, 75);
    // And every shipped picture and sound comes from the tool: none is left over from an older
    // run or drawn by hand. The fonts are copied in by the build, not shipped.
    for (const auto& entry : std::filesystem::recursive_directory_iterator("assets")) {
        const std::string relative = entry.path().string();
        // rfind at position 0 is a prefix test; directories and files under assets/font_data/ are
        // skipped.
        if (!entry.is_regular_file() || relative.rfind("assets/font_data/", 0) == 0) continue;
        // The tool's tree mirrors the working tree, so joining the "assets/..." path to out.path()
        // names where the tool would have written the file.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(out.path()) / relative)) << relative << " is not made by the tool";
    }
}
