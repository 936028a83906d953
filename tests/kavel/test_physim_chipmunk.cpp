/*
 * Tests GMPS_Physim_Chipmunk, the Chipmunk-backed physics API, through its id-based calls and
 * through gm_ scene nodes that drive the installed API. Bodies and colliders are records addressed
 * by ids that start at one and are never reused. A body must be instantiated into the space before
 * shapes can be made on it. Records outlive a space_destroy until they are freed. Misuse prints a
 * report naming the call and returns a neutral value such as NaN instead of aborting. While the
 * space steps or runs a query, changes are refused, and frees are deferred until it is done, which
 * the sensor callbacks here exercise.
 */
#include <cmath>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "kavel/gm_physics.h"
#include "kavel/gmps/physim_chipmunk.h"
#include "kavel/kv_msg.h"
#include "tests/support/test_env.h"

namespace {

// Records the sensor events of its body.
class SensorProbe : public gm_StaticBody {
public:
    // One entry per callback: entered is true for an enter and false for an exit.
    struct Event {
        bool entered;
        gm_Collider* sensor_owner;
        gm_PhysicsBody* other;
    };
    std::vector<Event> events;
    // An optional hook, run after each recorded event, so a test can act from inside the step that
    // raised it.
    std::function<void()> on_event;
    void _area_body_entered(gm_Collider* sensor_owner, gm_PhysicsBody* other) override {
        events.push_back({true, sensor_owner, other});
        if (on_event) on_event();
    }
    void _area_body_exited(gm_Collider* sensor_owner, gm_PhysicsBody* other) override {
        events.push_back({false, sensor_owner, other});
        if (on_event) on_event();
    }
};

class PhysimTest : public ::testing::Test {
protected:
    void SetUp() override {
        _api = std::make_unique<GMPS_Physim_Chipmunk>();
        // The new API is installed before the space is made; TearDown checks that destroying it
        // uninstalls it again.
        gmps_set_physim_api(_api.get());
        kd_capture([&] { _api->space_create(); });  // the library prints its banner once
    }
    void TearDown() override {
        // Destroying the API may print leak reports, so its output is captured.
        kd_capture([&] { _api.reset(); });
        // The destructor clears the installed API, so no later test reaches a freed object.
        EXPECT_EQ(gmps_get_physim_api(), nullptr);
    }

    // The order matters: instantiating puts the body in the space, and shapes can be made only on
    // an instantiated body, as the "shape on loose body" case shows.
    uint64_t body(int32_t type, kv_vec2 at) {
        const uint64_t id = _api->body_create(type);
        _api->body_instantiate(id);
        _api->body_set_position(id, at);
        return id;
    }
    // The size is the full width and height: a 20-wide box at x 100 has its left face at 90, as
    // the multiray test shows.
    uint64_t box(uint64_t body_id, kv_vec2 size) {
        const uint64_t id = _api->collider_create(body_id);
        _api->collider_instantiate_box_collider(id, size);
        return id;
    }
    // Advances the space by n fixed steps.
    void step(int n) {
        for (int i = 0; i < n; ++i) _api->iterate(FIXED_STEP);
    }

    std::unique_ptr<GMPS_Physim_Chipmunk> _api;
};

}  // namespace

// The id counters keep counting after frees: freed body 1 and collider 1 are followed by bodies 2
// and 3 and collider 2, while the counts cover only live records.
TEST_F(PhysimTest, IdsStartAtOneAndAreNeverReused) {
    EXPECT_EQ(_api->body_create(GMPS_BODY_DYNAMIC), 1u);
    EXPECT_EQ(_api->collider_create(1), 1u);
    _api->body_free(1);
    _api->collider_free(1);
    EXPECT_EQ(_api->body_create(GMPS_BODY_STATIC), 2u);
    EXPECT_EQ(_api->body_create(GMPS_BODY_KINEMATIC), 3u);
    EXPECT_EQ(_api->collider_create(2), 2u);
    EXPECT_EQ(_api->body_count(), 2u);
    EXPECT_EQ(_api->collider_count(), 1u);
    _api->collider_free(2);
    _api->body_free(2);
    _api->body_free(3);
}

TEST_F(PhysimTest, OperationsWithoutASpaceReportAndReturnNeutralValues) {
    // An API whose space was never created; each operation reports once, and getters answer NaN or
    // no hit.
    GMPS_Physim_Chipmunk bare;
    std::string out = kd_capture([&] {
        bare.iterate(FIXED_STEP);
        EXPECT_TRUE(std::isnan(bare.body_get_position(1).x));
        EXPECT_TRUE(std::isnan(bare.body_get_angle(1)));
        EXPECT_FALSE(bare.space_cast_world_ray({0, 0}, {1, 1}, ~0u, ~0u).hit);
        EXPECT_FALSE(bare.space_cast_world_multiray({0, 0}, {1, 1}, ~0u, ~0u).any_hit);
        bare.space_destroy();
    });
    EXPECT_EQ(out,
              "iterate(): no active physics space\n"
              "body_get_position(): no active physics space\n"
              "body_get_angle(): no active physics space\n"
              "space_cast_world_ray(): no active physics space\n"
              "space_cast_world_multiray(): no active physics space\n"
              "space_destroy(): no active physics space\n");
}

TEST_F(PhysimTest, BodyLookupsReportAndGettersAnswerNotANumber) {
    const uint64_t id = _api->body_create(GMPS_BODY_DYNAMIC);
    std::string out = kd_capture([&] {
        EXPECT_TRUE(std::isnan(_api->body_get_angle(id)));  // not instantiated yet
        const kv_vec2 v = _api->body_get_velocity(77);
        EXPECT_TRUE(std::isnan(v.x) && std::isnan(v.y));
        EXPECT_TRUE(std::isnan(_api->body_get_position(77).y));
        _api->body_instantiate(77);
        _api->body_set_position(77, {1, 1});
        _api->body_free(77);
        _api->collider_set_filter_bitmasks(77, 1, 1);  // colliders not found stay silent
    });
    // The angle of an id that was created but not instantiated reports "body not found", just like
    // the unknown id 77.
    EXPECT_EQ(out,
              "body_get_angle: body not found\n"
              "body_get_velocity: body not found\n"
              "body_get_position: body not found\n"
              "body_instantiate(): body not found\n"
              "body_set_position(): body not found\n"
              "body_free(): body not found\n");

    _api->body_instantiate(id);
    _api->body_set_angle(id, 90.0f);
    // The angle reads back in the same unit it was set in.
    EXPECT_NEAR(_api->body_get_angle(id), 90.0f, 1e-4f);
    _api->body_set_position(id, {12.5f, -3});
    EXPECT_EQ(_api->body_get_position(id), (kv_vec2{12.5f, -3}));
    _api->body_free(id);
}

TEST_F(PhysimTest, ImpulseMovesABodyByItsMassAndStaticBodiesKeepTheirs) {
    const uint64_t dyn = body(GMPS_BODY_DYNAMIC, {0, 0});
    // Mass 2 and moment 5; an impulse of 10 therefore gives a velocity of 10 / 2 = 5.
    _api->body_set_physical_material(dyn, {2.0f, 5.0f});
    _api->body_apply_impulse(dyn, {10, 0}, {0, 0});
    EXPECT_NEAR(_api->body_get_velocity(dyn).x, 5.0f, 1e-5f);
    step(60);
    // The test expects 60 steps at 5 units per second to cover 5 units, that is, one second.
    EXPECT_NEAR(_api->body_get_position(dyn).x, 5.0f, 1e-3f);

    const uint64_t fixed = body(GMPS_BODY_STATIC, {50, 50});
    // Giving a static body a material is accepted without a report, and the body still does not
    // move.
    const std::string out = kd_capture([&] { _api->body_set_physical_material(fixed, {3.0f, 3.0f}); });
    EXPECT_EQ(out, "");
    step(1);
    EXPECT_EQ(_api->body_get_position(fixed), (kv_vec2{50, 50}));
    _api->body_free(dyn);
    _api->body_free(fixed);
}

TEST_F(PhysimTest, DeletedBodiesKeepColliderRecordsUntilFreed) {
    const uint64_t b = body(GMPS_BODY_DYNAMIC, {0, 0});
    const uint64_t c1 = box(b, {10, 10});
    const uint64_t c2 = box(b, {4, 4});
    _api->collider_free(c1);  // its id stays in the body's list and is skipped later
    // Deleting takes the body and its remaining shapes out of the space but keeps the records: c2
    // still counts, and the ray finds nothing.
    _api->body_delete(b);
    EXPECT_EQ(_api->collider_count(), 1u);
    EXPECT_FALSE(_api->space_cast_world_ray({-50, 0}, {50, 0}, ~0u, ~0u).hit);
    _api->collider_free(c2);
    EXPECT_EQ(_api->collider_count(), 0u);
    // The body record goes only with body_free, after the delete.
    _api->body_free(b);
    EXPECT_EQ(_api->body_count(), 0u);
}

TEST_F(PhysimTest, MultirayThroughThreeBoxesHitsEachOnce) {
    std::vector<uint64_t> bodies;
    // Boxes 20 wide at x 100, 200 and 300 have left faces at 90, 190 and 290, so a 400-unit ray
    // enters them at fractions 0.225, 0.475 and 0.725, each with normal (-1, 0).
    for (float x : {100.0f, 200.0f, 300.0f}) {
        bodies.push_back(body(GMPS_BODY_STATIC, {x, 0}));
        box(bodies.back(), {20, 20});
    }
    const GMPS_MultiRayResult r = _api->space_cast_world_multiray({0, 0}, {400, 0}, ~0u, ~0u);
    ASSERT_TRUE(r.any_hit);
    ASSERT_EQ(r.hits.size(), 3u);
    std::vector<float> fractions;
    for (const GMPS_RayHit& h : r.hits) {
        EXPECT_TRUE(h.hit);
        EXPECT_EQ(h.normal, (kv_vec2{-1, 0}));
        EXPECT_NEAR(h.point.x, h.fraction * 400.0f, 1e-3f);
        fractions.push_back(h.fraction);
    }
    // Sorted here because the order of the hits is not checked.
    std::sort(fractions.begin(), fractions.end());
    EXPECT_NEAR(fractions[0], 90.0f / 400, 1e-5f);
    EXPECT_NEAR(fractions[1], 190.0f / 400, 1e-5f);
    EXPECT_NEAR(fractions[2], 290.0f / 400, 1e-5f);

    // A single ray stops at the nearest face.
    const GMPS_RayHit first = _api->space_cast_world_ray({0, 0}, {400, 0}, ~0u, ~0u);
    EXPECT_TRUE(first.hit);
    EXPECT_NEAR(first.fraction, 90.0f / 400, 1e-5f);
    EXPECT_EQ(first.point, (kv_vec2{90, 0}));

    // A ray at y 50 passes above the boxes, whose tops are at y 10.
    const GMPS_MultiRayResult miss = _api->space_cast_world_multiray({0, 50}, {400, 50}, ~0u, ~0u);
    EXPECT_FALSE(miss.any_hit);
    EXPECT_TRUE(miss.hits.empty());
}

TEST_F(PhysimTest, FiltersDecideWhichShapesARayHits) {
    const uint64_t wall = body(GMPS_BODY_STATIC, {100, 0});
    const uint64_t c = box(wall, {20, 20});
    // The shape takes category 2 and accepts every category.
    _api->collider_set_filter_bitmasks(c, 2, 0xFFFFFFFF);
    struct Case {
        uint32_t categories, mask;
        bool hit;
    };
    // A ray hits when its mask shares a bit with the shape's categories: mask 1 against 2 shares
    // none and misses, 2 hits, and 3 shares bit 2 and hits.
    for (const Case& k : std::vector<Case>{{0xFFFFFFFF, 1, false}, {0xFFFFFFFF, 2, true}, {4, 3, true}}) {
        EXPECT_EQ(_api->space_cast_world_ray({0, 0}, {200, 0}, k.categories, k.mask).hit, k.hit) << k.mask;
        EXPECT_EQ(_api->space_cast_world_multiray({0, 0}, {200, 0}, k.categories, k.mask).hits.size(),
                  k.hit ? 1u : 0u);
    }
    // The shape's mask must take the query's categories too.
    _api->collider_set_filter_bitmasks(c, 2, 1);
    // The shape's mask 1 shares no bit with query category 4, so it misses; query category 1
    // passes.
    EXPECT_FALSE(_api->space_cast_world_ray({0, 0}, {200, 0}, 4, 2).hit);
    EXPECT_TRUE(_api->space_cast_world_ray({0, 0}, {200, 0}, 1, 2).hit);
}

TEST_F(PhysimTest, SensorReportsEnterAndExitOnceEach) {
    auto* area = new SensorProbe();
    auto* sensor = new gm_CircleCollider();
    // The area has no position set, so the sensor circle of radius 20 sits on the mover's path
    // along y 0.
    sensor->radius = 20;
    area->add_child(sensor);
    sensor->set_sensor(true);

    auto* mover = new gm_RigidBody();
    auto* hull = new gm_BoxCollider();
    hull->size = {10, 10};
    mover->add_child(hull);
    mover->set_position({-100, 0});
    // The mover starts 100 units left of the sensor and crosses it within the 60 steps.
    mover->set_velocity({600, 0});

    // A second sensor crossing the first one makes no events.
    auto* ghost = new gm_RigidBody();
    auto* ghost_area = new gm_CircleCollider();
    ghost->add_child(ghost_area);
    ghost_area->set_sensor(true);
    ghost->set_position({0, 100});
    ghost->set_velocity({0, -600});

    step(60);
    // Exactly one enter and then one exit, both naming the sensor collider and the mover body.
    ASSERT_EQ(area->events.size(), 2u);
    EXPECT_TRUE(area->events[0].entered);
    EXPECT_FALSE(area->events[1].entered);
    for (const auto& e : area->events) {
        EXPECT_EQ(e.sensor_owner, sensor);
        EXPECT_EQ(e.other, mover);
    }
    EXPECT_GT(mover->get_position().x, 400.0f);  // a sensor does not stop what passes

    // destroy_subtree frees each node's body and collider records through the API, as the zero
    // counts confirm.
    ghost->destroy_subtree();
    mover->destroy_subtree();
    area->destroy_subtree();
    EXPECT_EQ(_api->body_count(), 0u);
    EXPECT_EQ(_api->collider_count(), 0u);
}

TEST_F(PhysimTest, ChangesFromInsideAStepAreRefused) {
    auto* area = new SensorProbe();
    auto* sensor = new gm_CircleCollider();
    area->add_child(sensor);
    sensor->set_sensor(true);
    const uint64_t other = body(GMPS_BODY_DYNAMIC, {0, 0});
    const uint64_t other_shape = box(other, {4, 4});
    const uint64_t still = body(GMPS_BODY_STATIC, {0, 100});

    std::string inner;
    // The hook runs inside the step, while the space is stepping.
    area->on_event = [&] {
        inner += kd_capture([&] {
            // Creating a record mid-step is allowed; instantiating it into the space is refused.
            const uint64_t made = _api->body_create(GMPS_BODY_DYNAMIC);
            _api->body_instantiate(made);
            _api->body_free(made);  // not in the space: freeing it is safe even now
            _api->collider_free(other_shape);
            _api->body_free(other);
            _api->body_set_position(still, {5, 5});
            _api->iterate(FIXED_STEP);
            _api->space_destroy();
            EXPECT_TRUE(_api->space_cast_world_ray({-50, 0}, {50, 0}, ~0u, ~0u).hit);  // queries are fine
        });
    };
    // The box at the origin overlaps the sensor, so the first step raises one enter and the hook
    // runs once.
    step(1);
    ASSERT_EQ(area->events.size(), 1u);
    for (const char* op : {"body_instantiate", "body_set_position", "iterate", "space_destroy"})
        EXPECT_NE(inner.find(std::string(op) + "(): refused while the physics space is stepping or running a query\n"),
                  std::string::npos)
            << op << "\n"
            << inner;
    // The refused set_position left still where it was.
    EXPECT_EQ(_api->body_get_position(still), (kv_vec2{0, 100}));
    // The two frees waited for the end of the step.
    for (const char* op : {"collider_free", "body_free"})
        EXPECT_EQ(kd_count_of(inner, std::string(op) +
                                         "(): the physics space is stepping or running a query; freed when it is done\n"),
                  1u)
            << op << "\n"
            << inner;
    EXPECT_EQ(_api->body_count(), 2u);  // the sensor's and still
    // Only the sensor's collider remains; other_shape went with the deferred free.
    EXPECT_EQ(_api->collider_count(), 1u);

    area->on_event = nullptr;
    _api->body_free(still);
    area->destroy_subtree();
}

TEST_F(PhysimTest, ObjectsFreedInsideAStepGoWhenItEndsAndGetNoMoreEvents) {
    // Two sensors overlap the mover from the start; whichever reports first frees the mover
    // object, so the other must not hear of it, and nothing of it is left after the step.
    auto make_area = [](kv_vec2 at) {
        auto* area = new SensorProbe();
        auto* sensor = new gm_CircleCollider();
        sensor->radius = 20;
        sensor->set_filter(256, GMPS_ALL_CATEGORIES);  // out of the way of the ray below
        area->add_child(sensor);
        sensor->set_sensor(true);
        // Sensors of radius 20 at x -5 and 5 both cover the mover at the origin from the start.
        area->set_position(at);
        return area;
    };
    SensorProbe* left = make_area({-5, 0});
    SensorProbe* right = make_area({5, 0});
    auto* mover = new gm_RigidBody();
    auto* hull = new gm_BoxCollider();
    hull->size = {10, 10};
    mover->add_child(hull);
    gm_PhysicsBody* freed = nullptr;
    for (SensorProbe* area : {left, right}) {
        // mover is captured by reference, so once the first hook sets it to null, the second does
        // nothing.
        area->on_event = [&] {
            if (!mover) return;
            freed = mover;
            mover->destroy_subtree();
            mover = nullptr;
        };
    }
    const std::string out = kd_capture([&] { step(1); });
    ASSERT_NE(freed, nullptr) << out;
    EXPECT_EQ(left->events.size() + right->events.size(), 1u);
    // Only the two areas' bodies and their sensor colliders remain.
    EXPECT_EQ(_api->body_count(), 2u) << out;
    EXPECT_EQ(_api->collider_count(), 2u) << out;
    // Mask 1 skips the sensors' category 256, so only the mover's hull could have been hit.
    EXPECT_FALSE(_api->space_cast_world_ray({0, -50}, {0, 50}, GMPS_ALL_CATEGORIES, 1).hit);

    // Two more steps bring no late exit event for the freed mover.
    kd_capture([&] { step(2); });
    EXPECT_EQ(left->events.size() + right->events.size(), 1u);
    left->destroy_subtree();
    right->destroy_subtree();
    EXPECT_EQ(_api->body_count(), 0u);
    EXPECT_EQ(_api->collider_count(), 0u);
}

TEST_F(PhysimTest, MisuseIsReportedInsteadOfAborting) {
    const uint64_t loose = _api->body_create(GMPS_BODY_DYNAMIC);  // never instantiated
    const uint64_t dyn = body(GMPS_BODY_DYNAMIC, {0, 0});
    const uint64_t gone = body(GMPS_BODY_STATIC, {0, 0});
    // gone stays a record but leaves the space, so later calls on it report that it was deleted.
    _api->body_delete(gone);

    struct Case {
        const char* what;
        std::function<void()> call;
        const char* report;
    };
    // Each non-finite input is rejected with a report naming the call.
    const float nan = NAN, inf = INFINITY;
    const std::vector<Case> cases = {
        {"unknown type", [&] { EXPECT_EQ(_api->body_create(7), 0u); }, "body_create(): unknown body type 7\n"},
        {"twice in space", [&] { _api->body_instantiate(dyn); }, "body_instantiate(): body is already in the physics space\n"},
        {"deleted instantiate", [&] { _api->body_instantiate(gone); }, "body_instantiate(): body was deleted\n"},
        {"deleted delete", [&] { _api->body_delete(gone); }, "body_delete(): body was deleted\n"},
        {"deleted move", [&] { _api->body_set_position(gone, {1, 1}); }, "body_set_position(): body was deleted\n"},
        {"deleted impulse", [&] { _api->body_apply_impulse(gone, {1, 1}, {0, 0}); }, "body_apply_impulse(): body was deleted\n"},
        {"shape on loose body", [&] { box(loose, {5, 5}); }, "collider_instantiate_box_collider(): body is not in the physics space\n"},
        {"shape on deleted body", [&] { box(gone, {5, 5}); }, "collider_instantiate_box_collider(): body is not in the physics space\n"},
        {"shape without body", [&] { box(999, {5, 5}); }, "collider_instantiate_box_collider(): body not found\n"},
        {"nan position", [&] { _api->body_set_position(dyn, {nan, 0}); }, "body_set_position(): value is not finite\n"},
        {"inf angle", [&] { _api->body_set_angle(dyn, inf); }, "body_set_angle(): value is not finite\n"},
        {"nan velocity", [&] { _api->body_set_velocity(dyn, {0, nan}); }, "body_set_velocity(): value is not finite\n"},
        {"inf impulse", [&] { _api->body_apply_impulse(dyn, {inf, 0}, {0, 0}); }, "body_apply_impulse(): value is not finite\n"},
        {"nan mass", [&] { _api->body_set_physical_material(dyn, {nan, 1}); }, "body_set_physical_material(): mass and moment must be finite and positive\n"},
        {"zero moment", [&] { _api->body_set_physical_material(dyn, {1, 0}); }, "body_set_physical_material(): mass and moment must be finite and positive\n"},
        {"nan step", [&] { _api->iterate(nan); }, "iterate(): the time step must be finite and not negative\n"},
        {"nan ray", [&] { _api->space_cast_world_ray({nan, 0}, {1, 1}, ~0u, ~0u); }, "space_cast_world_ray(): value is not finite\n"},
        {"zero radius", [&] {
             const uint64_t c = _api->collider_create(dyn);
             _api->collider_instantiate_circle_collider(c, 0.0f);
             _api->collider_free(c);
         }, "collider_instantiate_circle_collider(): the radius must be finite and positive\n"},
        {"nan box", [&] { box(dyn, {nan, 3}); }, "collider_instantiate_box_collider(): the size must be finite and positive\n"},
        {"flat polygon", [&] {
             const uint64_t c = _api->collider_create(dyn);
             // Four points on one line enclose no area.
             _api->collider_instantiate_poly_collider(c, {{0, 0}, {1, 1}, {2, 2}, {3, 3}});
         }, "collider_instantiate_poly_collider(): the polygon has no area\n"},
        {"too few points", [&] {
             const uint64_t c = _api->collider_create(dyn);
             // An empty point list gives the same report as a flat one.
             _api->collider_instantiate_poly_collider(c, {});
         }, "collider_instantiate_poly_collider(): the polygon has no area\n"},
        {"bad triangle index", [&] {
             const uint64_t c = _api->collider_create(dyn);
             // Index 3 lies outside points 0 to 2.
             _api->collider_instantiate_multri_collider(c, {{{0, 0}, {1, 0}, {0, 1}}, {{0, 1, 3}}});
         }, "collider_instantiate_multri_collider(): triangle index 3 is outside the 3 points\n"},
        {"negative mass", [&] {
             const uint64_t c = box(dyn, {2, 2});
             _api->collider_set_physical_material(c, {-1, 1});
         }, "collider_set_physical_material(): the mass must be finite and not negative\n"},
        {"negative friction", [&] {
             const uint64_t c = box(dyn, {2, 2});
             _api->collider_set_physical_material2(c, {-1, 0});
         }, "collider_set_physical_material2(): friction and elasticity must be finite and not negative\n"},
    };
    for (const Case& c : cases) {
        // Reports are matched as substrings, so other output around them is tolerated.
        const std::string out = kd_capture(c.call);
        EXPECT_NE(out.find(c.report), std::string::npos) << c.what << ": " << out;
    }

    // A second instantiation of the same collider is refused; its first shape stays.
    const uint64_t twice = box(dyn, {6, 6});
    std::string out = kd_capture([&] { _api->collider_instantiate_circle_collider(twice, 3); });
    // The second instantiation is refused with a report.
    EXPECT_NE(out.find("collider already has its shapes"), std::string::npos) << out;

    // Nothing above left the body unfit to simulate.
    _api->body_set_velocity(dyn, {1, 0});
    step(2);
    EXPECT_FALSE(std::isnan(_api->body_get_position(dyn).x));
    // y stays exactly 0, so no rejected value reached the body.
    EXPECT_EQ(_api->body_get_position(dyn).y, 0.0f);
    kd_capture([&] { _api.reset(); });  // frees the leaked records, including the loose body
}

TEST_F(PhysimTest, DynamicBodyStaysSimulableWhenItsShapesLoseTheirMass) {
    const uint64_t b = body(GMPS_BODY_DYNAMIC, {0, 0});
    const uint64_t c = box(b, {10, 10});
    _api->collider_set_physical_material(c, {0.0f, 1.0f});  // no shape weighs anything now
    step(2);
    const uint64_t tri = _api->collider_create(b);
    // The second triangle (0,0), (4,0), (8,0) lies on one line and is left out; the first carries
    // mass 2 below.
    _api->collider_instantiate_multri_collider(tri, kv_TriPolygon{{{0, 0}, {4, 0}, {0, 4}, {8, 0}}, {{0, 1, 2}, {0, 1, 3}}});
    _api->collider_set_physical_material(tri, {2.0f, 1.0f});
    _api->collider_free(tri);  // the last massive shape goes
    _api->collider_free(c);
    // With only the body's unit mass left, an impulse of 3 gives the velocity of 3 checked below.
    _api->body_apply_impulse(b, {3, 0}, {0, 0});
    step(2);
    EXPECT_NEAR(_api->body_get_velocity(b).x, 3.0f, 1e-4f);  // the body's own unit mass took over
    _api->body_free(b);
}

TEST_F(PhysimTest, DegenerateTrianglesAreLeftOut) {
    const uint64_t b = body(GMPS_BODY_STATIC, {0, 0});
    const uint64_t c = _api->collider_create(b);
    std::string out = kd_capture([&] {
        // Triangle 0, 1, 3 joins (0,0), (10,0) and (20,0) on one line, so it has no area and is
        // dropped with one report.
        _api->collider_instantiate_multri_collider(
            c, kv_TriPolygon{{{0, 0}, {10, 0}, {0, 10}, {20, 0}}, {{0, 1, 2}, {0, 1, 3}}});
    });
    EXPECT_EQ(out, "collider_instantiate_multri_collider(): 1 triangles without area were left out\n");
    // A vertical ray at x 2 crosses the kept triangle; at x 15 lay only the dropped one, so that
    // ray misses.
    EXPECT_TRUE(_api->space_cast_world_ray({2, -5}, {2, 5}, ~0u, ~0u).hit);
    EXPECT_FALSE(_api->space_cast_world_ray({15, -5}, {15, 5}, ~0u, ~0u).hit);
    _api->collider_free(c);
    _api->body_free(b);
}

TEST_F(PhysimTest, LeaksAreReportedByDestroyAndAgainByTheDestructor) {
    const uint64_t a = body(GMPS_BODY_DYNAMIC, {0, 0});
    body(GMPS_BODY_STATIC, {5, 5});
    box(a, {2, 2});
    // space_destroy reports the one collider and two bodies still held, and the destructor reports
    // them again, so each line appears twice.
    const std::string out = kd_capture([&] {
        _api->space_destroy();
        _api.reset();
    });
    EXPECT_EQ(kd_count_of(out, "GMPS: 1 collider shapes were not freed upon exit!\n"), 2u) << out;
    EXPECT_EQ(kd_count_of(out, "GMPS: 2 bodys were not freed upon exit!\n"), 2u) << out;
}

TEST_F(PhysimTest, RecordsOutliveTheirSpaceSafely) {
    const uint64_t a = body(GMPS_BODY_DYNAMIC, {0, 0});
    const uint64_t c = box(a, {2, 2});
    // The records outlive the space; freeing them afterwards prints nothing.
    kd_capture([&] { _api->space_destroy(); });
    const std::string out = kd_capture([&] {
        _api->collider_free(c);
        _api->body_free(a);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(_api->body_count(), 0u);
}

TEST_F(PhysimTest, SecondSpaceStallsAndReplacesTheFirst) {
    const uint64_t a = body(GMPS_BODY_DYNAMIC, {3, 3});
    box(a, {2, 2});
    // Creating a space while one exists raises a stall request with code 1 instead of aborting,
    // and the new space replaces the old one.
    kd_capture([&] { _api->space_create(); });
    EXPECT_TRUE(kv_stall_requested());
    EXPECT_EQ(kv_stall_code(), 1);
    EXPECT_EQ(kv_stall_message(),
              "More than one physics API was created. Only one instance of _GMPS_Physim_API should be allocated at "
              "any given time!");
    // The old body left with the old space; the new space is empty and works.
    const std::string out = kd_capture([&] { EXPECT_TRUE(std::isnan(_api->body_get_position(a).x)); });
    EXPECT_EQ(out, "body_get_position: body not found\n");
    // A ray through the old body's position at y 3 finds no shape in the new space.
    EXPECT_FALSE(_api->space_cast_world_ray({-10, 3}, {10, 3}, ~0u, ~0u).hit);
    const uint64_t b = body(GMPS_BODY_DYNAMIC, {0, 0});
    step(1);
    _api->body_free(b);
}
