/*
 * Builds and animates the client's drawn characters: a body sprite carrying an arm model, whose
 * two arms and held item are eased every fixed step toward the weapon's rest pose plus offsets
 * from lean, aim reach, mouse-driven sway and recoil. The character hands the arm model its rest
 * state, lean and kicks, and owns the footstep and shot sound sets. The local character also turns
 * with the link's aim angle and writes its corrected aim angle and aim point back into the link's
 * input record. A free weapon hides itself by its distance from the view's focus point, scaled by
 * the camera zoom that the local weapon's smooth value offsets.
 */
#include "libgame/client/s2_rendered_character.h"

#include <algorithm>
#include <cmath>

#include "kavel/gm_camera.h"
#include "kavel/gm_timer.h"
#include "kavel/kv_mathfunc.h"
#include "kavel/kv_random.h"
#include "kavel/kv_wmgr.h"

namespace {

// Multiplied by dt to give the per-step easing fraction: at dt = 1/60 that is about 0.53, and for
// any dt above 1/32 it exceeds 1.
constexpr float KICK_RATE = 32.0f;
constexpr float SWAY_FOLLOW_RATE = 10.0f;
constexpr float SWAY_AMPLITUDE_RATE = 24.0f;
// Mouse speed in pixels per second is divided by this to give the sway target, so 1000 px/s aims
// the amplitude at 2.
constexpr float SWAY_SPEED_DIVISOR = 500.0f;
// The kick targets lose this share of their remaining value per second, the angle faster than the
// offset.
constexpr float KICK_OFFSET_DECAY = 4.0f;
constexpr float KICK_ANGLE_DECAY = 7.0f;

constexpr float FOOTSTEP_MIN_DISTANCE = 128.0f;
constexpr float FOOTSTEP_MAX_DISTANCE = 1024.0f;
// Shots carry further than steps; distant clips are only played from 1000 units on.
constexpr float SHOT_MIN_DISTANCE = 256.0f;
constexpr float SHOT_MAX_DISTANCE = 2048.0f;
constexpr float DISTANT_SHOT_MIN_DISTANCE = 1000.0f;
constexpr float DISTANT_SHOT_MAX_DISTANCE = 4096.0f;

// Offsets that the lean adds to the resting pose.
struct LeanPose {
    float model_rotation = 0;
    float left_rotation = 0;
    float right_rotation = 0;
    float left_y = 0;
    float right_y = 0;
    float item_x = 0;
    float item_y = 0;
    float item_rotation = 0;
};

// Field order follows LeanPose: model rotation, left and right arm rotations, left and right arm
// y, item x, item y, item rotation.
constexpr LeanPose LEAN_LEFT{-37, 10, 30, 0, 7, 10, -13, 22};
constexpr LeanPose LEAN_NONE{};
constexpr LeanPose LEAN_RIGHT{22, 0, 0, 10, 0, 10, 15, -22};

const LeanPose& lean_pose(int32_t lean) {
    if (lean < 0) return LEAN_LEFT;
    if (lean > 0) return LEAN_RIGHT;
    return LEAN_NONE;
}

// Equal within 1e-5 absolute or 1e-5 relative to the larger magnitude, whichever is wider; at 1000
// the tolerance is 0.01.
bool arrived(float a, float b) {
    return std::fabs(a - b) <= std::max(1e-5f, 1e-5f * std::max(std::fabs(a), std::fabs(b)));
}

// Rotates by degrees with the usual rotation matrix, turning +x toward +y: (1, 0) by 90 gives (0,
// 1) up to rounding.
kv_vec2 rotated(kv_vec2 v, float degrees) {
    const float r = kv_deg_to_rad(degrees);
    const float c = std::cos(r), s = std::sin(r);
    return {v.x * c - v.y * s, v.x * s + v.y * c};
}

// The sprite becomes a child of parent right away, so the caller needs no further step to put it
// in the tree.
gm_Sprite* make_sprite(gm_Object* parent, const char* texture_path) {
    auto* sprite = new gm_Sprite();
    sprite->set_texture_path(texture_path);
    parent->add_child(sprite);
    return sprite;
}

// One arm: a root that the model poses, its hand, and the sprite drawn under both.
void make_arm(gm_Object* parent, const char* texture_path, gm_Object*& root, gm_Object*& hand, gm_Sprite*& sprite) {
    // The sprite is made a child of the root beside the hand, not under it, so posing the root
    // moves the drawn arm.
    root = new gm_Object();
    root->name = "arm_root";
    parent->add_child(root);
    hand = new gm_Object();
    hand->name = "arm_hand";
    root->add_child(hand);
    sprite = make_sprite(root, texture_path);
    // The arm texture is turned a quarter and nudged 2 units off the root's origin.
    sprite->rotation = 90.0f;
    sprite->position = {0, -2};
    sprite->draw_before_parent = true;
}

void set_sound_distances(kv_AudioSource& sounds, float min_distance, float max_distance) {
    sounds.positional = true;
    sounds.min_distance = min_distance;
    sounds.max_distance = max_distance;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Arm model

Sim_RenderedCharacter_IKController::Sim_RenderedCharacter_IKController(Sim_RenderedCharacter* p_owner,
                                                                       Sim_LocalPlayerLink* p_link)
    : owner(p_owner), _link(p_link) {
    // Both arms and the item sprite must exist before set_rest_state runs, since it writes to all
    // three; the left arm gets the cut texture.
    name = "Sim_RenderedCharacter_IKController";
    make_arm(this, "assets/character/armv2_cut.png", left_root, left_hand, left_sprite);
    make_arm(this, "assets/character/armv2.png", right_root, right_hand, right_sprite);
    item_sprite = new gm_Sprite();
    item_sprite->name = "item";
    item_sprite->draw_rotation = 90.0f;
    add_child(item_sprite);
    // Starts from the default weapon's rest pose until set_held_weapon supplies another.
    set_rest_state(sim_default_weapon_config().ik_rest_state);
}

void Sim_RenderedCharacter_IKController::set_rest_state(const Sim_IKRestState& p_rest) {
    rest_left = p_rest.arm_left;
    rest_right = p_rest.arm_right;
    rest_item = p_rest.item;
    // The roots are placed at once rather than eased; later fixed steps ease from here.
    left_root->position = rest_left.position;
    left_root->rotation = rest_left.rotation;
    right_root->position = rest_right.position;
    right_root->rotation = rest_right.rotation;
    // The item's rest position goes into draw_offset, leaving position free for the reach and kick
    // offsets the fixed step eases; its rotation, though, is the same field the fixed step eases.
    item_sprite->draw_offset = rest_item.position;
    item_sprite->rotation = rest_item.rotation;
}

kv_vec2 Sim_RenderedCharacter_IKController::muzzle_point() const {
    // Composed from positions and rotations as the draw pass does (the body's sprite scale
    // applies to its own drawing only), so the smoke appears where the item is seen.
    const kv_vec2 in_model = position + rotated(item_sprite->position, rotation);
    return owner->position + rotated(in_model, owner->rotation);
}

kv_vec2 Sim_RenderedCharacter_IKController::_read_aim_point(float dt) {
    // Remote characters use remote_aim_target as set from outside; nothing is written to the link
    // for them.
    if (!local) return remote_aim_target;
    kv_Display* display = kv_wmgr_get_display();
    const kv_vec2 window = kv_wmgr_get_window_size();
    // Without a display, or with an empty window, the centre is returned, which makes reach 0.
    if (!display || window.x <= 0.0f || window.y <= 0.0f) return {50, 50};
    const kv_vec2 cursor = display->get_cursor_pos();
    // Only a moved cursor updates speed, direction and move time; a still cursor leaves them for
    // the fixed step to zero.
    if (!(cursor == last_mouse_position)) {
        previous_mouse_position = last_mouse_position;
        last_mouse_position = cursor;
        // Pixels per second over this step.
        mouse_speed = kv_length(cursor - previous_mouse_position) / dt;
        last_mouse_move_time = clock;
        const kv_vec2 centre = window * 0.5f;
        const kv_vec2 a = previous_mouse_position - centre;
        const kv_vec2 b = cursor - centre;
        // The sign of the cross product of the previous and current offsets from the window
        // centre: turning one way around the centre gives 1, while the other way, a straight move
        // or a zero offset gives -1.
        sway_direction = a.x * b.y - a.y * b.x > 0.0f ? 1.0f : -1.0f;
    }
    // Percent of the window: a cursor at (960, 270) in a 1920 by 1080 window gives (50, 25), and a
    // cursor off the window gives values beyond 0..100.
    const kv_vec2 aim{cursor.x / window.x * 100.0f, cursor.y / window.y * 100.0f};
    if (_link && _link->input) {
        _link->input->aim_point_x = aim.x;
        _link->input->aim_point_y = aim.y;
    }
    return aim;
}

void Sim_RenderedCharacter_IKController::_fixed_pre_physics(float dt) {
    const float t = KICK_RATE * dt;  // unclamped on purpose: the poses overshoot a little
    // Capped at 1 so the kick slides toward its vector without passing it.
    const float recover = std::min(1.0f, t);

    // The model slides toward kick_vector; once its x has arrived the vector resets to zero and
    // later steps pull the model back to its origin. Only x is compared, as recoil_kick sets y to
    // 0.
    position = kv_lerp(position, kick_vector, recover);
    if (arrived(position.x, kick_vector.x)) kick_vector = {0, 0};
    // The body's draw offset does the same with the smaller body kick.
    owner->draw_offset = kv_lerp(owner->draw_offset, body_kick_vector, recover);
    if (arrived(owner->draw_offset.x, body_kick_vector.x)) body_kick_vector = {0, 0};

    const LeanPose& pose = lean_pose(lean);
    // The lean's model rotation is applied at once, not eased.
    rotation = pose.model_rotation;

    kv_vec2 aim = _read_aim_point(dt);
    aim = {std::clamp(aim.x, 0.0f, 100.0f), std::clamp(aim.y, 0.0f, 100.0f)};
    // Distance of the clamped aim from the centre, scaled so that the middle of an edge gives 1
    // and a corner about 1.41.
    reach = kv_length(aim - kv_vec2{50, 50}) * 2.0f / 100.0f;

    // Sway eases toward the signed amplitude by 10 times dt per step, so a zero direction lets it
    // fade back to 0.
    sway_angle += (sway_direction * sway_amplitude - sway_angle) * SWAY_FOLLOW_RATE * dt;

    // The kick values chase their targets while the targets decay toward 0, giving a quick push
    // and a slower return; decaying after the chase lets the first step see the full target.
    kick_offset = kv_lerp(kick_offset, kick_offset_target, t);
    kick_offset_target += (0.0f - kick_offset_target) * KICK_OFFSET_DECAY * dt;
    kick_angle = kv_lerp(kick_angle, kick_angle_target, t);
    kick_angle_target += (0.0f - kick_angle_target) * KICK_ANGLE_DECAY * dt;

    const float left_target = kick_angle + sway_angle + rest_left.rotation;
    const float right_target = kick_angle + sway_angle + rest_right.rotation;
    if (local && _link) {
        // The sum comes to twice kick_angle plus sway_angle plus the mean of the two rest
        // rotations, and the input's aim angle is the cursor angle plus this.
        _link->aim_correction = kick_angle + (left_target + right_target) * 0.5f;
        if (_link->input) _link->input->aim_angle = _link->aim_angle + _link->aim_correction;
    }

    // The arm roots move forward 10 units per unit of reach and along y by the kick offset and the
    // lean, all eased by t.
    left_root->position = kv_lerp(left_root->position,
                               {rest_left.position.x + reach * 10.0f, rest_left.position.y + kick_offset + pose.left_y}, t);
    right_root->position = kv_lerp(
        right_root->position, {rest_right.position.x + reach * 10.0f, rest_right.position.y + kick_offset + pose.right_y}, t);
    left_root->rotation = kv_lerp(left_root->rotation, left_target + pose.left_rotation, t);
    right_root->rotation = kv_lerp(right_root->rotation, right_target + pose.right_rotation, t);

    // Before the lean's offset, item x runs from -3 at reach 0 to 12 at reach 1.
    item_sprite->position =
        kv_lerp(item_sprite->position, {reach * 15.0f - 3.0f + pose.item_x, pose.item_y + kick_offset}, t);
    // Uses the arm rotations just eased above, so the item follows the arms' current pose rather
    // than their targets.
    const float m = (left_root->rotation + right_root->rotation) * 0.5f + kick_angle;
    item_sprite->rotation = kv_lerp(item_sprite->rotation, 0.8f * m + pose.item_rotation, t);

    // last_mouse_move_time equals clock only in a step where the cursor moved, because clock
    // advances after this test; in any later still step, speed and direction drop to 0.
    if (clock > last_mouse_move_time) {
        mouse_speed = 0.0f;
        sway_direction = 0.0f;
    }
    clock += dt;
    // The amplitude eases toward mouse_speed / 500 by 24 times dt and is held within
    // 0..SWAY_AMPLITUDE_MAX; from 0 at 1000 px/s and dt 1/60, the first step adds 0.8.
    sway_amplitude = std::clamp(
        sway_amplitude + (mouse_speed / SWAY_SPEED_DIVISOR - sway_amplitude) * SWAY_AMPLITUDE_RATE * dt, 0.0f,
        SWAY_AMPLITUDE_MAX);
}

// ---------------------------------------------------------------------------------------
// Character

Sim_RenderedCharacter::Sim_RenderedCharacter(int16_t p_sim_id, Sim_LocalPlayerLink* p_link)
    : sim_id(p_sim_id), _link(p_link) {
    name = "Sim_RenderedCharacter";
    set_texture_path("assets/character/body.png");
    scale = {0.235f, 0.235f};
    draw_rotation = 90.0f;
    // The default weapon, matching the arm model's default rest pose, stays until set_held_weapon.
    weapon_config = sim_default_weapon_config();

    shadow = make_sprite(this, "assets/character/body_shadow.png");
    shadow->draw_before_parent = true;
    shadow->visible = false;  // the renderer's canvas draws the smoothed shadows

    arm_model = new Sim_RenderedCharacter_IKController(this, p_link);
    arm_model->draw_before_parent = true;
    add_child(arm_model);

    footstep_timer = new gm_Timer();
    footstep_timer->mode = gm_Timer::MODE_FIXED;
    footstep_timer->duration = SIM_FOOTSTEP_INTERVAL;
    add_child(footstep_timer);

    std::vector<kv_str> steps;
    // Seven clips, walk_0 to walk_6.
    for (int i = 0; i < 7; ++i) steps.push_back("assets/audio_stream/walk_" + std::to_string(i) + ".wav");
    footstep_sounds.set_pool(std::move(steps));
    set_sound_distances(footstep_sounds, FOOTSTEP_MIN_DISTANCE, FOOTSTEP_MAX_DISTANCE);
    set_sound_distances(shot_sounds, SHOT_MIN_DISTANCE, SHOT_MAX_DISTANCE);
    set_sound_distances(distant_shot_sounds, DISTANT_SHOT_MIN_DISTANCE, DISTANT_SHOT_MAX_DISTANCE);

    // Registered as a smooth value, so on_smooth_value receives its eased value at rate 16.
    camera_zoom = add_smooth_value(CAMERA_ZOOM);
    camera_zoom->rate = 16.0f;
}

void Sim_RenderedCharacter::set_local_player() {
    // Shot sounds and the camera zoom follow this flag only at the next set_held_weapon, so it
    // should be set before the first weapon is.
    local_player = true;
    arm_model->local = true;
    footstep_sounds.positional = false;
}

void Sim_RenderedCharacter::set_held_weapon(const Sim_WeaponConfig& p_config, int16_t p_weapon_id) {
    weapon_config = p_config;
    held_weapon_id = p_weapon_id;
    arm_model->set_rest_state(p_config.ik_rest_state);
    if (local_player) {
        camera_zoom->enabled = true;
        // The zoom eases toward the x of added_camera_range, and on_smooth_value passes it on to
        // the camera.
        camera_zoom->target = p_config.render.added_camera_range.x;
    }
    // The local player's shots play at the listener; other players' shots come from their
    // position.
    shot_sounds.positional = !local_player;
    distant_shot_sounds.positional = !local_player;
    arm_model->item_sprite->set_texture_path(p_config.render.top_texture);
    shot_sounds.set_pool(p_config.audio.shot_sounds.clips);
    distant_shot_sounds.set_pool(p_config.audio.distant_shot_sounds.clips);
}

void Sim_RenderedCharacter::recoil_kick(float p_offset, float p_angle, float p_knockback) {
    // The arm model's fixed step chases these targets and resets the vectors once they are
    // reached; the body gets a quarter of the knockback, so 8 moves the model to -8 and the body
    // to -2 along x.
    arm_model->kick_offset_target = p_offset;
    arm_model->kick_angle_target = p_angle;
    arm_model->kick_vector = {-p_knockback, 0};
    arm_model->body_kick_vector = {-0.25f * p_knockback, 0};
}

void Sim_RenderedCharacter::play_random(kv_AudioSource& p_sounds, kv_vec2 p_position) {
    const size_t count = p_sounds.get_pool().size();
    // An empty pool plays nothing, which also keeps count - 1 at 0 or more for randi.
    if (count == 0) return;
    p_sounds.set_pool_index(randi(0, static_cast<int32_t>(count) - 1));
    p_sounds.position = p_position;
    p_sounds.play();
}

void Sim_RenderedCharacter::on_smooth_value(kv_smooth_value* entry) {
    if (entry != camera_zoom || !_link || !_link->camera) return;
    // Both zoom axes get the eased value; free weapons add its x to the camera zoom when judging
    // sight distance.
    _link->camera->zoom_offset = {entry->current, entry->current};
}

void Sim_RenderedCharacter::_process(float dt) {
    (void)dt;
    // The own body turns with the cursor at once instead of waiting for the server's echo.
    if (local_player && _link) rotation = _link->aim_angle;
}

void Sim_RenderedCharacter::_fixed_pre_physics(float dt) {
    (void)dt;
    // A sound plays only once the timer has run out; the timer is then stopped and its duration
    // reset to the regular interval, and nothing here starts it again.
    if (!footstep_timer->is_timed_out()) return;
    play_random(footstep_sounds, position);
    footstep_timer->stop();
    footstep_timer->duration = SIM_FOOTSTEP_INTERVAL;
}

// ---------------------------------------------------------------------------------------
// Free weapon

Sim_RenderedOrphanWeapon::Sim_RenderedOrphanWeapon(const KD_MapViewSource& p_view) : _view(p_view) {
    name = "Sim_RenderedOrphanWeapon";
    scale = {0.22f, 0.22f};
    draw_rotation = -20.0f;
    // The shadow is a circle scaled to 0.19 and drawn before the weapon.
    shadow = make_sprite(this, "assets/circle_x32.png");
    shadow->scale = {0.19f, 0.19f};
    shadow->draw_before_parent = true;
}

void Sim_RenderedOrphanWeapon::_process(float dt) {
    (void)dt;
    const std::optional<kv_vec2> target = _view.get_focus_point();
    const gm_Camera* camera = _view.get_camera();
    // Without a focus point or camera, or with a zoom of 0 or less, visibility keeps its last
    // value.
    if (!target || !camera) return;
    const float zoom = camera->zoom.x + camera->zoom_offset.x;
    if (zoom <= 0.0f) return;
    // Sight shrinks as zoom grows: zoom 1 plus offset 0.1 gives 1100 / 1.1 = 1000 units.
    visible = kv_length(*target - position) <= SIGHT_DISTANCE / zoom;
}
