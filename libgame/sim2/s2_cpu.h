// Computer-player logic: a body that follows its character, notices other characters with a
// vision area and turns the character toward the first one that came near. It stands in for
// the player's keys, so a computer player stands still.
#pragma once

#include <cstdint>

#include "kavel/gm_physics.h"

class Sim_DuvedCharacter;

class Sim_CPU : public gm_RigidBody {
public:
    static constexpr float VISION_RADIUS = 256.0f;
    static constexpr uint32_t VISION_CATEGORY = 256;
    static constexpr uint32_t VISION_MASK = 2;

    explicit Sim_CPU(Sim_DuvedCharacter* p_character);

    // Turns the character toward its target.
    void _process(float dt) override;
    // Moves the body (and the vision area) to the character.
    void _fixed_post_physics(float dt) override;
    ~Sim_CPU() override = default;
    void _area_body_entered(gm_Collider* sensor_owner, gm_PhysicsBody* other_body_owner) override;
    void _area_body_exited(gm_Collider* sensor_owner, gm_PhysicsBody* other_body_owner) override;
    // The body follows the character by _fixed_post_physics, never the tree.
    void push_physics_transform(kv_vec2 world_position, float world_angle_deg) override;

    // Creates the vision area once the logic hangs under its character.
    void _attach_vision_area();
    gm_Object* get_parent() const { return parent; }

    Sim_DuvedCharacter* character = nullptr;
    gm_CircleCollider* vision_area = nullptr;
    uint16_t target = 0;
};
