/*
 * Tests the game's physics nodes against the Chipmunk-backed physics api, and the polygon
 * triangulation they use. The fixture installs the api and its space, a video driver that records
 * debug shapes, and the world tree. TearDown tears them down in reverse and fails the test if any
 * body or collider outlived it. Tests build body and collider trees, then look into the space with
 * ray casts, and step the tree twice so that positions are first committed and then pushed. Debug
 * drawing is checked as the driver's recorded strings.
 */
#include <cmath>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "kavel/gm_physics.h"
#include "kavel/gmps/physim_chipmunk.h"
#include "kavel/kgl/kgl_video_null.h"
#include "kavel/kv_polygon.h"
#include "kavel/kv_wmgr.h"
#include "kavel/kv_wtree.h"
#include "tests/support/test_env.h"

namespace {

// Keeps the queued debug shapes.
class RecordingDriver : public kgl_VideoDriver_Null {
public:
    // One string per queued shape, in call order; the drawing test compares the whole list at
    // once.
    std::vector<std::string> calls;
    // Rotation is rounded to whole degrees with lround, so float error near 0 still prints "r0".
    // Size uses std::to_string's six decimals, giving for example "6.000000x4.000000".
    void queue_rect(kv_vec2 p, kv_vec2 size, kgl_Color c, float rotation, kv_vec2) override {
        calls.push_back(describe("rect", p, c) + " " + std::to_string(size.x) + "x" + std::to_string(size.y) + " r" +
                        std::to_string(static_cast<int>(std::lround(rotation))));
    }
    // The radius is truncated to an int, so 3.9 would print as 3.
    void queue_circle(kv_vec2 p, float radius, kgl_Color c, kv_vec2) override {
        calls.push_back(describe("circle", p, c) + " " + std::to_string(static_cast<int>(radius)));
    }
    // Records the position argument p and the number of points, not the points themselves.
    void queue_polygon(const std::vector<kv_vec2>& pts, kgl_Color c, kv_vec2 p, float, kv_vec2) override {
        calls.push_back(describe("poly", p, c) + " " + std::to_string(pts.size()));
    }

private:
    // Coordinates are truncated toward zero. Only the exact colour {1,0,0,1} prints "red"; any
    // other colour prints "other".
    static std::string describe(const char* kind, kv_vec2 p, kgl_Color c) {
        return std::string(kind) + " @" + std::to_string(static_cast<int>(p.x)) + "," +
               std::to_string(static_cast<int>(p.y)) + (c == kgl_Color{1, 0, 0, 1} ? " red" : " other");
    }
};

class GmPhysicsTest : public ::testing::Test {
protected:
    // The api is installed before its space is created, and the tree is set up last. TearDown
    // reverses this order.
    void SetUp() override {
        gmps_set_physim_api(&_api);
        kd_capture([&] { _api.space_create(); });
        kv_wmgr_set_video_driver(&_driver);
        wtree_init();
    }
    // The tree goes first, so its bodies and colliders are freed before the counts are read. A
    // nonzero count means a test left a body or collider behind. The space is destroyed only after
    // those checks.
    void TearDown() override {
        kd_capture([] { wtree_teardown(); });
        kv_wmgr_set_video_driver(nullptr);
        EXPECT_EQ(_api.body_count(), 0u);
        EXPECT_EQ(_api.collider_count(), 0u);
        kd_capture([&] { _api.space_destroy(); });
        gmps_set_physim_api(nullptr);
    }
    // The defaults of ~0u accept every category and mask. Only whether something was hit is
    // returned.
    bool hits(kv_vec2 from, kv_vec2 to, uint32_t categories = ~0u, uint32_t mask = ~0u) {
        return _api.space_cast_world_ray(from, to, categories, mask).hit;
    }

    GMPS_Physim_Chipmunk _api;
    RecordingDriver _driver;
};

// The caller owns the box until it is added as a child; after that, the parent's destroy_subtree
// frees it.
gm_BoxCollider* new_box(kv_vec2 size) {
    auto* box = new gm_BoxCollider();
    box->size = size;
    return box;
}

// Cross product of (b-a) and (c-a). For {0,0},{4,0},{0,4} it is 4*4 - 0*0 = 16, i.e. area 8; it is
// positive only for the winding the triangulation keeps.
float twice_area(const kv_PolyData& p, const std::array<int32_t, 3>& t) {
    const kv_vec2 a = p[t[0]], b = p[t[1]], c = p[t[2]];
    return (c.y - a.y) * (b.x - a.x) - (b.y - a.y) * (c.x - a.x);
}

}  // namespace

// The body is never added to the tree, yet its shape exists. The 10x10 box is centred on the
// origin, so a ray from x=-20 first meets it at x=-5.
TEST_F(GmPhysicsTest, AnUnattachedBodyIsInTheSpaceAtTheOrigin) {
    auto* body = new gm_StaticBody();
    auto* box = new_box({10, 10});
    body->add_child(box);
    const GMPS_RayHit hit = _api.space_cast_world_ray({-20, 0}, {20, 0}, ~0u, ~0u);
    ASSERT_TRUE(hit.hit);
    EXPECT_EQ(hit.body_owner, body);
    EXPECT_EQ(hit.collider_owner, box);
    EXPECT_EQ(hit.point, (kv_vec2{-5, 0}));
    body->destroy_subtree();
}

TEST_F(GmPhysicsTest, ColliderMakesItsShapeOnlyUnderABody) {
    auto* plain = new gm_Object();
    auto* box = new_box({10, 10});
    plain->add_child(box);  // inert under a plain object
    // A collider_id of 0 means no shape was made in the space.
    EXPECT_EQ(box->collider_id, 0u);
    EXPECT_EQ(box->body, nullptr);
    EXPECT_FALSE(hits({-20, 0}, {20, 0}));

    auto* body = new gm_RigidBody();
    plain->remove_child(box);
    body->add_child(box);
    EXPECT_NE(box->collider_id, 0u);
    EXPECT_EQ(box->body, body);
    EXPECT_TRUE(hits({-20, 0}, {20, 0}));

    // Re-attaching frees the old shape before making the new one.
    auto* other = new gm_StaticBody();
    other->set_position({100, 0});
    body->remove_child(box);
    other->add_child(box);
    // A single collider proves the shape under the old body was freed rather than kept.
    EXPECT_EQ(_api.collider_count(), 1u);
    EXPECT_FALSE(hits({-20, 0}, {20, 0}));
    EXPECT_TRUE(hits({80, 0}, {120, 0}));

    // Every object here is freed, including the now empty plain object, so that TearDown's counts
    // reach zero.
    plain->destroy_subtree();
    body->destroy_subtree();
    other->destroy_subtree();
}

TEST_F(GmPhysicsTest, ColliderWorksWhetherItsBodyJoinsTheTreeBeforeOrAfter) {
    // Body already in the tree, collider attached afterwards.
    auto* early = new gm_StaticBody();
    wtree_get_root()->add_child(early);
    early->position = {0, 100};
    early->add_child(new_box({10, 10}));
    // Collider attached first, body put into the tree afterwards.
    auto* late = new gm_StaticBody();
    late->add_child(new_box({10, 10}));
    late->position = {0, 200};
    wtree_get_root()->add_child(late);

    // The first pass commits the positions, the second pushes them.
    wtree_fixed_step(FIXED_STEP);
    wtree_fixed_step(FIXED_STEP);
    EXPECT_EQ(early->get_position(), (kv_vec2{0, 100}));
    EXPECT_EQ(late->get_position(), (kv_vec2{0, 200}));
    EXPECT_TRUE(hits({-20, 100}, {20, 100}));
    EXPECT_TRUE(hits({-20, 200}, {20, 200}));
    // Neither body is left at the origin, where both stood before the passes.
    EXPECT_FALSE(hits({-20, 0}, {20, 0}));
}

TEST_F(GmPhysicsTest, FiltersSetBeforeOrAfterAttachingApply) {
    auto* body = new gm_StaticBody();
    auto* before = new_box({10, 10});
    before->set_filter(2, 0xFFFFFFFF);  // stored, applied at attach
    body->add_child(before);
    // Here the last argument is the ray's mask: mask 1 excludes the box's category 2, so the ray
    // misses.
    EXPECT_FALSE(hits({-20, 0}, {20, 0}, ~0u, 1));
    EXPECT_TRUE(hits({-20, 0}, {20, 0}, ~0u, 2));

    before->set_filter(1, 0xFFFFFFFF);  // applied at once
    EXPECT_TRUE(hits({-20, 0}, {20, 0}, ~0u, 1));
    EXPECT_FALSE(hits({-20, 0}, {20, 0}, ~0u, 2));
    EXPECT_EQ(before->categories, 1u);
    body->destroy_subtree();
}

TEST_F(GmPhysicsTest, CircleColliderDefaultsToRadiusTen) {
    auto* body = new gm_StaticBody();
    body->add_child(new gm_CircleCollider());
    // 9.5 lies inside the default radius of 10, 10.5 just outside.
    EXPECT_TRUE(hits({-20, 9.5f}, {20, 9.5f}));
    EXPECT_FALSE(hits({-20, 10.5f}, {20, 10.5f}));
    body->destroy_subtree();
}

TEST_F(GmPhysicsTest, TreeFollowsParentsAndStepsTheSpaceBetweenItsPasses) {
    auto* parent = new gm_Object();
    auto* body = new gm_RigidBody();
    body->add_child(new_box({4, 4}));
    parent->add_child(body);
    wtree_get_root()->add_child(parent);
    parent->position = {50, 0};
    parent->rotation = 90;
    body->position = {10, 0};
    wtree_fixed_step(FIXED_STEP);
    wtree_fixed_step(FIXED_STEP);
    const kv_vec2 p = body->get_position();
    // The parent's 90 degree turn makes the child's offset (10,0) into (0,10); adding the parent's
    // (50,0) gives (50,10).
    EXPECT_NEAR(p.x, 50, 1e-4);
    EXPECT_NEAR(p.y, 10, 1e-4);
    EXPECT_NEAR(_api.body_get_angle(body->body_id), 90, 1e-3);

    // The step between the passes moves the body by its velocity.
    body->set_velocity({60, 0});
    wtree_fixed_step(FIXED_STEP);
    // One step at 60 units per second moving 1 unit holds only if FIXED_STEP is about 1/60 s.
    EXPECT_NEAR(body->get_position().x, 51, 1e-3);
    EXPECT_NEAR(body->get_velocity().x, 60, 1e-3);
}

TEST_F(GmPhysicsTest, TriPolyColliderAndDebugDrawing) {
    auto* body = new gm_StaticBody();
    body->set_position({100, 0});
    auto* poly = new gm_TriPolyCollider();
    const kv_TriPolygon tri = kv_triangulate_polygon({{0, 0}, {10, 0}, {10, 10}, {0, 10}});
    poly->points = tri.points;
    poly->triangles = tri.triangles;
    poly->triangle_colors = {kgl_Color{1, 0, 0, 1}};  // the second triangle has none and is drawn red
    poly->debug_draw = true;
    auto* box = new_box({6, 4});
    box->debug_draw = true;
    auto* circle = new gm_CircleCollider();
    circle->radius = 3;
    auto* quiet = new gm_CircleCollider();
    for (gm_Object* c : std::initializer_list<gm_Object*>{poly, box, circle, quiet}) body->add_child(c);
    // Set after attaching and still honoured; quiet never sets it and queues nothing.
    circle->debug_draw = true;
    EXPECT_TRUE(hits({105, -5}, {105, 20}));

    // Drawing happens in each collider's _process, which queues its shapes on the recording
    // driver.
    for (gm_Collider* c : std::initializer_list<gm_Collider*>{poly, box, circle, quiet}) c->_process(0.0f);
    // Each of the square's two triangles is queued as a 3-point polygon. The box and the circle
    // appear at their body's position, 100,0.
    EXPECT_EQ(_driver.calls, (std::vector<std::string>{"poly @0,0 red 3", "poly @0,0 red 3", "rect @100,0 red 6.000000x4.000000 r0",
                                                       "circle @100,0 red 3"}));
    body->destroy_subtree();
}

TEST(Triangulate, ConvexConcaveReversedAndDegenerateOutlines) {
    struct Case {
        const char* what;
        kv_PolyData outline;
        size_t triangles;  // 0: the triangulation fails
        float area;
    };
    // The area column is the outline's own area, e.g. the L is a 20x20 square minus a 10x10
    // corner, so 300.
    const std::vector<Case> cases = {
        {"triangle", {{0, 0}, {4, 0}, {0, 4}}, 1, 8},
        {"square", {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 2, 100},
        {"concave L", {{0, 0}, {20, 0}, {20, 10}, {10, 10}, {10, 20}, {0, 20}}, 4, 300},
        {"concave arrow", {{0, 0}, {10, 5}, {20, 0}, {10, 20}}, 2, 150},
        {"reversed square", {{0, 10}, {10, 10}, {10, 0}, {0, 0}}, 0, 0},
        {"two points", {{0, 0}, {1, 1}}, 0, 0},
        {"empty", {}, 0, 0},
        {"collinear", {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, 0, 0},
    };
    for (const Case& c : cases) {
        const kv_TriPolygon t = kv_triangulate_polygon(c.outline);
        ASSERT_EQ(t.triangles.size(), c.triangles) << c.what;
        if (c.triangles == 0) {
            EXPECT_TRUE(t.points.empty()) << c.what;
            continue;
        }
        // On success the points are the outline unchanged, and triangles refer to them by index.
        EXPECT_EQ(t.points, c.outline) << c.what;
        float area = 0;
        for (const auto& tri : t.triangles) {
            EXPECT_GT(twice_area(t.points, tri), 0) << c.what;  // every triangle keeps the winding
            area += twice_area(t.points, tri) / 2;
        }
        EXPECT_FLOAT_EQ(area, c.area) << c.what;
    }
    // The first ear is the corner at index 0, cut between the last and the second point.
    EXPECT_EQ(kv_triangulate_polygon({{0, 0}, {10, 0}, {10, 10}, {0, 10}}).triangles,
              (std::vector<std::array<int32_t, 3>>{{3, 0, 1}, {1, 2, 3}}));
}
