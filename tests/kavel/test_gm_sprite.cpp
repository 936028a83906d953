/*
 * Tests for the scene layer: camera fitting and the current camera, sprite drawing and culling,
 * follow targets, timers, particles, the use-counted texture cache and the seeded random helpers.
 * Most tests use a fixture that installs a scripted display and a recording driver. They then run
 * frames or fixed steps of the object tree and compare what the driver recorded: draws, created
 * texture paths and deleted texture ids.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "kavel/gm_camera.h"
#include "kavel/gm_sprite.h"
#include "kavel/gm_timer.h"
#include "kavel/kv_random.h"
#include "kavel/kv_texcache.h"
#include "kavel/kv_wmgr.h"
#include "kavel/kv_wtree.h"
#include "tests/support/recording_driver.h"
#include "tests/support/scripted_display.h"
#include "tests/support/test_env.h"

namespace {

// A tree with a recording driver and a scripted 1920 x 1080 display.
class SceneTest : public ::testing::Test {
protected:
    // The display and this fixture's driver are installed before the tree is initialised, so every
    // draw a test triggers is recorded in driver.
    void SetUp() override {
        kv_wmgr_instantiate_display(new kd_ScriptedDisplay());
        kv_wmgr_set_video_driver(&driver);
        wtree_init();
    }
    void TearDown() override {
        // Output printed while the tree is torn down is captured and thrown away. The window is
        // closed and the driver detached only after that.
        kd_capture([] { wtree_teardown(); });
        kv_wmgr_close_window();
        kv_wmgr_set_video_driver(nullptr);
    }
    // The texture {16, 8, id} gives a 16 x 8 size, as the rect test's rect_size shows, and the id
    // the driver reports as texture_id. Tests pass distinct ids to tell sprites apart in
    // driver.draws.
    gm_Sprite* add_sprite(gm_Object* parent, kv_vec2 position, uint32_t texture_id) {
        auto* s = new gm_Sprite();
        s->position = position;
        s->set_texture({16, 8, texture_id});
        parent->add_child(s);
        return s;
    }
    kd_RecordingDriver driver;
};

}  // namespace

// The expected factor is the smaller of 1920 / width and 1080 / height. For 1024 x 768 that is
// min(1.875, 1.40625) = 1.40625. A zero-sized window gives 1 instead of a division by zero.
TEST(CameraFit, FactorsAgainstTheReferenceWindow) {
    const struct {
        kv_vec2 window;
        float k;
    } cases[] = {
        {{1920, 1080}, 1.0f}, {{960, 540}, 2.0f}, {{1024, 768}, 1.40625f}, {{3840, 2160}, 0.5f}, {{0, 0}, 1.0f},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(gm_Camera::fit_factor(c.window), c.k) << c.window.x;
}

TEST_F(SceneTest, CurrentCameraSetsTheViewAndASecondOneTakesOver) {
    auto* a = new gm_Camera();
    auto* b = new gm_Camera();
    a->position = {100, 50};
    wtree_get_root()->add_child(a);
    wtree_get_root()->add_child(b);
    gm_Camera::set_current(a, true);
    // Zoom is set after the camera becomes current; the view is only read at the next frame
    // update.
    a->zoom = {2, 2};
    wtree_frame_update();
    // The origin is zoom times position less half the reference size: (2*100 - 960, 2*50 - 540) =
    // (-760, -440). view_width is 1920 / 2 = 960 world units.
    EXPECT_EQ(driver.get_view_origin(), (kv_vec2{2 * 100 - 960, 2 * 50 - 540}));
    EXPECT_EQ(driver.get_view_zoom(), (kv_vec2{2, 2}));
    EXPECT_FLOAT_EQ(a->view_width, 960.0f);

    // Making b current clears a's active flag, so only one camera is active at a time.
    gm_Camera::set_current(b, true);
    EXPECT_EQ(a->active, 0);
    EXPECT_EQ(b->active, 1);
    EXPECT_EQ(gm_Camera::get_current(), b);
    wtree_get_root()->remove_child(b);
    // Destroying the current camera leaves no current camera rather than a dangling one.
    b->destroy_subtree();
    EXPECT_EQ(gm_Camera::get_current(), nullptr);
}

TEST_F(SceneTest, SpritesDrawWithTheirTreeTransformAndTint) {
    auto* parent = add_sprite(wtree_get_root(), {100, 100}, 1);
    parent->rotation = 90.0f;
    auto* child = add_sprite(parent, {10, 0}, 2);
    child->colour = {1, 0, 0, 0.5f};
    auto* hidden = add_sprite(wtree_get_root(), {0, 0}, 3);
    hidden->sprite_visible = false;
    auto* untextured = new gm_Sprite();
    wtree_get_root()->add_child(untextured);

    // The hidden sprite and the untextured one produce no draws, so only the parent and its child
    // remain, in that order.
    wtree_frame_update();
    ASSERT_EQ(driver.draws.size(), 2u);
    EXPECT_EQ(driver.draws[0].texture_id, 1u);
    EXPECT_EQ(driver.draws[0].position, (kv_vec2{100, 100}));
    EXPECT_EQ(driver.draws[1].texture_id, 2u);
    // Turned by the parent's 90 degrees: +x becomes +y.
    EXPECT_NEAR(driver.draws[1].position.x, 100.0f, 1e-4);
    // The child's local (10, 0) turned 90 degrees is (0, 10), added to the parent's (100, 100).
    EXPECT_NEAR(driver.draws[1].position.y, 110.0f, 1e-4);
    EXPECT_EQ(driver.draws[1].tint, (kgl_Color{1, 0, 0, 0.5f}));
    // A sprite with no texture is flagged instead of drawn.
    EXPECT_TRUE(untextured->not_drawn);
}

TEST_F(SceneTest, SpriteRectTilesOverItsRectSize) {
    auto* rect = new gm_SpriteRect();
    rect->wrap_mode = 1;
    // Setting the texture resets rect_size to the texture's 16 x 8; the test widens it afterwards.
    rect->set_texture({16, 8, 7});
    EXPECT_EQ(rect->rect_size, (kv_vec2{16, 8}));
    rect->rect_size = {64, 64};
    wtree_get_root()->add_child(rect);
    wtree_frame_update();
    ASSERT_EQ(driver.draws.size(), 1u);
    // With wrap_mode 1 the sprite is drawn as a texture rect of rect_size, not of the texture's
    // own size.
    EXPECT_EQ(driver.draws[0].kind, "texture_rect");
    EXPECT_EQ(driver.draws[0].size, (kv_vec2{64, 64}));
}

TEST_F(SceneTest, CullingNeverDropsASpriteThatIsOnScreen) {
    auto* camera = new gm_Camera();
    camera->position = {1000, 1000};
    wtree_get_root()->add_child(camera);
    gm_Camera::set_current(camera, true);

    // With zoom 2 the view spans 960 x 540 world units around (1000, 1000).
    camera->zoom = {2, 2};
    // The view covers x 520..1480 and y 730..1270. A 16 x 8 sprite at (1484, 1000) or at (520,
    // 730) still overlaps it, while x 1600 and y 600 fall wholly outside.
    const struct {
        kv_vec2 position;
        bool drawn;
    } cases[] = {
        {{1000, 1000}, true},  // centre
        {{1470, 1260}, true},  // inside, near the bottom-right corner
        {{1484, 1000}, true},  // straddles the right edge
        {{520, 730}, true},    // straddles the top-left corner
        {{1600, 1000}, false}, // beyond the right edge
        {{1000, 600}, false},  // above the top edge
    };
    std::vector<gm_Sprite*> sprites;
    for (const auto& c : cases) {
        // Ids 1..n follow the case order, so the drawn id set maps back to cases[i].
        gm_Sprite* s = add_sprite(wtree_get_root(), c.position, static_cast<uint32_t>(sprites.size() + 1));
        s->cull = true;
        sprites.push_back(s);
    }
    // Draws of the first frame are discarded; only the second frame, culled against a known view,
    // is checked.
    wtree_frame_update();  // the camera's view is known after its first frame
    driver.draws.clear();
    wtree_frame_update();
    std::set<uint32_t> drawn;
    for (const auto& d : driver.draws) drawn.insert(d.texture_id);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(drawn.count(static_cast<uint32_t>(i + 1)) == 1, cases[i].drawn) << i;
}

TEST_F(SceneTest, FollowingAFreedTargetIsReportedAndNotDrawn) {
    auto* target = new gm_Object();
    wtree_get_root()->add_child(target);
    target->position = {5, 6};
    auto* s = add_sprite(wtree_get_root(), {0, 0}, 1);
    s->follow_target = true;
    s->target = target;
    wtree_frame_update();
    // Following copies the target's position during the frame update.
    EXPECT_EQ(s->position, (kv_vec2{5, 6}));

    wtree_get_root()->remove_child(target);
    target->destroy_subtree();
    driver.draws.clear();
    // Once the target is freed, the update fails its pointer check, prints the failure and draws
    // nothing for the sprite.
    const std::string out = kd_capture([] { wtree_frame_update(); });
    EXPECT_NE(out.find("_update(): Function failed! [COND_TRUE: !wtree_has_object_pointer(re_target)]"),
              std::string::npos)
        << out;
    EXPECT_TRUE(driver.draws.empty());
}

TEST_F(SceneTest, TimersRestartAndTimeOut) {
    auto* frame_timer = new gm_Timer();
    auto* fixed_timer = new gm_Timer();
    fixed_timer->mode = gm_Timer::MODE_FIXED;
    wtree_get_root()->add_child(frame_timer);
    wtree_get_root()->add_child(fixed_timer);

    frame_timer->duration = 2.5f;
    // A negative time falls back to duration. A time of zero does not: the next start times out
    // after a 0.001 advance.
    frame_timer->start(-1.0f);
    EXPECT_FLOAT_EQ(frame_timer->remaining, 2.5f);
    frame_timer->start(0.0f);
    frame_timer->advance(0.001f);
    EXPECT_TRUE(frame_timer->is_timed_out());
    EXPECT_FALSE(frame_timer->is_running());

    // Fixed-mode timers advance only in fixed steps, not in frame updates.
    fixed_timer->start(FIXED_STEP);
    wtree_fixed_step(FIXED_STEP);
    EXPECT_TRUE(fixed_timer->is_timed_out());
    wtree_fixed_step(FIXED_STEP);  // the flag lasts one step
    EXPECT_FALSE(fixed_timer->is_timed_out());
    fixed_timer->start(1.0f);
    // Stopping clears both the running state and the remaining time.
    fixed_timer->stop();
    EXPECT_FALSE(fixed_timer->is_running());
    EXPECT_EQ(fixed_timer->remaining, 0.0f);
}

TEST_F(SceneTest, ParticlesFadeAndFreeThemselvesOnceTheirTimeRunsOut) {
    // Two steps take the remaining time exactly to zero; four leave it a hair above zero, so
    // the particle lives one step more. A bare timer of the same lifetime shows where it lands.
    const struct {
        int lifetime_steps;
        int steps_to_free;
        bool lands_on_zero;
    } cases[] = {{2, 2, true}, {4, 5, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lifetime_steps);
        // Reseeding on every case makes the random rotation and scale repeat across runs.
        kv_random_seed(7);
        const float lifetime = FIXED_STEP * static_cast<float>(c.lifetime_steps);
        auto* p = new gm_SpriteParticle();
        p->set_texture({4, 4, 1});
        p->rotation_range = 1.0f;
        p->scale_base = 2.0f;
        p->scale_range = 1.0f;
        wtree_get_root()->add_child(p);
        p->start_particle(lifetime);
        EXPECT_GE(p->rotation, 0.0f);
        EXPECT_LT(p->rotation, 360.0f);
        EXPECT_GE(p->scale.x, 2.0f);
        EXPECT_LT(p->scale.x, 3.0f);
        // Scale is drawn once and applied to both axes, within [scale_base, scale_base +
        // scale_range).
        EXPECT_EQ(p->scale.x, p->scale.y);
        auto* twin = new gm_Timer();
        twin->mode = gm_Timer::MODE_FIXED;
        wtree_get_root()->add_child(twin);
        twin->start(lifetime);

        wtree_fixed_step(FIXED_STEP);
        // Alpha follows the remaining fraction: with 4 steps, one step leaves 1 - 1/4 = 0.75.
        EXPECT_NEAR(p->colour.a, 1.0f - 1.0f / static_cast<float>(c.lifetime_steps), 1e-5);
        // The loop runs steps 2 to steps_to_free - 1. For {4, 5} that is 1 + 3 = 4 steps with the
        // particle still alive before the fifth frees it.
        for (int step = 2; step < c.steps_to_free; ++step) wtree_fixed_step(FIXED_STEP);
        ASSERT_TRUE(wtree_has_object_pointer(p));
        wtree_fixed_step(FIXED_STEP);  // the timer runs out: freed at this post-physics update
        EXPECT_FALSE(wtree_has_object_pointer(p));
        // A twin timer left just above zero explains the extra step the particle needed.
        EXPECT_EQ(twin->remaining == 0.0f, c.lands_on_zero) << twin->remaining;
        EXPECT_FALSE(twin->is_running());
    }
}

TEST_F(SceneTest, TextureCacheSharesOneTexturePerPath) {
    auto* a = new gm_Sprite();
    auto* b = new gm_Sprite();
    wtree_get_root()->add_child(a);
    wtree_get_root()->add_child(b);
    a->set_texture_path("assets/test/shared.png");
    b->set_texture_path("assets/test/shared.png");
    EXPECT_EQ(driver.created_paths.size(), 1u);
    EXPECT_EQ(a->texture.id, b->texture.id);
    // The count is recorded so the test can check that one entry goes when its last use goes.
    const size_t entries = kgl_texture_cache_size();
    // Each sprite holds a use: one of them letting go leaves the texture to the other.
    a->set_texture({});
    EXPECT_TRUE(driver.deleted_ids.empty());
    EXPECT_EQ(kgl_texture_cache_size(), entries);
    const uint32_t shared = b->texture.id;
    wtree_get_root()->remove_child(b);
    b->destroy_subtree();  // the last user: the texture goes with it
    EXPECT_EQ(driver.deleted_ids, (std::vector<uint32_t>{shared}));
    EXPECT_EQ(kgl_texture_cache_size(), entries - 1);
    a->set_texture_path("assets/test/shared.png");
    // Once released, the path is no longer cached, so the driver creates the texture again.
    EXPECT_EQ(driver.created_paths.size(), 2u);  // loaded afresh after the release
}

TEST_F(SceneTest, TextureCacheDeletesOnlyWhenTheLastUseIsGivenBack) {
    const kv_str path = "assets/test/counted.png";
    const kgl_Texture first = kgl_load_texture_cached(path, 0);
    const kgl_Texture second = kgl_load_texture_cached(path, 0);
    ASSERT_NE(first.id, 0u);
    // A second load of a cached path returns the same id without another driver creation.
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(driver.created_paths.size(), 1u);
    kgl_unload_texture_cached(first.id);
    EXPECT_TRUE(driver.deleted_ids.empty());
    kgl_unload_texture_cached(second.id);
    // Deletion happens only when the count of uses reaches zero.
    EXPECT_EQ(driver.deleted_ids, (std::vector<uint32_t>{first.id}));
    // A use given back too often, or of the zero texture, changes nothing.
    kgl_unload_texture_cached(first.id);
    kgl_unload_texture_cached(0);
    EXPECT_EQ(driver.deleted_ids.size(), 1u);
}

TEST_F(SceneTest, SpriteHoldsOneUseUntilItsTextureChangesOrItIsDestroyed) {
    auto* sprite = new gm_Sprite();
    wtree_get_root()->add_child(sprite);
    sprite->set_texture_path("assets/test/one.png");
    const uint32_t one = sprite->texture.id;
    // The same path again takes its new use before giving back the old one.
    sprite->set_texture_path("assets/test/one.png");
    EXPECT_EQ(driver.created_paths.size(), 1u);
    EXPECT_TRUE(driver.deleted_ids.empty());
    // Switching to another path gives back the old texture's only use, so it is deleted at once.
    sprite->set_texture_path("assets/test/two.png", 1);
    EXPECT_EQ(driver.deleted_ids, (std::vector<uint32_t>{one}));
    const uint32_t two = sprite->texture.id;
    // An empty path is no texture, and no load.
    sprite->set_texture_path("");
    EXPECT_EQ(sprite->texture.id, 0u);
    EXPECT_TRUE(sprite->not_drawn);
    EXPECT_EQ(driver.created_paths.size(), 2u);
    // The empty path also gave back the use of two.
    EXPECT_EQ(driver.deleted_ids, (std::vector<uint32_t>{one, two}));

    sprite->set_texture_path("assets/test/three.png");
    const uint32_t three = sprite->texture.id;
    wtree_get_root()->remove_child(sprite);
    sprite->destroy_subtree();
    EXPECT_EQ(driver.deleted_ids, (std::vector<uint32_t>{one, two, three}));
    // Destroying the sprite returns its last use, leaving the cache empty.
    EXPECT_EQ(kgl_texture_cache_size(), 0u);
}

TEST_F(SceneTest, ClearingTheCacheDeletesTexturesStillInUse) {
    auto* sprite = new gm_Sprite();
    wtree_get_root()->add_child(sprite);
    sprite->set_texture_path("assets/test/held.png");
    const uint32_t held = sprite->texture.id;
    // Clearing deletes every cached texture regardless of uses still held.
    kgl_clear_texture_cache();
    EXPECT_EQ(driver.deleted_ids, (std::vector<uint32_t>{held}));
    EXPECT_EQ(kgl_texture_cache_size(), 0u);
    // The sprite outliving the context gives back a use the cache no longer knows: ignored.
    wtree_get_root()->remove_child(sprite);
    sprite->destroy_subtree();
    EXPECT_EQ(driver.deleted_ids.size(), 1u);
}

TEST(KvRandom, SeededDrawsRepeatAndStayInRange) {
    kv_random_seed(1234);
    std::vector<float> first;
    for (int i = 0; i < 8; ++i) first.push_back(randf(-2.0f, 3.0f));
    kv_random_seed(1234);
    // The same seed gives the same sequence of draws.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(randf(-2.0f, 3.0f), first[static_cast<size_t>(i)]);

    std::set<int32_t> seen;
    for (int i = 0; i < 2000; ++i) {
        const int32_t v = randi(-3, 3);
        ASSERT_TRUE(v >= -3 && v <= 3);
        seen.insert(v);
        const int32_t s = randsign();
        ASSERT_TRUE(s == -1 || s == 1);
        const float f = randf01();
        ASSERT_TRUE(f >= 0.0f && f < 1.0f);
    }
    // 2000 draws from the 7 values -3..3 must reach every one of them, including both bounds.
    EXPECT_EQ(seen.size(), 7u);  // both ends are reachable
    // The comparison always holds; what is checked is that a draw over the full int32 span
    // returns.
    EXPECT_EQ(randi(INT32_MIN, INT32_MAX) <= INT32_MAX, true);

    std::vector<int32_t> perm = kv_random_permutation(50);
    std::sort(perm.begin(), perm.end());
    // Sorted, the permutation of 50 must be exactly 0..49, each value once.
    for (int32_t i = 0; i < 50; ++i) EXPECT_EQ(perm[static_cast<size_t>(i)], i);
    EXPECT_TRUE(kv_random_permutation(0).empty());

    kd_StdoutCapture cap;
    cap.start();
    // Reversed bounds are reported and the call returns p_max.
    EXPECT_EQ(randf(2.0f, 1.0f), 1.0f);
    EXPECT_EQ(randi(5, 4), 4);
    const std::string out = cap.stop();
    EXPECT_NE(out.find("[COND_TRUE: p_min > p_max]"), std::string::npos) << out;
    EXPECT_NE(out.find("(Returning 'p_max')"), std::string::npos);
}
