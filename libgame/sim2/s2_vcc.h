// The character controller ("vcc"): the server-side body of one player. It moves from the
// owner's input record in the tree's pre-physics pass, carries weapons in five slots plus a
// built-in one, takes damage and knockback, dies through the game mode's callback and respawns.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "kavel/gm_physics.h"
#include "libgame/net/kelnet_prediction.h"
#include "libgame/net/kelnet_records.h"
#include "libgame/sim2/s2_motion.h"

class gm_Timer;
class Sim_CPU;
class Sim_Weapon;
struct WBullet;

// The movement state (speeds, velocity, boost, knockback, recoil slowdown) is its Sim_Motion.
class Sim_DuvedCharacter : public gm_RigidBody, public Sim_Motion {
public:
    static constexpr uint32_t COLLIDER_CATEGORY = 2;
    static constexpr uint32_t COLLIDER_MASK = 0x117;
    static constexpr int SLOT_COUNT = 5;

    Sim_DuvedCharacter();

    // Body rotation follows the aim; the recoil slowdown ends when its timer fires.
    void _process(float dt) override;
    // Movement, then the collider state, interact, slot switch, drop, fire and reload.
    void _fixed_pre_physics(float dt) override;
    // Reads back the velocity the physics step left.
    void _fixed_post_physics(float dt) override;
    ~Sim_DuvedCharacter() override;
    // The body, not the tree, holds a character's position (set_position moves both): the
    // process pass hands it only the rotation.
    void push_physics_transform(kv_vec2 world_position, float world_angle_deg) override;

    uint16_t sim_id = 0;
    Sim_CPU* logic = nullptr;
    InputRecord input;
    float max_health = 100.0f;
    kv_vec2 lean_left_offset{2.35f, -3.525f};
    kv_vec2 lean_right_offset{2.35f, 3.525f};
    float health = 100.0f;
    gm_CircleCollider* collider = nullptr;
    gm_Timer* slowdown_timer = nullptr;
    int32_t life_count = 0;
    bool dead = false;
    // Set for a tick in which the client that predicts this character had no input waiting: the
    // character stands where it is, its motion kept for the next input, so that it goes the path
    // the client already showed, only later (running on with the last input would go farther).
    bool input_starved = false;
    std::function<void(Sim_DuvedCharacter*)> death_callback;
    uint16_t killer = 0;
    gm_Object* weapon_holder = nullptr;
    Sim_Weapon* builtin_weapon = nullptr;
    std::array<Sim_Weapon*, SLOT_COUNT> slots{};
    uint8_t current_slot = 0;
    std::vector<Sim_Weapon*> interactables;
    std::vector<uint16_t> alternative_spaces;
    // Gathered by this tick's snapshots for the owner; the network server sends and clears them.
    std::vector<ProximityCueRecord> proximity_cues;

    // Replaces the input block. A record with a non-finite float is ignored whole (false);
    // the aim angle is wrapped into [-180, 180).
    bool set_input(const InputRecord& record);
    uint16_t get_sim_id() const { return sim_id; }
    // The character as this tick left it, for the owner's prediction to start from.
    KelNet_MoveState get_move_state(uint32_t input_sequence);
    gm_Object* get_parent() const { return parent; }

    void apply_damage(const WBullet& bullet);
    void apply_knockback(kv_vec2 direction, float amount, float damp, float acceleration_decrement);
    void apply_recoil_slowdown(float amount, float timeout);
    void set_death_callback(std::function<void(Sim_DuvedCharacter*)> callback);
    void kill(bool silent);
    void respawn();
    void drop_all_weapons();
    void refresh_slots();
    void send_weapon_report();
    // The slot weapon, or the built-in one when the current slot is above 4.
    Sim_Weapon* get_selected_weapon() const;
    kv_vec2 get_muzzle_offset() const;
    // Moving at near full speed, not sneaking and not slowed by recoil: heard by others.
    bool is_running();

    void _sim_weapon_interact_register(Sim_Weapon* p_weapon);
    void _sim_weapon_interact_unregister(Sim_Weapon* p_weapon);
    // Takes a free weapon into the first free slot; a held weapon or a sixth one is refused (false).
    bool _sim_weapon_collect(Sim_Weapon* p_weapon);

private:
    void _movement(float dt);
};
