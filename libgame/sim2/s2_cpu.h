// Computer-player logic: a body that follows its character and stands in for the player's
// client. At level 0 it notices other characters with a vision area and turns the character
// toward the first one that came near, standing still; at levels 1 to 3 a brain plays, writing
// the input record after every physics step.
#pragma once

#include <cstdint>
#include <memory>

#include "kavel/gm_physics.h"
#include "libgame/sim2/s2_cpu_brain.h"

class Sim_DuvedCharacter;

class Sim_CPU : public gm_RigidBody {
public:
    static constexpr float VISION_RADIUS = 256.0f;
    static constexpr uint32_t VISION_CATEGORY = 256;
    static constexpr uint32_t VISION_MASK = 2;

    Sim_CPU(Sim_DuvedCharacter* p_character, int32_t p_level);

    // Level 0: turns the character toward its target.
    void _process(float dt) override;
    // Moves the body (and the vision area) to the character; a playing level thinks.
    void _fixed_post_physics(float dt) override;
    // Withdraws a route request still waiting.
    ~Sim_CPU() override;
    void _area_body_entered(gm_Collider* sensor_owner, gm_PhysicsBody* other_body_owner) override;
    void _area_body_exited(gm_Collider* sensor_owner, gm_PhysicsBody* other_body_owner) override;
    // The body follows the character by _fixed_post_physics, never the tree.
    void push_physics_transform(kv_vec2 world_position, float world_angle_deg) override;

    // Creates the vision area (level 0) once the logic hangs under its character.
    void _attach_vision_area();
    gm_Object* get_parent() const { return parent; }
    // The character's keys move it only while a brain plays.
    bool plays() const { return brain != nullptr; }

    Sim_DuvedCharacter* character = nullptr;
    gm_CircleCollider* vision_area = nullptr;
    uint16_t target = 0;
    std::unique_ptr<Sim_CPUBrain> brain;  // none at level 0
};
