// How a character's velocity follows its input, one fixed step at a time: the server's
// characters and the client's prediction of its own character run this same code, so that both
// reach the same velocity from the same state and input.
#pragma once

#include "kavel/kv_types.h"
#include "libgame/net/kelnet_prediction.h"
#include "libgame/net/kelnet_records.h"

struct Sim_Motion {
    static constexpr float HEAVY_KNOCKBACK = 500.0f;  // from this amount on the collider is off

    float speed = 420.0f;
    float sneak_speed = 240.0f;
    float acceleration = 24.0f;
    kv_vec2 move_direction{0, 0};
    kv_vec2 unit_move_direction{0, 0};
    kv_vec2 previous_move_direction{0, 0};
    kv_vec2 new_velocity{0, 0};
    kv_vec2 velocity{0, 0};  // what the physics step left
    kv_vec2 acceleration_carry{0, 0};
    float strafe_boost = 0.0f;
    float target_speed = 0.0f;  // of the latest movement step
    float recoil_slowdown = 0.0f;
    kv_vec2 knockback_direction{0, 0};
    float knockback_amount = 0.0f;
    float knockback_damp = 0.0f;
    float knockback_acceleration_decrement = 0.0f;
    bool heavy_knockback = false;

    // One step: `steered` takes the direction from the input (a computer player's brain sets
    // move_direction itself), `slowed` adds the recoil slowdown. Sets new_velocity, the velocity
    // for the physics step, and consumes a step of knockback.
    void step_motion(const InputRecord& input, bool steered, bool slowed, float dt);

    // The motion's part of a predicting client's move state (velocity, what carries over to the
    // next step, knockback and slowdown), written by the server and compared and taken by the client.
    void write_move_state(KelNet_MoveState& state) const;
    void read_move_state(const KelNet_MoveState& state);
};
