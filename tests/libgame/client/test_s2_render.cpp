/*
 * Tests the world renderer through the ClientSceneTest fixture. Each test builds a renderer with
 * make_renderer and feeds it snapshots, effect RPCs, sub-serial state or weapon asset maps. It
 * then moves time on, either with frame_update and the fixture's clock or by stepping the scene
 * tree, and checks the drawn characters, bullets, camera, a recording HUD, captured log text and
 * the recording driver's draw lists. The renderer, clock and driver belong to the fixture and
 * carry over between cases, so table-driven tests reset the renderer each round. Snapshots must be
 * decoded before a frame can draw from them.
 */
#include "kavel/gm_camera.h"
#include "libgame/client/client_net_dispatch.h"
#include "tests/libgame/client/render_fixture.h"

namespace {

using RenderTest = ClientSceneTest;

// One pose of character 2 at one server time; each entry becomes a snapshot holding only that
// character, at y 0.
struct Snap {
    int64_t time;
    float x;
    float angle;
    bool hidden;
};

}  // namespace

// The default settings must print pos2future with latency 50, and {75, true} must print
// past2future with latency 75, so those two fields set the latency and the method.
TEST_F(RenderTest, SetUpPrintsTheMethodAndLatency) {
    const struct {
        Sim_WorldRendererSettings settings;
        const char* printed;
    } cases[] = {
        {{}, "Sim_WorldRenderer: Using pos2future interpolation method\nSim_WorldRenderer: Using expSendLatency = 50\n"},
        {{75, true},
         "Sim_WorldRenderer: Using past2future interpolation method\nSim_WorldRenderer: Using expSendLatency = 75\n"},
    };
    for (const auto& c : cases) {
        // The old renderer is destroyed outside the capture, so nothing its teardown prints lands
        // in the text that is compared.
        renderer.reset();
        EXPECT_EQ(kd_capture([&] { renderer = std::make_unique<Sim_WorldRenderer>(c.settings); }), c.printed);
    }
}

// The interpolation factor g is (render time − older time) / (newer time − older time), where
// render time is the clock minus the latency. With latency 50 and clock 1058, render time is 1008
// and g = 8/16 = 0.5, so x = 8. A clock of 500 gives −31.25, which the expected values hold at −1,
// so x = 100 − 16 = 84. A clock of 5000 is held at 1 and lands on the newest snapshot.
TEST_F(RenderTest, InterpolationEdgeCases) {
    const struct {
        const char* name;
        // Expected send latency in milliseconds, subtracted from the clock to get the render time.
        uint32_t latency;
        bool past2future;
        std::vector<Snap> snaps;
        // Server clock estimate set before the frames are drawn.
        int64_t clock;
        // More than one frame matters only for position-to-future, which starts each frame from
        // the previous drawn position.
        int frames;
        float x;
        float angle;
        // Expected value of get_last_interpolation after the last frame.
        float g;
        // Snapshots left in the buffer once the frames have trimmed the ones wholly behind the
        // render time.
        size_t buffered;
    } cases[] = {
        {"latency 0 reaches g=1 at the second snapshot", 0, true, {{1000, 0, 0, false}, {1016, 16, 0, false}}, 1016, 1,
         16, 0, 1, 2},
        {"the oldest stays while the second is not behind", 0, true,
         {{1000, 0, 0, false}, {1016, 16, 0, false}, {1032, 32, 0, false}}, 1016, 1, 16, 0, 1, 3},
        {"the oldest goes once the second is behind", 0, true,
         {{1000, 0, 0, false}, {1016, 16, 0, false}, {1032, 32, 0, false}}, 1020, 1, 20, 0, 0.25f, 2},
        {"never fewer than two", 0, true, {{1000, 0, 0, false}, {1016, 16, 0, false}, {1032, 32, 0, false}}, 5000,
         1, 32, 0, 1, 2},
        {"render time far behind gives g=-1", 0, true, {{1000, 100, 0, false}, {1016, 116, 0, false}}, 500, 1, 84, 0,
         -1, 2},
        {"latency is taken off the clock", 50, true, {{1000, 0, 0, false}, {1016, 16, 0, false}}, 1058, 1, 8, 0,
         0.5f, 2},
        {"350 to 10 degrees turns through 0", 0, true, {{1000, 0, 350, false}, {1016, 0, 10, false}}, 1008, 1, 0, 360,
         0.5f, 2},
        {"10 to 350 degrees turns through 0", 0, true, {{1000, 0, 10, false}, {1016, 0, 350, false}}, 1008, 1, 0, 0,
         0.5f, 2},
        {"-170 to 170 degrees turns through 180", 0, true, {{1000, 0, -170, false}, {1016, 0, 170, false}}, 1008, 1, 0,
         -180, 0.5f, 2},
        {"170 to -170 degrees turns through 180", 0, true, {{1000, 0, 170, false}, {1016, 0, -170, false}}, 1008, 1, 0,
         180, 0.5f, 2},
        {"hidden then visible reappears at once", 0, true,
         {{1000, 0, 0, false}, {1016, 50, 0, true}, {1032, 200, 0, false}}, 1032, 1, 200, 0, 1, 2},
        {"position-to-future starts from the drawn position", 0, false, {{1000, 0, 0, false}, {1016, 16, 0, false}},
         1008, 2, 12, 0, 0.5f, 2},
        {"past-to-future does not", 0, true, {{1000, 0, 0, false}, {1016, 16, 0, false}}, 1008, 2, 8, 0, 0.5f, 2},
    };
    // For 1000, 1016 and 1032 at clock 1020, the second snapshot is behind, so 1000 is dropped and
    // g = (1020 − 1016)/16 = 0.25, giving x = 20. For two frames at 1008, position-to-future draws
    // 8 first and then 8 + 0.5 × (16 − 8) = 12, while past-to-future draws 8 both times.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        renderer.reset();
        // Latency and method come from the case, so every case starts from an empty snapshot
        // buffer.
        make_renderer(c.latency, c.past2future);
        for (const Snap& s : c.snaps)
            renderer->decode_world_state(snapshot(s.time, {character(2, s.x, 0, s.angle, s.hidden)}));
        // Angles are taken the short way round, as the expected values show: 350 to 10 at g 0.5
        // gives 360, and −170 to 170 gives −180, not 0.
        clock.server_clock_estimate = c.clock;
        // A zero frame delta keeps every frame at the clock set above; the two-frame cases depend
        // on this to read 8 twice under past-to-future.
        for (int i = 0; i < c.frames; ++i) renderer->frame_update(0.0f, clock);
        Sim_RenderedCharacter* ch = renderer->find_character(2);
        ASSERT_NE(ch, nullptr);
        EXPECT_TRUE(ch->visible);
        EXPECT_NEAR(ch->position.x, c.x, 1e-3);
        EXPECT_NEAR(ch->rotation, c.angle, 1e-3);
        // A tighter tolerance than for position, since g is a plain ratio of whole milliseconds.
        EXPECT_NEAR(renderer->get_last_interpolation(), c.g, 1e-6);
        EXPECT_EQ(renderer->get_snapshots().size(), c.buffered);
    }
}

// Between a visible snapshot and one where the character is hidden, the character is not blended
// towards the hidden pose. It stays at its last drawn pose and is switched off. A later visible
// snapshot that arrives before the render time reaches it places the character at that pose
// directly, under both methods.
TEST_F(RenderTest, ACharacterHiddenInTheNewerSnapshotIsNeverDrawnTowardsTheOrigin) {
    // The server sends a hidden character at (0, 0) with angle 0. Steps in order: a snapshot
    // arrives, or a frame is drawn at that render time.
    struct Step {
        // Server time of a snapshot, or render time of a frame step.
        int64_t time;
        float x = 0;
        float angle = 0;
        bool hidden = false;
        // True makes the step a frame draw at its time, and the pose fields are then ignored.
        bool frame = false;
    };
    // A frame step halfway between the snapshots at 1000 and 1016.
    const Step frame_at_1008{1008, 0, 0, false, true};
    const struct {
        const char* name;
        bool past2future;
        std::vector<Step> steps;
        bool visible;
        float x;
        float angle;
    } cases[] = {
        {"hidden next: held where it was drawn, unseen", true,
         {{1000, 100, 90}, {1016, 0, 0, true}, frame_at_1008}, false, 100, 90},
        {"back before the render time reaches the hidden snapshot: stays where it reappeared", true,
         {{1000, 100, 90}, {1016, 0, 0, true}, {1032, 200, 45}, frame_at_1008}, true, 200, 45},
        {"the same from the drawn position", false,
         {{1000, 100, 90}, {1016, 0, 0, true}, {1032, 200, 45}, frame_at_1008}, true, 200, 45},
        {"a pose from an earlier pair of snapshots is not drawn from", true,
         {{1000, 100, 90}, {1016, 0, 0, true}, frame_at_1008, {1032, 200, 45}, {1024, 0, 0, false, true}}, true, 200,
         45},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        renderer.reset();
        make_renderer(0, c.past2future);
        for (const Step& step : c.steps) {
            // Snapshot steps go in in list order, so the order of a case's steps is what each case
            // tests.
            if (!step.frame) {
                renderer->decode_world_state(snapshot(step.time, {character(2, step.x, 0, step.angle, step.hidden)}));
                continue;
            }
            // Each frame step sets the render time directly and uses a zero delta, so the clock is
            // not advanced.
            clock.server_clock_estimate = step.time;
            renderer->frame_update(0.0f, clock);
        }
        Sim_RenderedCharacter* ch = renderer->find_character(2);
        ASSERT_NE(ch, nullptr);
        EXPECT_EQ(ch->visible, c.visible);
        // Exact equality: the pose must be copied from a snapshot, not reached by arithmetic that
        // could round.
        EXPECT_EQ(ch->position, (kv_vec2{c.x, 0}));
        EXPECT_EQ(ch->rotation, c.angle);
    }
}

TEST_F(RenderTest, OtherPlayersAimIsDrawnBetweenSnapshotsAndTheOwnIsNot) {
    // Default latency is 0 here, so the render time equals the clock value set below.
    make_renderer();
    // Character 3 becomes the local player's own and is exempt from snapshot aim and rotation.
    renderer->set_local_peer_id(3);
    CharacterRecord other = character(2, 0, 0, 0);
    CharacterRecord self = character(3, 0, 0, 0);
    // Both characters get the same aim, so any difference in the results comes only from which one
    // is local.
    other.aim_point = self.aim_point = {20, 30};
    renderer->decode_world_state(snapshot(1000, {other, self}));
    Sim_RenderedCharacter_IKController* other_arms = renderer->find_character(2)->arm_model;
    Sim_RenderedCharacter_IKController* own_arms = renderer->find_character(3)->arm_model;
    // Appearing places the aim at once, as it places the body: no sweep in from a corner.
    EXPECT_EQ(other_arms->remote_aim_target, (kv_vec2{20, 30}));

    other.aim_point = self.aim_point = {60, 90};
    other.pose.angle = self.pose.angle = 80;
    renderer->decode_world_state(snapshot(1016, {other, self}));
    // Saved before the frame, to show that frame_update leaves the local arms' aim alone.
    const kv_vec2 own_aim = own_arms->remote_aim_target;
    // g = (1012 − 1000) / 16 = 0.75, so the aim is 20 + 0.75 × 40 = 50 by 30 + 0.75 × 60 = 75, and
    // the rotation is 0.75 × 80 = 60.
    clock.server_clock_estimate = 1012;  // g = 0.75
    renderer->frame_update(0.0f, clock);
    EXPECT_EQ(other_arms->remote_aim_target, (kv_vec2{50, 75}));
    EXPECT_FLOAT_EQ(renderer->find_character(2)->rotation, 60.0f);
    // The own character aims with the cursor and turns with the aim angle, never with a snapshot.
    EXPECT_EQ(own_arms->remote_aim_target, own_aim);
    EXPECT_EQ(renderer->find_character(3)->rotation, 0.0f);

    // The arms reach towards the drawn aim point: the window's corner is the farthest reach.
    other.aim_point = {100, 100};
    // Only the remote character's aim moves to (100, 100); the local one keeps {60, 90} in its
    // records.
    renderer->decode_world_state(snapshot(1032, {other, self}));
    // At the newest snapshot's time g is 1, so the drawn aim equals the sent one exactly.
    clock.server_clock_estimate = 1032;
    renderer->frame_update(0.0f, clock);
    EXPECT_EQ(other_arms->remote_aim_target, (kv_vec2{100, 100}));
    // 120 fixed steps let the arm model settle on its target before reach is read.
    for (int i = 0; i < 120; ++i) wtree_fixed_step(FIXED_STEP);
    // The expected reach is √2. The left root is expected to move 14.142 to the right of its rest
    // position, ten times the reach.
    EXPECT_NEAR(other_arms->reach, 1.4142135f, 1e-4);
    EXPECT_NEAR(other_arms->left_root->position.x, other_arms->rest_left.position.x + 14.142135f, 1e-3);
}

TEST_F(RenderTest, TheRenderClockAdvancesByWholeMillisecondsAndTakesTheCorrectionOnce) {
    // Default latency; only the clock arithmetic of frame_update is checked here.
    make_renderer();
    clock.server_clock_estimate = 1000;
    clock.delay_correction = 7;
    // 15.625 ms adds 15 whole milliseconds and keeps 0.625 back. Together with the correction of 7
    // this gives 1000 + 15 + 7 = 1022.
    renderer->frame_update(0.015625f, clock);  // 15.625 ms
    EXPECT_EQ(clock.server_clock_estimate, 1022);
    // The correction is used up in one frame and cleared, so it is not added again.
    EXPECT_EQ(clock.delay_correction, 0);
    renderer->frame_update(0.015625f, clock);  // the two fractions make one more
    // 15.625 plus the 0.625 carried over gives 16.25, so 16 is added, making 1038, and 0.25 is
    // carried.
    EXPECT_EQ(clock.server_clock_estimate, 1038);

    clock.server_clock_estimate = 0;  // no clock reply yet: nothing moves
    // A whole second of delta is ignored while the estimate is 0.
    renderer->frame_update(1.0f, clock);
    EXPECT_EQ(clock.server_clock_estimate, 0);
}

TEST_F(RenderTest, CameraFollowsTheViewTargetAndLosesItWithTheCharacter) {
    make_renderer();
    // The fourth snapshot argument names the view target's character id.
    renderer->decode_world_state(snapshot(1000, {character(3, 10, 20)}, {}, 3));
    renderer->decode_world_state(snapshot(1016, {character(3, 30, 40)}, {}, 3));
    EXPECT_EQ(renderer->get_view_target(), renderer->find_character(3));
    // Getting a view target makes the renderer's camera the current one.
    EXPECT_EQ(gm_Camera::get_current(), renderer->get_camera());
    clock.server_clock_estimate = 1016;
    // At 1016 g is 1, so the camera sits exactly on the character's newest position.
    renderer->frame_update(0.0f, clock);
    EXPECT_EQ(renderer->get_camera()->position, (kv_vec2{30, 40}));
    // The renderer registers itself as the map's view source and hands out the camera target as
    // its focus point.
    ASSERT_EQ(kd_map_get_view_source(), renderer.get());  // prefabs pop in around the target
    EXPECT_EQ(kd_map_get_view_source()->get_focus_point(), (std::optional<kv_vec2>{kv_vec2{30, 40}}));

    // A view id that names no character: no target, camera off, and the character is gone.
    renderer->decode_world_state(snapshot(1032, {character(4, 0)}, {}, 3));
    EXPECT_EQ(renderer->get_view_target(), nullptr);
    EXPECT_EQ(renderer->find_character(3), nullptr);
    EXPECT_EQ(renderer->get_camera()->active, 0);
    EXPECT_EQ(gm_Camera::get_current(), nullptr);
    EXPECT_FALSE(renderer->get_focus_point().has_value());
    // Destroying the renderer must unregister it, or the map would keep a dangling view source.
    renderer.reset();
    // Holds only because the renderer's destruction cleared the registration.
    EXPECT_EQ(kd_map_get_view_source(), nullptr);
}

TEST_F(RenderTest, BulletsAppearMoveAndDisappear) {
    make_renderer();
    // Bullet id 9 of type 0; its pose starts at the origin.
    BulletRecord b{9, 0, {0, 0, 30}};
    renderer->decode_world_state(snapshot(1000, {}, {b}));
    ASSERT_EQ(renderer->get_bullets().count(9), 1u);
    b.pose = {100, 0, 30};
    renderer->decode_world_state(snapshot(1016, {}, {b}));
    // Decoding alone does not move a bullet; only frame_update interpolates it.
    EXPECT_EQ(renderer->get_bullets().at(9).position.x, 0.0f);  // the first position until a frame
    clock.server_clock_estimate = 1008;
    // g = (1008 − 1000) / 16 = 0.5 between x 0 and x 100.
    renderer->frame_update(0.0f, clock);
    EXPECT_FLOAT_EQ(renderer->get_bullets().at(9).position.x, 50.0f);

    // A snapshot without bullet 9 removes it at once.
    renderer->decode_world_state(snapshot(1032, {}, {}));
    EXPECT_TRUE(renderer->get_bullets().empty());
    wtree_frame_update();
    const uint32_t bullet_id = driver.id_of("assets/weapons/ammo/bullet00_64x.png");
    // The lookup must find the texture, or the check that no draw uses it would pass for the wrong
    // reason.
    ASSERT_NE(bullet_id, 0u);
    EXPECT_TRUE(std::none_of(driver.textured.begin(), driver.textured.end(),
                             [&](const auto& d) { return d.texture_id == bullet_id; }));
}

TEST_F(RenderTest, BulletsAreDrawnScaledByTheirType) {
    make_renderer();
    const struct {
        int8_t type;
        float scale;
    } cases[] = {{0, 1.0f}, {1, 1.2f}, {2, 1.5f}, {-1, 0.8f}, {7, 1.0f}};
    std::vector<BulletRecord> bullets;
    for (size_t i = 0; i < std::size(cases); ++i)
        bullets.push_back({static_cast<int64_t>(i + 1), cases[i].type, {static_cast<float>(i * 100), 0, 0}});
    renderer->decode_world_state(snapshot(1000, {}, bullets));
    wtree_frame_update();
    const uint32_t bullet_id = driver.id_of("assets/weapons/ammo/bullet00_64x.png");
    std::vector<kd_ScaleRecordingDriver::Draw> drawn;
    for (const auto& d : driver.textured)
        if (d.texture_id == bullet_id) drawn.push_back(d);
    ASSERT_EQ(drawn.size(), std::size(cases));
    // Returns −1 when no bullet draw lies within 0.5 units of x, which then fails the scale check.
    const auto scale_at = [&](float x) {
        for (const auto& d : drawn)
            if (std::fabs(d.position.x - x) < 0.5f) return d.scale;
        return -1.0f;
    };
    // Scales are compared to the type-0 bullet, so the base scale of the bullet sprite does not
    // affect the test.
    const float type0 = scale_at(0);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_FLOAT_EQ(scale_at(static_cast<float>(i * 100)) / type0, cases[i].scale) << int(cases[i].type);
}

TEST_F(RenderTest, ShadowsHeardPositionsAndCuesAreDrawnOnTheCanvas) {
    make_renderer();
    // Character 3 is hidden and character 2 is the view target; one heard position is added.
    WorldStateRecord s = snapshot(1000, {character(2, 100, 0), character(3, 0, 0, 0, true)}, {}, 2);
    s.heard_positions = {{500, 500}};
    renderer->decode_world_state(std::move(s));
    wtree_frame_update();
    const uint32_t shadow_id = driver.id_of("assets/character/body_shadow.png");
    int shadows = 0, heard = 0;
    for (const auto& d : driver.draws) {
        if (d.texture_id != shadow_id) continue;
        // Both shadows and heard positions use the shadow texture; only the tint's alpha tells
        // them apart, 0.3 against 0.5.
        if (d.tint == kgl_Color{1, 1, 1, 0.3f}) ++shadows;
        if (d.tint == kgl_Color{1, 1, 1, 0.5f}) ++heard;
    }
    EXPECT_EQ(shadows, 1);  // the hidden character casts none
    EXPECT_EQ(heard, 1);
}

TEST_F(RenderTest, ShadowsFollowTheirCharacterAtAnyFrameRate) {
    // Latency 0 and no frame_update; the shadow is driven only by scene-tree frames.
    make_renderer();
    renderer->decode_world_state(snapshot(1000, {character(2, 0, 0)}));
    const uint32_t shadow_id = driver.id_of("assets/character/body_shadow.png");
    // Clears earlier draws first, so the value returned comes from this frame alone; −1 means no
    // character shadow was drawn.
    const auto shadow_x = [&] {
        driver.draws.clear();
        wtree_frame_update();
        for (const auto& d : driver.draws)
            if (d.texture_id == shadow_id && d.tint == kgl_Color{1, 1, 1, 0.3f}) return d.position.x;
        return -1.0f;
    };
    EXPECT_EQ(shadow_x(), 0.0f);  // starts under the character
    // The character jumps, and the shadow must follow over later frames instead of snapping.
    renderer->find_character(2)->position = {100, 0};
    kv_set_frame_delta(FIXED_STEP);
    // After one fixed step the shadow must lie strictly between its old and new x.
    const float after_one = shadow_x();
    EXPECT_GT(after_one, 0.0f);
    EXPECT_LT(after_one, 100.0f);
    kv_set_frame_delta(0.25f);  // the longest frame the loop measures
    // With a quarter-second delta, every frame must keep the shadow between 0 and 100, never past
    // the character.
    for (int i = 0; i < 10; ++i) {
        const float x = shadow_x();
        EXPECT_GE(x, 0.0f);
        EXPECT_LE(x, 100.0f);
    }
    // After ten such frames the shadow has reached the character.
    EXPECT_FLOAT_EQ(shadow_x(), 100.0f);
}

TEST_F(RenderTest, ShotsPlayTheDistantClipFromAThousandUnitsOn) {
    make_renderer();
    renderer->decode_world_state(snapshot(1000, {character(2, 0)}));
    // Gives character 2 the rifle, whose shot and distant clips are counted below.
    give_rifle(2);
    const std::string near_clip = "assets/audio_stream/w_rifle_shot_0.wav";
    const std::string far_clip = "assets/audio_stream/w_rifle_distant_0.wav";
    const struct {
        float distance;
        int distant;
        int near;
    } cases[] = {{1000, 1, 1}, {999, 0, 1}, {0, 0, 1}, {2000, 1, 1}};
    for (const auto& c : cases) {
        const int far_before = voices(far_clip), near_before = voices(near_clip);
        // The effect is sent for character 2; the vector's x is the distance in each case.
        renderer->decode_effect_rpc(effect(EFFECT_SHOT, 2, pkt_effect_shot(2, 3, 6, {c.distance, 0})));
        EXPECT_EQ(voices(far_clip) - far_before, c.distant) << c.distance;
        EXPECT_EQ(voices(near_clip) - near_before, c.near) << c.distance;
    }
    Sim_RenderedCharacter* shooter = renderer->find_character(2);
    // With these shot arguments the kick is (−6, 0), the body kick a quarter of it, and the kick
    // angle target 3.
    EXPECT_EQ(shooter->arm_model->kick_vector, (kv_vec2{-6, 0}));
    EXPECT_EQ(shooter->arm_model->body_kick_vector, (kv_vec2{-1.5f, 0}));
    EXPECT_EQ(shooter->arm_model->kick_angle_target, 3.0f);

    // A shooter that is not drawn plays nothing.
    const int near_before = voices(near_clip);
    // Id 40 names no drawn character, so the effect must sound nothing.
    renderer->decode_effect_rpc(effect(EFFECT_SHOT, 40, pkt_effect_shot(2, 3, 6, {0, 0})));
    EXPECT_EQ(voices(near_clip), near_before);
}

TEST_F(RenderTest, TheLocalPlayersShotsNeverPlayTheDistantClip) {
    make_renderer();
    // Character 2 is the local player here.
    renderer->set_local_peer_id(2);
    renderer->decode_world_state(snapshot(1000, {character(2, 0)}));
    give_rifle(2);
    // Even at 5000, which would play the distant clip for another player, the local shooter hears
    // only the near clip.
    renderer->decode_effect_rpc(effect(EFFECT_SHOT, 2, pkt_effect_shot(0, 0, 0, {5000, 0})));
    EXPECT_EQ(voices("assets/audio_stream/w_rifle_distant_0.wav"), 0);
    EXPECT_EQ(voices("assets/audio_stream/w_rifle_shot_0.wav"), 1);
}

// A predicting player's own shot sounds and counts down the ammunition when the trigger is pulled;
// the server's effect of that shot does not sound it again, one the client did not show does.
TEST_F(RenderTest, OwnShotsShowAtOnceAndTheServersEffectConfirmsThem) {
    make_renderer();
    kd_RecordingHud hud;
    renderer->set_hud(&hud);
    renderer->set_local_peer_id(2);
    renderer->decode_world_state(snapshot(1000, {character(2, 0)}));
    give_rifle(2);
    // Sets the HUD ammunition to 20 of 25 for weapon 5, the state the predicted shot counts down
    // from.
    renderer->decode_effect_rpc(effect(EFFECT_HELD_WEAPON, 2, pkt_effect_held_weapon(5, 20, 25)));
    const std::string clip = "assets/audio_stream/w_rifle_shot_0.wav";
    InputRecord fire;
    fire.fire = true;
    // The third argument says whether the player is alive, and a dead player's trigger does
    // nothing.
    renderer->own_input_sent(fire, FIXED_STEP, false, 0.1f);
    EXPECT_EQ(voices(clip), 0) << "not while dead";
    renderer->own_input_sent(fire, FIXED_STEP, true, 0.1f);
    EXPECT_EQ(voices(clip), 1);
    // The predicted shot takes one round off at once, from 20 to 19.
    EXPECT_EQ(hud.calls.back(), "show_held_weapon:Assault Rifle:19/25");
    // This server shot matches the shot already shown, so it plays no sound.
    renderer->decode_effect_rpc(effect(EFFECT_SHOT, 2, pkt_effect_shot(0, 0, 0, {0, 0})));
    // The server's count of 19 agrees with the prediction, so the HUD shows the same text.
    renderer->decode_effect_rpc(effect(EFFECT_HELD_WEAPON, 2, pkt_effect_held_weapon(5, 19, 25)));
    EXPECT_EQ(voices(clip), 1) << "the confirmed shot sounded once";
    EXPECT_EQ(hud.calls.back(), "show_held_weapon:Assault Rifle:19/25");
    // No predicted shot is left to match, so this one sounds.
    renderer->decode_effect_rpc(effect(EFFECT_SHOT, 2, pkt_effect_shot(0, 0, 0, {0, 0})));
    EXPECT_EQ(voices(clip), 2) << "a shot the client did not show";
}

TEST_F(RenderTest, ShotsTouchesAndTheMarkerSpawnUnderTheWorldContainer) {
    make_renderer();
    renderer->decode_world_state(snapshot(1000, {character(2, 0)}));
    // Flag 1 spawns blood, lasting 1.4 s in the checks below; flag 0 spawns smoke, lasting 0.8 s.
    renderer->decode_effect_rpc(effect(EFFECT_TOUCH, 0, pkt_effect_position_flag({10, 20}, 1)));
    renderer->decode_effect_rpc(effect(EFFECT_TOUCH, 0, pkt_effect_position_flag({30, 40}, 0)));
    // A shot by a drawn character adds smoke lasting 0.6 s.
    renderer->decode_effect_rpc(effect(EFFECT_SHOT, 2, pkt_effect_shot(0, 0, 0, {0, 0})));
    renderer->decode_effect_rpc(effect(EFFECT_MARK, 0, pkt_effect_position_flag({70, 80}, 0)));
    EXPECT_EQ(renderer->get_marker()->position, (kv_vec2{70, 80}));

    const uint32_t blood = driver.id_of("assets/blood_particles.png");
    const uint32_t smoke = driver.id_of("assets/smoke_particles2.png");
    std::vector<std::pair<uint32_t, float>> particles;  // texture, lifetime
    // Only sprite particles are collected; the marker is another child of the same container.
    for (gm_Object* child : renderer->get_world_container()->children)
        if (auto* p = dynamic_cast<gm_SpriteParticle*>(child))
            particles.push_back({p->texture.id, p->lifetime_timer->duration});
    ASSERT_EQ(particles.size(), 3u);
    // Particles are expected in the order their effects arrived.
    EXPECT_EQ(particles[0], (std::pair<uint32_t, float>{blood, 1.4f}));
    EXPECT_EQ(particles[1], (std::pair<uint32_t, float>{smoke, 0.8f}));
    EXPECT_EQ(particles[2], (std::pair<uint32_t, float>{smoke, 0.6f}));

    // Particles free themselves once their lifetime ran out.
    for (int i = 0; i < 100; ++i) wtree_fixed_step(FIXED_STEP);
    // Only the marker survives, so the marker is not freed by time.
    EXPECT_EQ(renderer->get_world_container()->children.size(), 1u);  // the marker
}

TEST_F(RenderTest, UserInterfaceEffectsReachTheHudAsPrintableText) {
    make_renderer();
    kd_RecordingHud hud;
    renderer->set_hud(&hud);
    renderer->set_local_peer_id(2);
    // Character 2 is local, so only its health effect reaches the HUD.
    renderer->decode_world_state(snapshot(1000, {character(2, 0), character(3, 0)}));

    renderer->decode_effect_rpc(effect(EFFECT_STATUS_TEXT, 0, pkt_effect_text("Round 2\x1b[2J\nfake line")));
    EXPECT_EQ(hud.last_text, kv_printable_text("Round 2\x1b[2J\nfake line"));
    // The char value is checked to be 0 or more so that bytes above 0x7F, which are negative when
    // char is signed, are not counted as control characters.
    EXPECT_TRUE(std::none_of(hud.last_text.begin(), hud.last_text.end(), [](char c) { return c >= 0 && c < 0x20; }));
    // Empty text hides the status line, as the call list below shows.
    renderer->decode_effect_rpc(effect(EFFECT_STATUS_TEXT, 0, pkt_effect_text("")));
    renderer->decode_effect_rpc(effect(EFFECT_PROGRESS, 0, pkt_effect_value(3.5f)));
    EXPECT_EQ(hud.last_value, 3.5f);
    renderer->decode_effect_rpc(effect(EFFECT_HEALTH, 3, pkt_effect_value(10)));  // not ours: ignored
    renderer->decode_effect_rpc(effect(EFFECT_HEALTH, 2, pkt_effect_value(55)));
    EXPECT_EQ(hud.last_value, 55.0f);

    // The JSON escape for the escape character must be decoded and then made printable like any
    // other text.
    renderer->decode_effect_rpc(effect(EFFECT_RESULTS, 0, pkt_effect_text(R"([{"name": "bo\u001bb", "kills": 3}])")));
    EXPECT_EQ(hud.results_json_first_string, kv_printable_text("bo\x1b" "b"));
    // An empty results payload hides the results.
    renderer->decode_effect_rpc(effect(EFFECT_RESULTS, 0, {}));

    // Health for character 3 adds no call, so this list has one entry per effect that was shown.
    EXPECT_EQ(hud.calls, (std::vector<std::string>{"show_status_text", "hide_status_text", "start_progress",
                                                   "show_health", "show_results", "hide_results"}));
}

TEST_F(RenderTest, ResultsThatDoNotParseAreReportedAndShowNothing) {
    make_renderer();
    kd_RecordingHud hud;
    renderer->set_hud(&hud);
    // 200 levels of nested arrays must fail with the same parse report as malformed text, so
    // nesting depth is bounded.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    for (const std::string& text : {std::string("{\"a\": [1, 2"), std::string("not json"), deep}) {
        SCOPED_TRACE(text.substr(0, 20));
        renderer->clear_world();  // so that each one is reported
        const std::string out =
            kd_capture([&] { renderer->decode_effect_rpc(effect(EFFECT_RESULTS, 0, pkt_effect_text(text))); });
        // Each bad payload must report the parse error.
        EXPECT_NE(out.find("json_doc.HasParseError()"), std::string::npos) << out;
    }
    // No bad payload reaches the HUD, not even as a hide.
    EXPECT_TRUE(hud.calls.empty());
}

TEST_F(RenderTest, HeldWeaponEffectShowsTheTitleOfTheCachedConfiguration) {
    make_renderer();
    kd_RecordingHud hud;
    renderer->set_hud(&hud);
    renderer->set_local_peer_id(2);
    renderer->decode_world_state(snapshot(1000, {character(2, 0)}));
    // Id 5 maps to the rifle, whose configuration can be loaded; id 6 maps to a name with no
    // cached configuration.
    renderer->decode_weapon_asset_map({{5, 6}, {"w_rifle", "w_not_here"}});
    renderer->decode_effect_rpc(effect(EFFECT_HELD_WEAPON, 2, pkt_effect_held_weapon(5, 20, 25)));
    const std::string out =
        kd_capture([&] { renderer->decode_effect_rpc(effect(EFFECT_HELD_WEAPON, 2, pkt_effect_held_weapon(6, 1, 2))); });
    EXPECT_NE(out.find("Found weapon world id in _weapon_asset_map, but actual weapon config is missing from local "
                       "cache!"),
              std::string::npos);
    // An id missing from the map also shows an empty title, here with 0/0, and needs no report in
    // the test.
    renderer->decode_effect_rpc(effect(EFFECT_HELD_WEAPON, 2, pkt_effect_held_weapon(99, 0, 0)));
    EXPECT_EQ(hud.calls, (std::vector<std::string>{"show_held_weapon:Assault Rifle:20/25", "show_held_weapon::1/2",
                                                   "show_held_weapon::0/0"}));
}

TEST_F(RenderTest, WatchingEffectsShowAndHideTheLineWithAPrintableName) {
    make_renderer();
    kd_RecordingHud hud;
    renderer->set_hud(&hud);
    // 12.5 s with false is expected to show 12 and "at the latest"; the name's escape character
    // must be removed.
    renderer->decode_effect_rpc(effect(EFFECT_WATCHING, 3, pkt_effect_watching({12.5f, false, "Ana\x1b[2J"})));
    // True shows "exact".
    renderer->decode_effect_rpc(effect(EFFECT_WATCHING, 3, pkt_effect_watching({4.0f, true, "Ana"})));
    PKTPayload negative = pkt_effect_watching({1.0f, true, "Ana"});
    negative[0] = 0xBF;  // -1 s: refused
    // The refused payload adds no HUD call; its output is captured only to keep it out of the test
    // log.
    kd_capture([&] { renderer->decode_effect_rpc(effect(EFFECT_WATCHING, 3, negative)); });
    // An empty payload hides the watching line.
    renderer->decode_effect_rpc(effect(EFFECT_WATCHING, 0, {}));
    ASSERT_EQ(hud.calls.size(), 3u);
    EXPECT_EQ(hud.calls[0].find("show_watching:Ana"), 0u);
    EXPECT_EQ(hud.calls[0].find('\x1b'), std::string::npos) << "control characters never reach the screen";
    // The last 17 characters are ":12:at the latest", so 12.5 is shown truncated to 12.
    EXPECT_EQ(hud.calls[0].substr(hud.calls[0].size() - 17), ":12:at the latest");
    EXPECT_EQ(hud.calls[1], "show_watching:Ana:4:exact");
    EXPECT_EQ(hud.calls[2], "hide_watching");
}

TEST_F(RenderTest, EveryEffectKindRunsWithoutAHud) {
    make_renderer();
    renderer->set_local_peer_id(2);
    // Character 2 is drawn and local, so the health, held-weapon and shot effects find their
    // character.
    renderer->decode_world_state(snapshot(1000, {character(2, 0)}));
    const std::string out = kd_capture([&] {
        renderer->decode_effect_rpc(effect(EFFECT_RESULTS, 0, pkt_effect_text("[]")));
        renderer->decode_effect_rpc(effect(EFFECT_RESULTS, 0, {}));
        renderer->decode_effect_rpc(effect(EFFECT_STATUS_TEXT, 0, pkt_effect_text("hi")));
        renderer->decode_effect_rpc(effect(EFFECT_PROGRESS, 0, pkt_effect_value(1)));
        renderer->decode_effect_rpc(effect(EFFECT_HEALTH, 2, pkt_effect_value(1)));
        renderer->decode_effect_rpc(effect(EFFECT_HELD_WEAPON, 2, pkt_effect_held_weapon(1, 1, 1)));
        renderer->decode_effect_rpc(effect(EFFECT_ROOF, 0, pkt_effect_id_flag(12, 1)));
        // An effect kind with no handler must be passed over.
        renderer->decode_effect_rpc(effect(77, 0, {1, 2, 3}));
        renderer->decode_effect_rpc(effect(EFFECT_SHOT, 2, {1, 2}));  // short payload: dropped
    });
    // The test requires a building error in the captured output and, for the rest, only that none
    // of the calls fails without a HUD.
    EXPECT_NE(out.find("ERROR: building"), std::string::npos) << out;
}

TEST_F(RenderTest, SubSerialStateGivesHeldWeaponsAndPlacesFreeWeapons) {
    make_renderer();
    renderer->decode_world_state(snapshot(1000, {character(2, 0), character(3, 0)}));
    renderer->decode_weapon_asset_map({{5, 6}, {"w_rifle", "w_pistol"}});
    // Both configurations are read and cached when the map is decoded.
    EXPECT_EQ(renderer->get_weapon_configs().cached_count(), 2u);

    SubSerialStateRecord sub;
    sub.character_ids = {2, 77, 3};
    // 77 is no drawn character; 8 is not in the asset map.
    sub.held_weapons = {{5}, {5}, {8}};  // 77 is no character, 8 is not in the map
    sub.weapon_ids = {6, 7};
    // The third field marks a weapon as held, so 7 is not placed as a free weapon.
    sub.weapons = {{6, {100, 200}, false, false}, {7, {5, 5}, true, false}};
    const std::string out = kd_capture([&] { renderer->decode_sub_serial_state(sub); });
    // The unknown id is reported with the function's name and source file.
    EXPECT_NE(out.find("ERROR: Attempted to unpack sub serial data for non-existent cc: 77\n    -- at: "
                       "decode_sub_serial_state() [libgame/client/s2_render:"),
              std::string::npos)
        << out;

    Sim_RenderedCharacter* armed = renderer->find_character(2);
    EXPECT_EQ(armed->weapon_config.setup.title, "Assault Rifle");
    EXPECT_EQ(armed->held_weapon_id, 5);
    EXPECT_EQ(armed->arm_model->item_sprite->texture.id, driver.id_of("assets/weapons/w_rifle_top.png"));
    // The rifle moves the left arm's rest position.
    EXPECT_EQ(armed->arm_model->rest_left.position, (kv_vec2{40, -6}));
    EXPECT_EQ(armed->shot_sounds.get_pool(), std::vector<kv_str>{"assets/audio_stream/w_rifle_shot_0.wav"});

    // Processing goes on after the unknown id 77, so character 3 still gets its update.
    Sim_RenderedCharacter* empty = renderer->find_character(3);  // processed after the unknown id
    EXPECT_EQ(empty->weapon_config.setup.title, "None");
    EXPECT_EQ(empty->held_weapon_id, 0);
    EXPECT_EQ(empty->arm_model->item_sprite->texture.id, 0u);
    // With no mapped weapon, the right arm keeps its rest position and no item sprite texture is
    // set.
    EXPECT_EQ(empty->arm_model->rest_right.position, (kv_vec2{0, 17}));

    Sim_RenderedOrphanWeapon* lying = renderer->find_free_weapon(6);
    ASSERT_NE(lying, nullptr);
    EXPECT_EQ(lying->parent, renderer->get_world_container());
    EXPECT_EQ(lying->position, (kv_vec2{100, 200}));
    // Free weapons use the configuration's _full sprite, here the pistol's, since id 6 maps to
    // w_pistol.
    EXPECT_EQ(lying->texture.id, driver.id_of("assets/weapons/w_pistol_full.png"));
    EXPECT_EQ(renderer->find_free_weapon(7), nullptr);  // held

    sub.weapons[0].position = {300, 400};
    kd_capture([&] { renderer->decode_sub_serial_state(sub); });
    // A known free weapon is moved in place, not rebuilt, so the same object is returned.
    EXPECT_EQ(renderer->find_free_weapon(6), lying);
    EXPECT_EQ(lying->position, (kv_vec2{300, 400}));

    sub.weapons[0].held = true;  // picked up
    kd_capture([&] { renderer->decode_sub_serial_state(sub); });
    // A weapon that becomes held is taken off the ground.
    EXPECT_EQ(renderer->find_free_weapon(6), nullptr);

    // An unmapped free weapon is reported and still placed.
    SubSerialStateRecord unmapped;
    unmapped.weapon_ids = {30};
    unmapped.weapons = {{30, {1, 2}, false, false}};
    // The unmapped id 30 gets an error report without a weapon name.
    EXPECT_NE(kd_capture([&] { renderer->decode_sub_serial_state(unmapped); }).find("ERROR:\n    -- at: decode_sub_serial_state()"),
              std::string::npos);
    ASSERT_NE(renderer->find_free_weapon(30), nullptr);
}

TEST_F(RenderTest, AssetIdsAreLookedUpOnlyAmongWeaponDocuments) {
    make_renderer();
    const std::string out = kd_capture(
        [&] { renderer->decode_weapon_asset_map({{1, 2, 3}, {"../../etc/passwd", "p_house", "w_missing"}}); });
    EXPECT_NE(out.find("no weapon"), std::string::npos);
    EXPECT_EQ(renderer->get_weapon_configs().cached_count(), 0u);
    EXPECT_EQ(renderer->get_weapon_configs().find_asset_id(1), nullptr);
    EXPECT_EQ(renderer->get_weapon_configs().find_asset_id(2), nullptr);
    // Id 3 is mapped, but its configuration is absent, so nothing is cached.
    EXPECT_NE(renderer->get_weapon_configs().find_asset_id(3), nullptr);  // mapped, never read
}

TEST_F(RenderTest, LocalPlayerIsMarkedAndItsWeaponZoomsTheCamera) {
    make_renderer();
    renderer->set_local_peer_id(2);
    // Character 2 is both local and the view target.
    renderer->decode_world_state(snapshot(1000, {character(2, 0), character(3, 0)}, {}, 2));
    Sim_RenderedCharacter* me = renderer->find_character(2);
    EXPECT_TRUE(me->local_player);
    EXPECT_TRUE(me->arm_model->local);
    // The local player's footsteps are not placed in the world, while other players' are.
    EXPECT_FALSE(me->footstep_sounds.positional);
    EXPECT_TRUE(renderer->find_character(3)->footstep_sounds.positional);
    // Shot sounds set up with the rifle also follow the local or remote status.
    give_rifle(2);
    EXPECT_FALSE(me->shot_sounds.positional);
    for (int i = 0; i < 120; ++i) wtree_frame_update();
    // Over 120 frames the local player's rifle zoom eases the camera offset close to 150 on each
    // axis.
    EXPECT_NEAR(renderer->get_camera()->zoom_offset.x, 150.0f, 1.0f);
    EXPECT_EQ(renderer->get_camera()->zoom_offset.x, renderer->get_camera()->zoom_offset.y);

    // A new view target starts without the added zoom; clearing the world drops everything.
    renderer->decode_world_state(snapshot(1016, {character(2, 0), character(3, 0)}, {}, 3));
    EXPECT_EQ(renderer->get_camera()->zoom_offset, (kv_vec2{0, 0}));
    renderer->clear_world();
    EXPECT_TRUE(renderer->get_characters().empty());
    EXPECT_TRUE(renderer->get_snapshots().empty());
    EXPECT_EQ(renderer->get_view_target(), nullptr);
    EXPECT_EQ(renderer->get_weapon_configs().cached_count(), 0u);
    // clear_world also empties the characters' scene container, not just the renderer's maps.
    EXPECT_TRUE(renderer->get_characters_container()->children.empty());
}

TEST_F(RenderTest, HostileCountsAreDroppedWithOneReport) {
    make_renderer();
    std::vector<CharacterRecord> crowd;
    // Builds one character more than the cap, with ids 1 through the cap plus one.
    for (int i = 0; i <= static_cast<int>(KELNET_WORLD_MAX_CHARACTERS); ++i) crowd.push_back(character(i + 1, 0));
    std::string out = kd_capture([&] {
        renderer->decode_world_state(snapshot(1000, crowd));
        renderer->decode_world_state(snapshot(1016, crowd));
    });
    // Two oversized snapshots produce only one report.
    EXPECT_EQ(kd_count_of(out, "more characters"), 1u) << out;
    EXPECT_TRUE(renderer->get_characters().empty());
    EXPECT_TRUE(renderer->get_snapshots().empty());

    // Dropping the extra character leaves exactly the cap, which is accepted.
    crowd.pop_back();  // exactly the cap is drawn
    renderer->decode_world_state(snapshot(1000, crowd));
    EXPECT_EQ(renderer->get_characters().size(), KELNET_WORLD_MAX_CHARACTERS);

    std::vector<BulletRecord> hail(KELNET_WORLD_MAX_BULLETS + 1);
    // Bullet ids 0 to the cap, one more than allowed.
    for (size_t i = 0; i < hail.size(); ++i) hail[i].bullet_id = static_cast<int64_t>(i);
    out = kd_capture([&] { renderer->decode_world_state(snapshot(1016, {}, hail)); });
    EXPECT_EQ(kd_count_of(out, "more bullets"), 1u) << out;
    EXPECT_TRUE(renderer->get_bullets().empty());
    // The oversized bullet list rejects the whole snapshot, so the characters from the previous
    // one stay.
    EXPECT_EQ(renderer->get_characters().size(), KELNET_WORLD_MAX_CHARACTERS);  // the snapshot was dropped whole
}

TEST_F(RenderTest, FreeWeaponsAreBounded) {
    make_renderer();
    SubSerialStateRecord sub;
    for (int i = 0; i < 4000; ++i) {
        // Ids 1 to 4000 fit in int16_t.
        sub.weapon_ids.push_back(static_cast<int16_t>(i + 1));
        sub.weapons.push_back({static_cast<int16_t>(i + 1), {1, 1}, false, false});
    }
    const std::string out = kd_capture([&] { renderer->decode_sub_serial_state(sub); });
    EXPECT_EQ(kd_count_of(out, "more free weapons"), 1u);
    // Placement stops at the cap; the marker is the one extra child.
    EXPECT_EQ(renderer->get_world_container()->children.size(), SIM_MAX_FREE_WEAPONS + 1);  // and the marker
}

TEST_F(RenderTest, AFloodOfSnapshotsKeepsTheNewestWithinTheBound) {
    make_renderer(50, false);
    const std::string out = kd_capture([&] {
        // 1000 snapshots 1 ms apart, at server times 1000 to 1999, with x rising by one each time.
        for (int i = 0; i < 1000; ++i) renderer->decode_world_state(snapshot(1000 + i, {character(2, float(i))}));
    });
    // The overflow is reported once, not once per dropped snapshot.
    EXPECT_EQ(kd_count_of(out, "snapshot buffer full"), 1u);
    EXPECT_EQ(renderer->get_snapshots().size(), SIM_SNAPSHOT_BUFFER_MAX);
    // The oldest are dropped, so the buffer ends at the newest snapshot.
    EXPECT_EQ(renderer->get_snapshots().back().server_time, 1999);
    EXPECT_EQ(renderer->get_snapshots().front().server_time, 1999 - int64_t(SIM_SNAPSHOT_BUFFER_MAX) + 1);
    clock.server_clock_estimate = 2050;
    // Latency 50 gives render time 2000, past the newest snapshot at 1999, so the frame trims the
    // buffer down to two.
    renderer->frame_update(0.0f, clock);
    EXPECT_EQ(renderer->get_snapshots().size(), 2u);
}

TEST_F(RenderTest, ClockValuesAtTheEndsOfTheRangeSaturate) {
    // Past-to-future with latency 50; the snapshots below span the whole int64_t range.
    make_renderer(50, true);
    const struct {
        int64_t estimate;
        int64_t correction;
        int64_t after;
    } cases[] = {
        {INT64_MAX - 5, 0, INT64_MAX},
        {10, INT64_MAX, INT64_MAX},
        {INT64_MIN + 1, -100, INT64_MIN + 1000},
    };
    for (const auto& c : cases) {
        // The snapshots at the two ends of the range are decoded again on every round.
        renderer->decode_world_state(snapshot(INT64_MIN, {character(2, 0)}));
        renderer->decode_world_state(snapshot(INT64_MAX, {character(2, 0)}));
        clock.server_clock_estimate = c.estimate;
        clock.delay_correction = c.correction;
        renderer->frame_update(1.0f, clock);
        EXPECT_EQ(clock.server_clock_estimate, c.after) << c.estimate;
        // Interpolating over a span of the full int64_t range must not give an infinite or NaN
        // position.
        EXPECT_TRUE(std::isfinite(renderer->find_character(2)->position.x));
    }
}

TEST_F(RenderTest, CanvasListsAreBounded) {
    make_renderer();
    ProximityCueList cues;
    // Four times the cap is offered for each list.
    cues.cues.resize(SIM_MAX_CANVAS_POINTS * 4);
    WorldStateRecord s = snapshot(1000, {});
    s.heard_positions.resize(SIM_MAX_CANVAS_POINTS * 4);
    // Captures the reports the oversized lists may print, so they stay out of the test log.
    kd_capture([&] {
        renderer->store_proximity_cues(cues);
        renderer->decode_world_state(std::move(s));
    });
    // Both lists are cut to the cap, not dropped.
    EXPECT_EQ(renderer->get_proximity_cues().size(), SIM_MAX_CANVAS_POINTS);
    EXPECT_EQ(renderer->get_heard_positions().size(), SIM_MAX_CANVAS_POINTS);
}

TEST_F(RenderTest, TheDispatcherFeedsTheRendererTheMapLoaderAndTheConsole) {
    make_renderer();
    std::vector<std::string> maps;
    // The dispatcher forwards network callbacks to the renderer and the map-load callback; with no
    // console callback it prints relayed text.
    Client_NetDispatch dispatch(*renderer, [&](const kv_str& id) { maps.push_back(id); });
    // The checks go through the sink interface, so the dispatcher's overrides are what is tested.
    KelNet_ClientSink& sink = dispatch;
    sink.on_world_state(snapshot(1000, {character(4, 0), character(5, 0)}, {}, 4));
    EXPECT_FALSE(renderer->find_character(4)->local_player);
    // A peer id given after its character exists marks that character right away, not on the next
    // snapshot.
    sink.on_peer_id(4);  // after its character: marked at once
    EXPECT_TRUE(renderer->find_character(4)->local_player);
    EXPECT_FALSE(renderer->find_character(5)->local_player);
    // Map id 5 to w_rifle, so the held weapon below is known.
    sink.on_weapon_asset_map({{5}, {"w_rifle"}});
    SubSerialStateRecord sub;
    sub.character_ids = {4};
    sub.held_weapons = {{5}};
    sink.on_sub_serial_state(sub);
    EXPECT_EQ(renderer->find_character(4)->held_weapon_id, 5);
    sink.on_proximity_cues({{{1, true, {3, 4}}}});
    EXPECT_EQ(renderer->get_proximity_cues().size(), 1u);
    sink.on_effect(effect(EFFECT_MARK, 0, pkt_effect_position_flag({9, 9}, 0)));
    EXPECT_EQ(renderer->get_marker()->position, (kv_vec2{9, 9}));
    sink.on_load_map("m_duel01");
    EXPECT_EQ(maps, std::vector<std::string>{"m_duel01"});
    // Without a console callback, the relayed text is printed with a console prefix and the user
    // id is left out.
    EXPECT_EQ(kd_capture([&] { sink.on_console_relay(12, "hello"); }), "[CONSOLE]: hello\n");

    std::vector<std::string> relayed;
    // The second dispatcher has no map loader but does have a console callback.
    Client_NetDispatch to_console(*renderer, {}, [&](uint32_t user, const kv_str& text) {
        relayed.push_back(std::to_string(user) + ":" + text);
    });
    to_console.on_console_relay(12, "hi");
    to_console.on_load_map("m_duel01");  // no loader: dropped
    // Only the relay reaches the callback; the map load without a loader leaves nothing behind.
    EXPECT_EQ(relayed, std::vector<std::string>{"12:hi"});
}
