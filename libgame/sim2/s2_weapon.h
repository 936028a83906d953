// A weapon of the authoritative world: lying in the space weapon container as a pickup, or
// carried under a character's weapon holder. Every character also owns one built-in weapon
// that does nothing and stands in for an empty slot.
// This is the slot machinery the character needs: a configured weapon fires one projectile per
// actuation and refills at once; timers, recoil and bursts belong to the full weapon model.
#pragma once

#include <cstdint>

#include "kavel/gm_physics.h"
#include "libgame/sim2/s2_projectile.h"

class Sim_DuvedCharacter;

// The part of a weapon configuration the world uses: its asset id (told to clients through
// the weapon asset map), its magazine and the bullets it fires.
struct Sim_WeaponConfig {
    kv_str asset_id;
    int32_t magazineSize = 0;
    Sim_BulletProperties bulletProperties;
};

class Sim_Weapon : public gm_RigidBody {
public:
    static constexpr uint32_t PICKUP_CATEGORY = 256;
    static constexpr uint32_t PICKUP_MASK = 2;
    static constexpr uint32_t BODY_CATEGORY = 8;
    static constexpr uint32_t BODY_MASK = 15;

    explicit Sim_Weapon(bool p_builtin);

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
    int32_t rounds = 0;

    // Copies the configuration, fills the magazine and registers the weapon in the world.
    void set_configuration(const Sim_WeaponConfig& p_configuration);
    void set_vcc_cast(Sim_DuvedCharacter* p_cast);
    bool reparent_to(gm_Object* p_parent);
    bool reparent_to_space();
    void actuate(bool fire_pressed);
    void cancel();
    void stop_reload();
    void reload();
    void start_switch();  // switch time comes with the full weapon model
    void refill() { rounds = configuration.magazineSize; }
    int32_t get_rounds() const { return rounds; }
    int32_t get_magazine_size() const { return configuration.magazineSize; }

private:
    // The built-in weapon stands for "no weapon": it cannot be moved between parents.
    bool is_null() const { return builtin; }
    void _after_reparent();
};
