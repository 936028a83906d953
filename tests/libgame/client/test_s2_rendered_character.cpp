/*
 * Tests the client-side rendered character and the free weapon drawn on the map, driving
 * everything through the world tree's fixed steps and frame updates. The fixture puts a camera
 * under the root and builds local characters that share one link, which points at that camera and
 * at the fixture's input record. Tests therefore read results both off the character's arm model
 * and off the link and input record the character writes back. A character made by a test stays
 * under the root unless the test removes it itself.
 */
#include "kavel/gm_camera.h"
#include "tests/libgame/client/render_fixture.h"

namespace {

class RenderedCharacterTest : public ClientSceneTest {
protected:
    void SetUp() override {
        ClientSceneTest::SetUp();
        camera = new gm_Camera();
        wtree_get_root()->add_child(camera);
    }
    // A lone local character under the root, with its own link to a camera and an input record.
    Sim_RenderedCharacter* make_local() {
        // The link is a fixture member reused by every call, so each character made here points at
        // the same camera and the same input record.
        link.camera = camera;
        link.input = &input;
        auto* c = new Sim_RenderedCharacter(2, &link);
        c->set_local_player();
        wtree_get_root()->add_child(c);
        return c;
    }
    void ticks(int n) {
        // Advances the whole tree by n fixed steps of FIXED_STEP each.
        for (int i = 0; i < n; ++i) wtree_fixed_step(FIXED_STEP);
    }

    gm_Camera* camera = nullptr;
    InputRecord input;
    Sim_LocalPlayerLink link;
};

}  // namespace

TEST_F(RenderedCharacterTest, FootstepsEveryIntervalWhileRunningAndSoonAfterARestart) {
    make_renderer();
    // The step at which each footstep sounded, with a snapshot before every step as the client
    // receives them; running for 60 steps, standing for 10, running again.
    std::vector<int> steps_heard;
    // heard holds the voice count after the previous step, so a rise means a footstep started
    // during this step.
    int heard = 0;
    for (int step = 1; step <= 100; ++step) {
        // Steps 61 to 70 are the standing gap; running resumes at step 71.
        const bool running = step <= 60 || step > 70;
        renderer->decode_world_state(snapshot(1000 + step, {character(2, 0, 0, 0, false, running)}));
        wtree_fixed_step(FIXED_STEP);
        if (footstep_voices() > heard) steps_heard.push_back(step);
        heard = footstep_voices();
    }
    // With 5 and 17 this expects steps 17, 34 and 51 during the first run (68 falls in the gap),
    // then 75 and 92 after the restart; 109 lies past the loop.
    const int first = static_cast<int>(std::ceil(SIM_FOOTSTEP_FIRST_DELAY / FIXED_STEP));  // 5 steps
    const int every = static_cast<int>(std::ceil(SIM_FOOTSTEP_INTERVAL / FIXED_STEP));     // 17 steps
    // A character that appears running waits the full interval; after standing, only the short delay.
    EXPECT_EQ(steps_heard, (std::vector<int>{every, 2 * every, 3 * every, 70 + first, 70 + first + every}));
}

TEST_F(RenderedCharacterTest, ArmsReachOutTowardsTheCursor) {
    // Each case gives a cursor position, the reach the arms settle on and the aim point the input
    // record receives.
    const struct {
        kv_vec2 cursor;
        float reach;
        kv_vec2 aim_point;
    } cases[] = {
        {{960, 540}, 0.0f, {50, 50}},
        {{1920, 1080}, 1.4142135f, {100, 100}},
        {{0, 0}, 1.4142135f, {0, 0}},
        {{3840, 540}, 1.0f, {200, 50}},  // handed on unclamped, clamped for the arms
    };
    // Each case builds a fresh local character and removes it at the end, so no arm state carries
    // over between cursors.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cursor.x);
        Sim_RenderedCharacter* me = make_local();
        display->cursor = c.cursor;
        ticks(120);
        Sim_RenderedCharacter_IKController* arms = me->arm_model;
        // The roots move out along x by ten units per unit of reach while keeping their rest
        // rotation.
        EXPECT_NEAR(arms->reach, c.reach, 1e-4);
        EXPECT_NEAR(arms->left_root->position.x, arms->rest_left.position.x + c.reach * 10.0f, 1e-3);
        EXPECT_NEAR(arms->right_root->position.x, arms->rest_right.position.x + c.reach * 10.0f, 1e-3);
        EXPECT_NEAR(arms->left_root->rotation, arms->rest_left.rotation, 1e-3);
        // The aim point goes on through the input record without clamping: the last cursor doubles
        // the corner case's x to 200 while its reach stays at 1.
        EXPECT_NEAR(input.aim_point_x, c.aim_point.x, 1e-3);
        EXPECT_NEAR(input.aim_point_y, c.aim_point.y, 1e-3);
        // quiet_removal is set before the removal, and the subtree is destroyed so the next case
        // starts without this character.
        me->quiet_removal = true;
        wtree_get_root()->remove_child(me);
        me->destroy_subtree();
    }
}

TEST_F(RenderedCharacterTest, AFlickRaisesTheSwayWhichIsCappedAndFallsBack) {
    Sim_RenderedCharacter* me = make_local();
    float highest = 0.0f;
    for (int i = 0; i < 20; ++i) {
        // Jumps the cursor between (1920, 1080) and (0, 0) on every step.
        display->cursor = i % 2 ? kv_vec2{0, 0} : kv_vec2{1920, 1080};
        ticks(1);
        highest = std::max(highest, me->arm_model->sway_amplitude);
    }
    // Exact equality: the amplitude is held at the cap rather than passing it.
    EXPECT_EQ(highest, Sim_RenderedCharacter_IKController::SWAY_AMPLITUDE_MAX);
    ticks(30);  // half a second without moving
    EXPECT_LT(me->arm_model->sway_amplitude, 0.01f);
    EXPECT_EQ(me->arm_model->mouse_speed, 0.0f);
}

TEST_F(RenderedCharacterTest, RecoilKicksTheArmsAndTheBodyAndBothReturn) {
    Sim_RenderedCharacter* me = make_local();
    me->recoil_kick(4, 6, 8);
    ticks(1);
    // One step later the arms have moved back beyond -4, and the body offset and kick angle have
    // moved too.
    EXPECT_LT(me->arm_model->position.x, -4.0f);
    EXPECT_LT(me->draw_offset.x, -1.0f);
    EXPECT_GT(me->arm_model->kick_angle, 0.0f);
    ticks(120);
    EXPECT_NEAR(me->arm_model->position.x, 0.0f, 1e-3);
    EXPECT_NEAR(me->draw_offset.x, 0.0f, 1e-3);
    EXPECT_NEAR(me->arm_model->kick_angle, 0.0f, 1e-2);
    // The kick vector must reach exactly zero, not merely come near it.
    EXPECT_EQ(me->arm_model->kick_vector, (kv_vec2{0, 0}));
}

TEST_F(RenderedCharacterTest, LeanPosesTheModel) {
    Sim_RenderedCharacter* me = make_local();
    const struct {
        int32_t lean;
        float model_rotation;
    } cases[] = {{-1, -37}, {0, 0}, {1, 22}};
    for (const auto& c : cases) {
        // Each lean is set on the same character in turn and shows as a fixed model rotation after
        // one step.
        me->set_lean(c.lean);
        ticks(1);
        EXPECT_EQ(me->arm_model->rotation, c.model_rotation) << c.lean;
    }
}

TEST_F(RenderedCharacterTest, TheLocalBodyTurnsWithTheAimAngleAndTheCorrectionReachesTheInput) {
    Sim_RenderedCharacter* me = make_local();
    link.aim_angle = 33.0f;
    // A single frame update is enough for the body to take the link's angle exactly.
    wtree_frame_update();
    EXPECT_EQ(me->rotation, 33.0f);
    ticks(240);
    // At rest: the average of the default rest rotations (-5 and 5) adds nothing.
    EXPECT_NEAR(link.aim_correction, 0.0f, 1e-3);
    EXPECT_NEAR(input.aim_angle, 33.0f, 1e-3);
    // A kick through the second argument alone moves the correction past 5 within two steps, and
    // the input angle is the link's angle plus that correction.
    me->recoil_kick(0, 10, 0);
    ticks(2);
    EXPECT_GT(link.aim_correction, 5.0f);
    EXPECT_NEAR(input.aim_angle, 33.0f + link.aim_correction, 1e-4);
}

TEST_F(RenderedCharacterTest, AnEmptyTopTextureLeavesTheHandsEmpty) {
    Sim_RenderedCharacter* me = make_local();
    Sim_WeaponConfig config = Sim_WeaponConfig::from_xcfg(*kv_vfs_get_cfg_asset("w_rifle"));
    me->set_held_weapon(config, 5);
    EXPECT_NE(me->arm_model->item_sprite->texture.id, 0u);
    // Only the top texture is emptied; setting the weapon again must release the picture and hide
    // the item sprite rather than keep the rifle's.
    config.render.top_texture.clear();
    me->set_held_weapon(config, 5);
    EXPECT_EQ(me->arm_model->item_sprite->texture.id, 0u);
    EXPECT_TRUE(me->arm_model->item_sprite->not_drawn);
}

TEST_F(RenderedCharacterTest, FreeWeaponsHideBeyondTheSightDistance) {
    // The view as the world renderer gives it: a focus point (the view target) and the camera.
    struct View : KD_MapViewSource {
        std::optional<kv_vec2> focus;
        gm_Camera* camera = nullptr;
        std::optional<kv_vec2> get_focus_point() const override { return focus; }
        gm_Camera* get_camera() const override { return camera; }
    } view;
    view.focus = kv_vec2{0, 0};
    view.camera = camera;
    auto* weapon = new Sim_RenderedOrphanWeapon(view);
    wtree_get_root()->add_child(weapon);
    const struct {
        float distance;
        float added_zoom;
        bool visible;
    } cases[] = {{1100, 0, true}, {1101, 0, false}, {550, 1, true}, {551, 1, false}};
    for (const auto& c : cases) {
        weapon->position = {c.distance, 0};
        camera->zoom_offset = {c.added_zoom, c.added_zoom};
        wtree_frame_update();
        EXPECT_EQ(weapon->visible, c.visible) << c.distance;
    }
    view.focus.reset();  // no target: left as it was
    weapon->position = {0, 0};
    wtree_frame_update();
    // Still false from the last case, even though the weapon now sits at the old focus point.
    EXPECT_FALSE(weapon->visible);
}
