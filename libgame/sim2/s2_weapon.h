// Weapons and grenades of the authoritative world. A weapon lies in the space weapon container
// as a pickup, or is carried under a character's weapon holder; every character also owns one
// built-in weapon that does nothing and stands in for an empty slot. The carrier's pre-physics
// step pulls the trigger; the frame pass runs the weapon's four timers.
#pragma once

#include <cstdint>

#include "kavel/gm_physics.h"
#include "libgame/sim2/s2_projectile.h"
#include "libgame/sim2/s2_weapon_config.h"

class gm_Timer;
class Sim_DuvedCharacter;

class Sim_Weapon : public gm_RigidBody {
public:
    static constexpr uint32_t PICKUP_CATEGORY = 256;
    static constexpr uint32_t PICKUP_MASK = 2;
    static constexpr uint32_t BODY_CATEGORY = 8;
    static constexpr uint32_t BODY_MASK = 15;
    // Above this cool-down the carrier's owner is shown a progress bar.
    static constexpr float COOLDOWN_BAR_THRESHOLD = 0.5f;

    explicit Sim_Weapon(bool p_builtin);

    // Reacts to the timers that fired this frame.
    void _process(float dt) override;
    // Remembers the body position.
    void _fixed_pre_physics(float dt) override;
    // Applies a drop position after a reparent.
    void _fixed_post_physics(float dt) override;
    // Unregisters from the weapons table and from every character's interactables.
    ~Sim_Weapon() override;
    // The pickup area registers characters standing on the weapon.
    void _area_body_entered(gm_Collider* sensor_owner, gm_PhysicsBody* other_body_owner) override;
    void _area_body_exited(gm_Collider* sensor_owner, gm_PhysicsBody* other_body_owner) override;
    virtual void _vcc_interact(Sim_DuvedCharacter* p_vcc);

    bool builtin = false;
    Sim_WeaponConfig configuration;
    uint16_t world_id = 0;
    bool held = false;
    gm_CircleCollider* pickup_area = nullptr;   // none for a built-in weapon
    gm_CircleCollider* body_collider = nullptr;  // none for a built-in weapon
    bool pickup_enabled = true;
    Sim_DuvedCharacter* carrier = nullptr;
    kv_vec2 last_position{0, 0};
    kv_vec2 drop_position{0, 0};
    bool previous_held = false;
    bool reposition_pending = false;
    gm_Timer* actuate_timer = nullptr;
    gm_Timer* burst_timer = nullptr;
    gm_Timer* reload_timer = nullptr;
    gm_Timer* switch_timer = nullptr;
    int32_t rounds = 0;
    bool ready = true;
    bool reloading = false;
    bool switching = false;
    float recoil_angle = 0.0f;   // degrees
    float recoil_offset = 0.0f;  // sideways, world y
    int32_t burst_remaining = 0;

    // Copies the configuration, fills the magazine and registers the weapon in the world.
    void set_configuration(const Sim_WeaponConfig& p_configuration);
    void set_vcc_cast(Sim_DuvedCharacter* p_cast);
    bool reparent_to(gm_Object* p_parent);
    bool reparent_to_space();
    // Called every tick while the carrier's fire input is set.
    void actuate(bool fire_pressed);
    // Clears the carrier's progress bar.
    void cancel();
    void stop_reload();
    // Starts a reload, or abandons one that still has rounds to fire.
    void reload();
    void start_switch();
    void refill() { rounds = configuration.stats.magazine_size; }
    int32_t get_rounds() const { return rounds; }
    int32_t get_magazine_size() const { return configuration.stats.magazine_size; }
    // The character touches the pickup area: it can collect the weapon from where it stands.
    bool within_reach(Sim_DuvedCharacter* p_vcc);
    // Stops a burst and a reload in progress (the carrier died).
    void halt();

private:
    // The built-in weapon stands for "no weapon": it cannot be moved between parents.
    bool is_null() const { return builtin; }
    void _after_reparent();
    void _leave_interactables();
    void _throw_grenade();
    void _fire_projectile();
    void _send_progress(float seconds);
};

// A thrown grenade: a body moved only by physics. It has no fuse or effect and is not sent to
// clients, so it meets walls only: nobody is stopped by a body that nobody can see.
class Sim_Grenade : public gm_RigidBody {
public:
    static constexpr uint32_t BODY_CATEGORY = 4;
    static constexpr uint32_t BODY_MASK = 1;

    Sim_Grenade();
    ~Sim_Grenade() override;

    uint16_t grenade_id = 0;
    gm_CircleCollider* body_collider = nullptr;
    gm_CircleCollider* sensor = nullptr;
};
