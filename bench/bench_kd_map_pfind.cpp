// Pathfinding on the map: building the navigation graph from the shipped arena's obstacles
// and asking for routes between random free points, beside generated maps of 10, 100 and
// 1,000 obstacles on the same 4000 x 3000 floor to show how a query grows with the obstacle
// count. The goal is a query well under 1 ms on the shipped map. Runs from the repository root.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "kavel/gmps/gmps_pfind.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_xcfg.h"
#include "libgame/kd_map/kd_map_config.h"
#include "libgame/kd_map/kd_prefab_config.h"

namespace {

// A convex outline in its own frame, plus the world position and angle in degrees that go to the
// pathfinder unchanged.
struct Obstacle {
    kv_PolyData points;
    kv_vec2 position;
    float angle = 0.0f;
};

// Counter-clockwise rotation by degrees, converted with pi/180. For example, (1, 0) turned by 90
// gives about (0, 1).
kv_vec2 rotated(kv_vec2 v, float degrees) {
    const float t = degrees * 0.017453292519943295f;
    return {v.x * std::cos(t) - v.y * std::sin(t), v.x * std::sin(t) + v.y * std::cos(t)};
}

// The document of an asset id, parsed straight from cfg/ (no user-data setup needed).
kv_XCFG document(const kv_str& asset_id) {
    std::ifstream in("cfg/" + asset_id + ".xcf", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    kv_XCFG cfg;
    cfg._load_text(text.str().data(), text.str().size());
    // Tags the parsed document with its id before the config readers see it.
    cfg.set_asset_id(asset_id);
    return cfg;
}

// Walks a prefab tree depth-first. Each entry's offset is turned by the parent's angle and added
// to the parent's position, and the angles add up. For example, a parent at (100, 0) turned 90
// places a child offset (10, 0) at about (100, 10), with angle 90 plus the child's own.
void collect(const KD_MapPrefabEntry& entry, kv_vec2 parent_pos, float parent_rot, std::vector<Obstacle>& out) {
    const kv_vec2 pos = parent_pos + rotated(entry.pos, parent_rot);
    const float rot = parent_rot + entry.rotation;
    // Each entry reads and parses its prefab file from disk again, with no caching.
    const KD_PrefabConfig prefab = KD_PrefabConfig::from_xcfg(document(entry.asset_id));
    for (const kv_PolyData& nav : prefab.nav_polys) out.push_back({nav, pos, rot});
    for (const KD_MapPrefabEntry& sub : prefab.subs) collect(sub, pos, rot, out);
}

const std::vector<Obstacle>& shipped_obstacles() {
    // A function-local static, so the map and prefab files are read only on first use and every
    // later benchmark shares the list.
    static const std::vector<Obstacle> obstacles = [] {
        std::vector<Obstacle> out;
        const KD_MapConfig map = KD_MapConfig::from_xcfg(document("m_unnamed04"));
        for (const KD_MapPrefabEntry& e : map.prefabs) collect(e, {0, 0}, 0, out);
        return out;
    }();
    return obstacles;
}

// One box or triangle of 20 to 80 units in each cell of a grid over the floor, turned at random.
std::vector<Obstacle> generated_obstacles(int count) {
    // Seeding with the count gives each size the same layout on every run.
    std::mt19937 rng(static_cast<uint32_t>(count));
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    // Picks a column count that makes the grid roughly 4:3 like the floor. For 100 obstacles:
    // sqrt(133.3) is 11.5, so 12 columns and (100+11)/12 = 9 rows, each cell about 333 x 333.
    const int columns = static_cast<int>(std::ceil(std::sqrt(count * 4.0 / 3.0)));
    const int rows = (count + columns - 1) / columns;
    const float cell_w = 4000.0f / static_cast<float>(columns), cell_h = 3000.0f / static_cast<float>(rows);
    std::vector<Obstacle> out;
    for (int i = 0; i < count; ++i) {
        // The half-size is 10 to 40, capped at 30% of the smaller cell side so a shape stays
        // inside its cell. For 1000 obstacles there are 37 x 28 cells of about 108 x 107, so the
        // cap is about 32.
        const float half = std::min(10.0f + 30.0f * unit(rng), std::min(cell_w, cell_h) * 0.3f);
        const kv_vec2 center{-2000.0f + (static_cast<float>(i % columns) + 0.5f) * cell_w,
                             -1500.0f + (static_cast<float>(i / columns) + 0.5f) * cell_h};
        // Every third obstacle is a triangle; the rest are squares.
        kv_PolyData shape = (i % 3 == 0) ? kv_PolyData{{-half, half}, {0, -half}, {half, half}}
                                         : kv_PolyData{{-half, -half}, {half, -half}, {half, half}, {-half, half}};
        out.push_back({shape, center, 360.0f * unit(rng)});
    }
    return out;
}

// The pathfinder state is global. This clear-add-build sequence must run before node_count,
// get_grown_obstacles or get_path see these obstacles.
void build(const std::vector<Obstacle>& obstacles) {
    gmps_pfind_clear();
    for (const Obstacle& o : obstacles) gmps_pfind_add_convex_obstacle(o.points, o.position, o.angle, {1, 1});
    gmps_pfind_build(8.0f);
}

// A point counts as inside a convex grown polygon when its edge cross products never take both
// signs, which includes lying on an edge. The grown vertices are compared against the point scaled
// by 10.
bool inside_grown(kv_vec2 p, const std::vector<std::vector<gmps_pf_point>>& grown) {
    for (const auto& poly : grown) {
        bool pos = false, neg = false;
        for (size_t i = 0; i < poly.size(); ++i) {
            const gmps_pf_point a = poly[i], b = poly[(i + 1) % poly.size()];
            const double cross = static_cast<double>(b.x - a.x) * (p.y * 10.0 - a.y) -
                                 static_cast<double>(b.y - a.y) * (p.x * 10.0 - a.x);
            if (cross > 0) pos = true;
            if (cross < 0) neg = true;
        }
        if (!(pos && neg)) return true;
    }
    return false;
}

// A fixed seed, with the range kept 100 units inside the floor edges. Points inside any grown
// obstacle are rejected and drawn again, so a given graph always yields the same endpoints.
std::vector<kv_vec2> free_points(size_t count) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> x(-1900.0f, 1900.0f), y(-1400.0f, 1400.0f);
    const auto grown = gmps_pfind_get_grown_obstacles();
    std::vector<kv_vec2> out;
    while (out.size() < count) {
        const kv_vec2 p{x(rng), y(rng)};
        if (!inside_grown(p, grown)) out.push_back(p);
    }
    return out;
}

void BM_BuildShippedMapGraph(benchmark::State& state) {
    const std::vector<Obstacle>& obstacles = shipped_obstacles();
    for (auto _ : state) build(obstacles);
    // These counters are set after the loop, so they describe the last build.
    state.counters["obstacles"] = static_cast<double>(obstacles.size());
    state.counters["nodes"] = static_cast<double>(gmps_pfind_node_count());
}
BENCHMARK(BM_BuildShippedMapGraph)->Unit(benchmark::kMillisecond);

// Builds once, before timing. Each iteration routes points[i] to points[i+1], with i stepping by 2
// and wrapping at 256, so the same 128 pairs repeat.
void run_queries(benchmark::State& state, const std::vector<Obstacle>& obstacles) {
    build(obstacles);
    const std::vector<kv_vec2> points = free_points(256);
    size_t i = 0, found = 0, queries = 0;
    for (auto _ : state) {
        const std::vector<kv_vec2> route = gmps_pfind_get_path(points[i % points.size()], points[(i + 1) % points.size()]);
        found += route.empty() ? 0 : 1;
        ++queries;
        i += 2;
    }
    // The max keeps the divisor at least 1 when no iteration ran.
    state.counters["found"] = static_cast<double>(found) / static_cast<double>(std::max<size_t>(queries, 1));
    state.counters["obstacles"] = static_cast<double>(obstacles.size());
}

void BM_RouteQueryShippedMap(benchmark::State& state) { run_queries(state, shipped_obstacles()); }
BENCHMARK(BM_RouteQueryShippedMap)->Unit(benchmark::kMicrosecond);

void BM_BuildGeneratedMapGraph(benchmark::State& state) {
    // Generated before the loop, so only the build is timed.
    const std::vector<Obstacle> obstacles = generated_obstacles(static_cast<int>(state.range(0)));
    for (auto _ : state) build(obstacles);
    state.counters["nodes"] = static_cast<double>(gmps_pfind_node_count());
}
BENCHMARK(BM_BuildGeneratedMapGraph)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_RouteQueryGeneratedMap(benchmark::State& state) {
    run_queries(state, generated_obstacles(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_RouteQueryGeneratedMap)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
