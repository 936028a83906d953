// The physics service beside raw Chipmunk on the same scene: stepping 500 dynamic circles
// among 2,000 static triangles (compared with cpSpaceStep), and 1,000 multirays (compared
// with cpSpaceSegmentQuery collecting the same hit data). Both sides run the same number of
// steps from the same start, so they simulate the same trajectory.
#include <chipmunk/chipmunk.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "kavel/gmps/physim_chipmunk.h"
#include "kavel/kv_msg.h"

namespace {

// Circles and rays are drawn from the seeded generator in scene(), so changing any of these counts
// also moves every later random draw.
constexpr int CIRCLES = 500;
constexpr int TRIANGLE_ROWS = 40;
constexpr int TRIANGLE_COLUMNS = 50;  // 2,000 triangles
// Triangle origins sit 40 units apart across a row and 50 apart between rows (40 × 1.25), and each
// triangle's legs are 12 units, so no two triangles touch; the last one, at row 39 and column 49,
// reaches (1982, 1972), inside WORLD.
constexpr float SPACING = 40.0f;
constexpr float WORLD = 2000.0f;
constexpr int RAYS = 1000;
constexpr int STEPS = 600;

struct Circle {
    kv_vec2 at, velocity;
};

// Built once and read by both the service scene and the raw scene, so the two sides start from
// identical bodies, shapes and rays.
struct Scene {
    kv_TriPolygon triangles;
    std::vector<Circle> circles;
    std::vector<std::pair<kv_vec2, kv_vec2>> rays;
    std::vector<std::pair<kv_vec2, kv_vec2>> walls;  // centre, size
};

const Scene& scene() {
    static const Scene s = [] {
        Scene out;
        for (int r = 0; r < TRIANGLE_ROWS; ++r) {
            for (int c = 0; c < TRIANGLE_COLUMNS; ++c) {
                // For example, row 1 and column 2 give the origin (2·40 + 10, 1·50 + 10) = (90,
                // 60).
                const kv_vec2 o{c * SPACING + 10, r * SPACING * 1.25f + 10};
                // Triangles index into the shared point list, so each one's indices start at the
                // count of points before its own three are added.
                const auto base = static_cast<int32_t>(out.triangles.points.size());
                out.triangles.points.insert(out.triangles.points.end(), {o, o + kv_vec2{12, 0}, o + kv_vec2{0, 12}});
                out.triangles.triangles.push_back({base, base + 1, base + 2});
            }
        }
        // A fixed seed makes every run draw the same scene. Circles are drawn first, four numbers
        // each (x, y, vx, vy), then rays, four numbers each; a braced list evaluates its elements
        // left to right, so this order holds.
        std::mt19937 rng(7);
        // Positions stay 30 units inside each edge, so a circle of radius 4 starts clear of the
        // walls.
        std::uniform_real_distribution<float> pos(30, WORLD - 30), vel(-120, 120);
        for (int i = 0; i < CIRCLES; ++i) out.circles.push_back({{pos(rng), pos(rng)}, {vel(rng), vel(rng)}});
        for (int i = 0; i < RAYS; ++i) out.rays.push_back({{pos(rng), pos(rng)}, {pos(rng), pos(rng)}});
        // Each wall is 100 thick and centred 50 outside an edge, so its inner face lies on that
        // edge; for example, the bottom wall spans y from -100 to 0. Walls are WORLD + 200 long,
        // so they overlap at the corners.
        out.walls = {{{WORLD / 2, -50}, {WORLD + 200, 100}},
                     {{WORLD / 2, WORLD + 50}, {WORLD + 200, 100}},
                     {{-50, WORLD / 2}, {100, WORLD + 200}},
                     {{WORLD + 50, WORLD / 2}, {100, WORLD + 200}}};
        return out;
    }();
    return s;
}

// Print hook that discards every message.
void quiet(const kv_str&, uint64_t) {}

// One static body carries all triangles as a single collider, four static bodies carry the walls,
// and each circle becomes its own dynamic body of radius 4.
std::unique_ptr<GMPS_Physim_Chipmunk> service_scene() {
    kv_set_print_hook(quiet);  // the library's banner
    auto api = std::make_unique<GMPS_Physim_Chipmunk>();
    api->space_create();
    const Scene& s = scene();
    const uint64_t ground = api->body_create(GMPS_BODY_STATIC);
    api->body_instantiate(ground);
    api->collider_instantiate_multri_collider(api->collider_create(ground), s.triangles);
    for (const auto& [centre, size] : s.walls) {
        const uint64_t wall = api->body_create(GMPS_BODY_STATIC);
        api->body_instantiate(wall);
        api->body_set_position(wall, centre);
        api->collider_instantiate_box_collider(api->collider_create(wall), size);
    }
    for (const Circle& c : s.circles) {
        const uint64_t b = api->body_create(GMPS_BODY_DYNAMIC);
        api->body_instantiate(b);
        api->body_set_position(b, c.at);
        api->body_set_velocity(b, c.velocity);
        api->collider_instantiate_circle_collider(api->collider_create(b), 4.0f);
    }
    return api;
}

// Owns the raw Chipmunk objects: the destructor removes and frees shapes before the bodies they
// are attached to, and frees the space last.
struct RawScene {
    cpSpace* space = nullptr;
    std::vector<cpBody*> bodies;
    std::vector<cpShape*> shapes;
    ~RawScene() {
        for (cpShape* shape : shapes) {
            cpSpaceRemoveShape(space, shape);
            cpShapeFree(shape);
        }
        for (cpBody* body : bodies) {
            cpSpaceRemoveBody(space, body);
            cpBodyFree(body);
        }
        cpSpaceFree(space);
    }
    // Every shape added through here gets friction 1 and mass 1.
    cpShape* add(cpShape* shape) {
        shapes.push_back(cpSpaceAddShape(space, shape));
        cpShapeSetFriction(shape, 1.0);
        cpShapeSetMass(shape, 1.0);
        return shape;
    }
    cpBody* add(cpBody* body) {
        bodies.push_back(cpSpaceAddBody(space, body));
        return body;
    }
};

// The same bodies and shapes with the same materials as the service makes.
std::unique_ptr<RawScene> raw_scene() {
    auto raw = std::make_unique<RawScene>();
    raw->space = cpSpaceNew();
    const Scene& s = scene();
    cpBody* ground = raw->add(cpBodyNewStatic());
    for (const auto& t : s.triangles.triangles) {
        // Converts the triangle's three point indices into Chipmunk vectors.
        const cpVect v[3] = {cpv(s.triangles.points[t[0]].x, s.triangles.points[t[0]].y),
                             cpv(s.triangles.points[t[1]].x, s.triangles.points[t[1]].y),
                             cpv(s.triangles.points[t[2]].x, s.triangles.points[t[2]].y)};
        raw->shapes.push_back(cpSpaceAddShape(raw->space, cpPolyShapeNew(ground, 3, v, cpTransformIdentity, 0.0)));
    }
    for (const auto& [centre, size] : s.walls) {
        cpBody* wall = raw->add(cpBodyNewStatic());
        cpBodySetPosition(wall, cpv(centre.x, centre.y));
        raw->add(cpBoxShapeNew(wall, size.x, size.y, 0.0));
    }
    for (const Circle& c : s.circles) {
        // Each circle body gets mass 1 and moment 1.
        cpBody* b = raw->add(cpBodyNew(1.0, 1.0));
        cpBodySetPosition(b, cpv(c.at.x, c.at.y));
        cpBodySetVelocity(b, cpv(c.velocity.x, c.velocity.y));
        raw->add(cpCircleShapeNew(b, 4.0, cpvzero));
    }
    return raw;
}

// Each iteration is one fixed step of the whole space.
void BM_Step_Service(benchmark::State& state) {
    auto api = service_scene();
    for (auto _ : state) api->iterate(FIXED_STEP);
    state.counters["bodies"] = static_cast<double>(api->body_count());
}

void BM_Step_RawChipmunk(benchmark::State& state) {
    auto raw = raw_scene();
    for (auto _ : state) cpSpaceStep(raw->space, FIXED_STEP);
}

// One hit's data, collected so that the raw side builds a result list like the service's.
struct RawHit {
    cpShape* shape;
    cpVect point, normal;
    double alpha;
};

// Segment query callback; `data` is the ray's hit vector.
void collect(cpShape* shape, cpVect point, cpVect normal, cpFloat alpha, void* data) {
    static_cast<std::vector<RawHit>*>(data)->push_back({shape, point, normal, alpha});
}

void BM_Multiray1000_Service(benchmark::State& state) {
    auto api = service_scene();
    size_t hits = 0;
    for (auto _ : state) {
        for (const auto& [from, to] : scene().rays) {
            // The raw side passes the same 4 and 1 as its filter's categories and mask, with group
            // 0.
            const GMPS_MultiRayResult r = api->space_cast_world_multiray(from, to, 4, 1);
            hits += r.hits.size();
            benchmark::DoNotOptimize(r.any_hit);
        }
    }
    // Mean hits over one pass of all 1,000 rays.
    state.counters["hits/iter"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

void BM_Multiray1000_RawChipmunk(benchmark::State& state) {
    auto raw = raw_scene();
    size_t hits = 0;
    for (auto _ : state) {
        for (const auto& [from, to] : scene().rays) {
            std::vector<RawHit> r;  // a fresh list per ray, like the service's result
            // Radius 0 makes the query a thin segment.
            cpSpaceSegmentQuery(raw->space, cpv(from.x, from.y), cpv(to.x, to.y), 0.0, cpShapeFilterNew(0, 4, 1),
                                collect, &r);
            hits += r.size();
            benchmark::DoNotOptimize(r.data());
        }
    }
    state.counters["hits/iter"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

}  // namespace

// Each repetition calls the function again and so rebuilds the scene, so every repetition runs 600
// steps from the same start; only mean, median and spread are reported.
BENCHMARK(BM_Step_Service)->Iterations(STEPS)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Step_RawChipmunk)->Iterations(STEPS)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Multiray1000_Service)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Multiray1000_RawChipmunk)->Unit(benchmark::kMicrosecond);
