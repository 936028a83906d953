/*
 * Implements the server-side character. The constructor builds the collider, the recoil timer, the
 * weapon holder and the built-in weapon, and fills every slot with the built-in one. Each fixed
 * step runs _fixed_pre_physics, which moves the body from the stored input and then handles
 * interact, slot switch, drop, fire and reload in that order. _fixed_post_physics then reads back
 * the velocity the physics step produced. Weapons enter and leave the slots only as weapon_holder
 * children, which refresh_slots copies into the slot array, and changes to the selected weapon
 * reach the owner through send_weapon_report.
 */
#include "libgame/sim2/s2_vcc.h"

#include <algorithm>
#include <cmath>

#include "kavel/gm_timer.h"
#include "kavel/kv_mathfunc.h"
#include "kavel/kv_msg.h"
#include "libgame/net/kelnet_effects.h"
#include "libgame/net/kelnet_peer_db.h"
#include "libgame/sim2/s2_cpu.h"
#include "libgame/sim2/s2_space.h"
#include "libgame/sim2/s2_weapon.h"

namespace {

float length(kv_vec2 v) { return std::sqrt(v.x * v.x + v.y * v.y); }

// Standard 2D rotation: rotated({1, 0}, 90) gives about {0, 1}.
kv_vec2 rotated(kv_vec2 v, float degrees) {
    const float r = degrees * (KV_PI / 180.0f);
    const float c = std::cos(r), s = std::sin(r);
    return {v.x * c - v.y * s, v.x * s + v.y * c};
}

}  // namespace

Sim_DuvedCharacter::Sim_DuvedCharacter() {
    name = "Sim_DuvedCharacter";
    add_to_group("vcc");

    collider = new gm_CircleCollider();
    collider->radius = 32.0f;
    collider->material2 = {0.0f, 0.0f};
    collider->categories = COLLIDER_CATEGORY;
    collider->mask = COLLIDER_MASK;
    add_child(collider);

    slowdown_timer = new gm_Timer();
    slowdown_timer->mode = gm_Timer::MODE_FRAME;
    add_child(slowdown_timer);

    weapon_holder = new gm_Object();
    weapon_holder->name = "weapon_holder";
    add_child(weapon_holder);

    builtin_weapon = new Sim_Weapon(true);
    add_child(builtin_weapon);
    builtin_weapon->carrier = this;
    // Until refresh_slots runs, every slot points at the built-in weapon, so get_selected_weapon
    // never returns null.
    slots.fill(builtin_weapon);
}

Sim_DuvedCharacter::~Sim_DuvedCharacter() {
    // A character freed with the tree (not through the world) must not stay in the table.
    Sim_WorldSpace::_forget_character(this);
}

void Sim_DuvedCharacter::push_physics_transform(kv_vec2, float world_angle_deg) {
    _GMPS_Physim_API* api = gmps_get_physim_api();
    if (!api) return;
    // Only the angle is pushed, and only when it differs from the last one sent. The first call
    // always pushes, because last_pushed_angle starts empty.
    if (!last_pushed_angle || world_angle_deg != *last_pushed_angle) {
        api->body_set_angle(body_id, world_angle_deg);
        last_pushed_angle = world_angle_deg;
    }
}

bool Sim_DuvedCharacter::set_input(const InputRecord& record) {
    if (!std::isfinite(record.aim_angle) || !std::isfinite(record.aim_point_x) || !std::isfinite(record.aim_point_y))
        return false;
    input = record;
    input.aim_angle = kv_wrap_degrees(record.aim_angle);
    return true;
}

KelNet_MoveState Sim_DuvedCharacter::get_move_state(uint32_t input_sequence) {
    KelNet_MoveState state;
    state.input_sequence = input_sequence;
    state.dead = dead;
    // The count goes up once a respawn; the client only compares it with the previous one.
    state.life_count = static_cast<uint16_t>(life_count);
    state.position = get_position();
    write_move_state(state);
    // A stopped or never-started timer reports zero seconds left.
    state.recoil_seconds_left = slowdown_timer->is_running() ? slowdown_timer->remaining : 0.0f;
    return state;
}

void Sim_DuvedCharacter::_process(float) {
    rotation = input.aim_angle;
    if (slowdown_timer->is_timed_out()) recoil_slowdown = 0.0f;
}

void Sim_DuvedCharacter::_movement(float dt) {
    // The motion state is kept while the velocity is zeroed, so the next accepted input continues
    // from it.
    if (dead || input_starved) {
        set_velocity({0, 0});
        return;
    }
    // Characters without a Sim_CPU always take the playing path; computer players take it only
    // when plays() is true.
    step_motion(input, !logic || logic->plays(), slowdown_timer->is_running(), dt);
    set_velocity(new_velocity);
}

void Sim_DuvedCharacter::_fixed_pre_physics(float dt) {
    _movement(dt);
    // This is set from heavy_knockback before the death check, so a respawned character gets its
    // collider back on its first step.
    collider->set_disabled(heavy_knockback);
    if (dead) {
        collider->set_disabled(true);
        // A dead character skips interact, switching, dropping, firing and reloading.
        return;
    }

    if (input.interact) {
        // Entries for weapons someone else has collected meanwhile, or that lie out of reach,
        // are dropped, not used: a weapon is picked up only from where it lies.
        while (!interactables.empty() && (interactables.back()->held || !interactables.back()->within_reach(this)))
            interactables.pop_back();
        if (!interactables.empty()) {
            Sim_Weapon* weapon = interactables.back();
            // A refused weapon stays on the ground and in the list.
            if (_sim_weapon_collect(weapon)) std::erase(interactables, weapon);
        }
        input.interact = false;
    }

    // Slot numbers of 5 and above are ignored, and picking the current slot again does nothing.
    // The old weapon's reload stops before the slot changes, and the new weapon starts its switch
    // delay.
    const auto requested = static_cast<uint8_t>(input.weapon_slot);
    if (requested < SLOT_COUNT && requested != current_slot) {
        get_selected_weapon()->stop_reload();
        current_slot = requested;
        get_selected_weapon()->start_switch();
        send_weapon_report();
    }

    // The built-in weapon cannot be dropped. refresh_slots compacts the remaining holder children
    // from slot 0: dropping slot 1 of three carried weapons moves the third into slot 1.
    if (input.drop && current_slot < SLOT_COUNT && slots[current_slot] != builtin_weapon) {
        slots[current_slot]->reparent_to_space();
        refresh_slots();
        input.drop = false;
    }

    if (input.fire) get_selected_weapon()->actuate(input.fire_pressed);
    if (input.reload) get_selected_weapon()->reload();
}

void Sim_DuvedCharacter::_fixed_post_physics(float) {
    // While starved, _movement zeroed the body velocity; reading it back would overwrite the
    // motion kept for the next input.
    if (!input_starved) velocity = get_velocity();
}

void Sim_DuvedCharacter::apply_damage(const WBullet& bullet) {
    // Health is not clamped and may go below zero. killer is set before the callback so the
    // callback can read who fired.
    health -= bullet.properties.damage;
    broadcast_effect(EFFECT_HEALTH, static_cast<int16_t>(sim_id), pkt_effect_value(health));
    if (health <= 0.0f && death_callback) {
        killer = static_cast<uint16_t>(bullet.shooter_sim_id);
        death_callback(this);
        kv_print("Called death callback\n");
    }
}

void Sim_DuvedCharacter::apply_knockback(kv_vec2 direction, float amount, float damp, float acceleration_decrement) {
    // The killing shot's push comes after the death: it must not wait for the respawn.
    if (dead) return;
    knockback_direction = direction;
    knockback_amount = amount;
    // A damp of zero or less is replaced by 1, so a config value of 0 becomes 1.
    knockback_damp = damp > 0.0f ? damp : 1.0f;
    knockback_acceleration_decrement = acceleration_decrement;
}

void Sim_DuvedCharacter::apply_recoil_slowdown(float amount, float timeout) {
    recoil_slowdown = amount;
    slowdown_timer->start(timeout);
}

void Sim_DuvedCharacter::set_death_callback(std::function<void(Sim_DuvedCharacter*)> callback) {
    death_callback = std::move(callback);
}

void Sim_DuvedCharacter::kill(bool) {
    dead = true;
    // Filter 0/0 makes the body collide with nothing while dead; respawn restores the category and
    // mask.
    collider->set_filter(0, 0);
    // Death stops what the character does: no push carries over and no burst fires on.
    knockback_amount = 0.0f;
    heavy_knockback = false;
    // halt ends bursts and reloads in every slot, including slots holding the built-in weapon.
    for (Sim_Weapon* weapon : slots) weapon->halt();
}

void Sim_DuvedCharacter::respawn() {
    dead = false;
    collider->set_filter(COLLIDER_CATEGORY, COLLIDER_MASK);
    health = max_health;
    broadcast_effect(EFFECT_HEALTH, static_cast<int16_t>(sim_id), pkt_effect_value(health));
    // Every carried weapon is refilled, so weapons kept through a death come back full.
    for (Sim_Weapon* weapon : slots)
        if (weapon != builtin_weapon) weapon->refill();
    life_count += 1;
}

void Sim_DuvedCharacter::drop_all_weapons() {
    for (Sim_Weapon* weapon : slots)
        if (weapon != builtin_weapon) weapon->reparent_to_space();
    refresh_slots();
}

void Sim_DuvedCharacter::refresh_slots() {
    slots.fill(builtin_weapon);
    // Only the first five holder children count. A child outside the Sim_Weapon group leaves the
    // built-in weapon in that slot.
    for (int i = 0; i < SLOT_COUNT && i < weapon_holder->get_child_count(); ++i) {
        gm_Object* child = weapon_holder->get_child(i);
        if (child->is_in_group("Sim_Weapon")) slots[static_cast<size_t>(i)] = static_cast<Sim_Weapon*>(child);
    }
    send_weapon_report();
}

void Sim_DuvedCharacter::send_weapon_report() {
    const Sim_Weapon* weapon = get_selected_weapon();
    // This goes only to this character's own peer, unlike the health effect, which is broadcast.
    send_effect(sim_id, EFFECT_HELD_WEAPON, static_cast<int16_t>(sim_id),
                pkt_effect_held_weapon(static_cast<int16_t>(weapon->world_id), weapon->get_rounds(),
                                       weapon->get_magazine_size()));
}

Sim_Weapon* Sim_DuvedCharacter::get_selected_weapon() const {
    return current_slot < SLOT_COUNT ? slots[current_slot] : builtin_weapon;
}

kv_vec2 Sim_DuvedCharacter::get_muzzle_offset() const {
    // Lean 1 selects the right offset and 255 the left one; any other value fires from the centre.
    // At rotation 90, the right offset {2.35, 3.525} becomes about {-3.525, 2.35}.
    if (input.lean == 1) return rotated(lean_right_offset, rotation);
    if (input.lean == 255) return rotated(lean_left_offset, rotation);
    return {0, 0};
}

bool Sim_DuvedCharacter::is_running() {
    // Example: with speed 300, the velocity length must exceed 236.
    return move_direction != kv_vec2{0, 0} && length(velocity) > speed - 64.0f && !input.sneak &&
           recoil_slowdown < 1.0f;
}

void Sim_DuvedCharacter::_sim_weapon_interact_register(Sim_Weapon* p_weapon) {
    KV_FAIL_COND_NULL(p_weapon);
    // Duplicates are not filtered: each entry appends, and std::erase on exit removes every copy.
    interactables.push_back(p_weapon);
}

void Sim_DuvedCharacter::_sim_weapon_interact_unregister(Sim_Weapon* p_weapon) {
    KV_FAIL_COND_NULL(p_weapon);
    std::erase(interactables, p_weapon);
}

bool Sim_DuvedCharacter::_sim_weapon_collect(Sim_Weapon* p_weapon) {
    KV_FAIL_COND_NULL_V(p_weapon, false);
    KV_FAIL_COND_NULL_V(get_parent(), false);
    // All refusals happen before reparent_to, so a refused weapon keeps its parent and carrier. On
    // success, reparent_to also removes the weapon from every character's interactables.
    if (p_weapon->held) return false;
    if (weapon_holder->get_child_count() >= SLOT_COUNT) return false;
    if (!p_weapon->reparent_to(weapon_holder)) return false;
    p_weapon->set_vcc_cast(this);
    refresh_slots();
    return true;
}
