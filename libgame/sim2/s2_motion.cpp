/*
 * Steps a character's velocity once per fixed tick: the input gives a direction, a change of
 * direction feeds a strafe boost that decays by 0.6 a step, the velocity eases toward the target
 * speed, and the knockback is added on top. write_move_state and read_move_state copy the same ten
 * fields each way.
 */
#include "libgame/sim2/s2_motion.h"

#include <algorithm>
#include <cmath>

namespace {

float length(kv_vec2 v) { return std::sqrt(v.x * v.x + v.y * v.y); }

kv_vec2 normalized(kv_vec2 v) {
    const float l = length(v);
    return l > 0.0f ? v * (1.0f / l) : kv_vec2{0, 0};
}

// For |x| up to 1 the absolute bound 1e-5 is the larger, and above 1 x exceeds its own relative
// bound, so this is in effect |x| < 1e-5.
bool approximately_zero(float x) { return std::fabs(x) < std::max(1e-5f, std::fabs(x) * 1e-5f); }

}  // namespace

void Sim_Motion::step_motion(const InputRecord& input, bool steered, bool slowed, float dt) {
    if (steered) {
        move_direction = {static_cast<float>(input.move_right) - static_cast<float>(input.move_left),
                          static_cast<float>(input.move_down) - static_cast<float>(input.move_up)};
    }
    unit_move_direction = normalized(move_direction);

    const float speed_now = length(velocity);
    // A new direction, but not a start from standing, adds a fifth of the current speed to the
    // boost: at speed 400 that is +80, which the 0.6 decay below leaves at 48 for the next step.
    if (move_direction != previous_move_direction && previous_move_direction != kv_vec2{0, 0}) {
        strafe_boost += 0.2f * speed_now;
        if (!approximately_zero(knockback_amount)) strafe_boost += 1.5f * knockback_amount;
    }
    target_speed = strafe_boost + (input.sneak ? sneak_speed : speed);
    strafe_boost = 0.6f * strafe_boost;
    if (strafe_boost <= 0.0f) strafe_boost = 0.0f;
    if (slowed) target_speed += recoil_slowdown;

    float a = acceleration;
    if (speed_now > 0.0f) a += speed_now / 100.0f;
    if (!approximately_zero(knockback_amount)) a -= knockback_acceleration_decrement;

    // Judged from the amount as it enters this step, before the damping below.
    heavy_knockback = knockback_amount >= HEAVY_KNOCKBACK;

    const kv_vec2 from = velocity * 0.9f;
    const kv_vec2 to = unit_move_direction * target_speed - acceleration_carry;
    // Eases from 90% of the old velocity toward the target by a*dt: at rest, with a = 24 and dt =
    // 1/60, a target of 420 to the right gives 168.
    new_velocity = from + (to - from) * (a * dt);
    new_velocity = new_velocity + knockback_direction * knockback_amount;
    knockback_amount = std::max(0.0f, knockback_amount - knockback_damp);

    acceleration_carry = {0, 0};
    const float new_speed = length(new_velocity);
    if (new_speed > 0.0f) {
        const float r = (new_speed - speed_now) / new_speed;
        // Only a step that gained speed leaves a carry, and the next step subtracts it from its
        // target: from rest to 168, r is 1 and the carry is (168, 0), so the next step aims at 252
        // instead of 420.
        if (r > 0.0f) acceleration_carry = (new_velocity - velocity) * r;
    }
    previous_move_direction = move_direction;
}

void Sim_Motion::write_move_state(KelNet_MoveState& state) const {
    state.heavy_knockback = heavy_knockback;
    state.velocity = velocity;
    state.acceleration_carry = acceleration_carry;
    state.strafe_boost = strafe_boost;
    state.previous_move_direction = previous_move_direction;
    state.knockback_direction = knockback_direction;
    state.knockback_amount = knockback_amount;
    state.knockback_damp = knockback_damp;
    state.knockback_acceleration_decrement = knockback_acceleration_decrement;
    state.recoil_slowdown = recoil_slowdown;
}

void Sim_Motion::read_move_state(const KelNet_MoveState& state) {
    heavy_knockback = state.heavy_knockback;
    velocity = state.velocity;
    acceleration_carry = state.acceleration_carry;
    strafe_boost = state.strafe_boost;
    previous_move_direction = state.previous_move_direction;
    knockback_direction = state.knockback_direction;
    knockback_amount = state.knockback_amount;
    knockback_damp = state.knockback_damp;
    knockback_acceleration_decrement = state.knockback_acceleration_decrement;
    recoil_slowdown = state.recoil_slowdown;
}
