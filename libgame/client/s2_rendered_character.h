// The client's drawn characters and free weapons: a body sprite with a procedurally animated
// pair of arms holding the weapon (the arm model), footstep and shot sounds, and the camera zoom
// of the local player's weapon. The world renderer creates, places and removes them; the tree
// runs their hooks (arm model and footsteps per fixed step, body turn per frame).
#pragma once

#include <cstdint>

#include "kavel/gm_sprite.h"
#include "kavel/kv_aux.h"
#include "libgame/kd_map/kd_map_prefab.h"
#include "libgame/net/kelnet_records.h"
#include "libgame/sim2/s2_weapon_config.h"

class gm_Camera;
class gm_Timer;
class Sim_RenderedCharacter;

// What the local player's character shares with the client head: the camera its weapon zooms,
// the input record that receives its aim point and corrected aim angle, and the aim angle of the
// cursor. Owned by the world renderer; every character of one renderer points at the same one.
struct Sim_LocalPlayerLink {
    gm_Camera* camera = nullptr;
    InputRecord* input = nullptr;  // null: nothing is handed on
    float aim_angle = 0.0f;        // degrees, set by the client head every frame
    float aim_correction = 0.0f;   // degrees, written by the local arm model every tick
};

inline constexpr float SIM_FOOTSTEP_INTERVAL = 0.28f;
inline constexpr float SIM_FOOTSTEP_FIRST_DELAY = 0.08f;

// The arm model: two arms and the held item, posed every fixed step from the rest poses of the
// weapon, the lean, the aim point, a sway driven by mouse speed and the recoil kick.
class Sim_RenderedCharacter_IKController : public gm_Object {
public:
    static constexpr float SWAY_AMPLITUDE_MAX = 128.0f;

    Sim_RenderedCharacter_IKController(Sim_RenderedCharacter* p_owner, Sim_LocalPlayerLink* p_link);

    Sim_RenderedCharacter* owner;
    bool local = false;
    int32_t lean = 0;  // -1 left, 0 none, 1 right

    Sim_ArmRestPose rest_left;
    Sim_ArmRestPose rest_right;
    Sim_ArmRestPose rest_item;

    float reach = 0.0f;
    float sway_angle = 0.0f;
    float sway_amplitude = 0.0f;
    float sway_direction = 0.0f;
    float mouse_speed = 0.0f;
    kv_vec2 last_mouse_position{0, 0};
    kv_vec2 previous_mouse_position{0, 0};
    float last_mouse_move_time = 0.0f;
    float clock = 0.0f;
    float kick_offset = 0.0f;
    float kick_offset_target = 0.0f;
    float kick_angle = 0.0f;
    float kick_angle_target = 0.0f;
    kv_vec2 kick_vector{0, 0};
    kv_vec2 body_kick_vector{0, 0};
    kv_vec2 remote_aim_target{0, 0};

    gm_Object* left_root;
    gm_Object* left_hand;
    gm_Sprite* left_sprite;
    gm_Object* right_root;
    gm_Object* right_hand;
    gm_Sprite* right_sprite;
    gm_Sprite* item_sprite;

    // Rest poses from the configuration: the arm roots jump there at once.
    void set_rest_state(const Sim_IKRestState& p_rest);
    // Where the muzzle smoke of a shot appears: the item's place in the world as it is drawn.
    kv_vec2 muzzle_point() const;

    void _fixed_pre_physics(float dt) override;

private:
    Sim_LocalPlayerLink* _link;
    // The aim point in percent of the window, unclamped (local: from the cursor).
    kv_vec2 _read_aim_point(float dt);
};

class Sim_RenderedCharacter : public gm_Sprite {
public:
    static constexpr const char* CAMERA_ZOOM = "camera_zoom";

    Sim_RenderedCharacter(int16_t p_sim_id, Sim_LocalPlayerLink* p_link);

    int16_t sim_id;
    bool local_player = false;
    Sim_WeaponConfig weapon_config;
    int16_t held_weapon_id = 0;
    kv_AudioSource footstep_sounds;
    gm_Timer* footstep_timer;
    kv_AudioSource shot_sounds;
    kv_AudioSource distant_shot_sounds;
    gm_Sprite* shadow;
    Sim_RenderedCharacter_IKController* arm_model;
    kv_smooth_value* camera_zoom;

    // Interpolation state, written and read by the world renderer.
    kv_vec2 from_position{0, 0};
    float from_angle = 0.0f;
    bool has_from = false;
    kv_vec2 to_position{0, 0};
    float to_angle = 0.0f;
    kv_vec2 to_aim_point{0, 0};
    bool has_to = false;
    uint32_t seen_stamp = 0;

    // The player's own character: local arm model, sounds at the listener.
    void set_local_player();
    void set_held_weapon(const Sim_WeaponConfig& p_config, int16_t p_weapon_id);
    void set_lean(int32_t p_lean) { arm_model->lean = p_lean; }
    void recoil_kick(float p_offset, float p_angle, float p_knockback);
    kv_vec2 muzzle_point() const { return arm_model->muzzle_point(); }
    // One random clip of the set at the position (ignored by non-positional sets).
    static void play_random(kv_AudioSource& p_sounds, kv_vec2 p_position);

    void on_smooth_value(kv_smooth_value* entry) override;
    void _process(float dt) override;
    void _fixed_pre_physics(float dt) override;

private:
    Sim_LocalPlayerLink* _link;
};

// A weapon lying in the world, hidden beyond the camera's sight distance from the view target.
class Sim_RenderedOrphanWeapon : public gm_Sprite {
public:
    static constexpr float SIGHT_DISTANCE = 1100.0f;

    // The view (the world renderer) gives the view target and the camera every frame.
    explicit Sim_RenderedOrphanWeapon(const KD_MapViewSource& p_view);

    gm_Sprite* shadow;

    void _process(float dt) override;

private:
    const KD_MapViewSource& _view;
};
