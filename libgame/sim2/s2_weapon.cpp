/*
 * Implements weapons and grenades. A weapon lies in the space weapon container with a pickup
 * sensor and a solid body until a character collects it. reparent_to and reparent_to_space move it
 * between the world and a character's weapon_holder, and _after_reparent toggles its shapes and
 * queues a position change for the next post-physics pass. Firing runs actuate, then
 * _fire_projectile; burst shots after the first are fired either in the same call or one per
 * burst-timer timeout. Four frame timers drive readiness, bursts, reloads and switches, and
 * _process handles their timeouts.
 */
#include "libgame/sim2/s2_weapon.h"

#include <cmath>

#include "kavel/gm_timer.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_random.h"
#include "libgame/net/kelnet_effects.h"
#include "libgame/net/kelnet_peer_db.h"
#include "libgame/sim2/s2_space.h"
#include "libgame/sim2/s2_vcc.h"

namespace {

kv_vec2 rotated(kv_vec2 v, float degrees) {
    const float r = degrees * (KV_PI / 180.0f);
    const float c = std::cos(r), s = std::sin(r);
    return {v.x * c - v.y * s, v.x * s + v.y * c};
}

float length(kv_vec2 v) { return std::sqrt(v.x * v.x + v.y * v.y); }

gm_Timer* make_frame_timer(gm_Object* owner) {
    auto* timer = new gm_Timer();
    timer->mode = gm_Timer::MODE_FRAME;
    owner->add_child(timer);
    return timer;
}

// A uniform value in [0, 1) times a random sign, drawn in that order.
float signed_unit() {
    // Example: u = 0.5 with sign -1 gives -0.5.
    const float u = randf01();
    return u * static_cast<float>(randsign());
}

}  // namespace

Sim_Weapon::Sim_Weapon(bool p_builtin) : builtin(p_builtin) {
    name = "Sim_Weapon";
    add_to_group("Sim_Weapon");
    actuate_timer = make_frame_timer(this);
    burst_timer = make_frame_timer(this);
    reload_timer = make_frame_timer(this);
    switch_timer = make_frame_timer(this);
    // The built-in weapon never lies in the world, so it has no shapes to collide or be picked up.
    if (builtin) {
        pickup_enabled = false;
        return;
    }
    pickup_area = new gm_CircleCollider();
    pickup_area->radius = 24.0f;
    pickup_area->categories = PICKUP_CATEGORY;
    pickup_area->mask = PICKUP_MASK;
    add_child(pickup_area);
    pickup_area->set_sensor(true);

    body_collider = new gm_CircleCollider();
    body_collider->radius = 32.0f;
    body_collider->categories = BODY_CATEGORY;
    body_collider->mask = BODY_MASK;
    body_collider->material2 = {0.0f, 0.6f};
    add_child(body_collider);
}

Sim_Weapon::~Sim_Weapon() {
    if (world_id != 0) Sim_WorldSpace::_unregister_weapon_instance(this);
    // No exit report comes while a weapon is being freed.
    _leave_interactables();
}

void Sim_Weapon::_leave_interactables() {
    // This scans every character; std::erase leaves characters that never registered the weapon
    // unchanged.
    for (const auto& [id, character] : Sim_WorldSpace::get_character_table())
        character->_sim_weapon_interact_unregister(this);
}

bool Sim_Weapon::within_reach(Sim_DuvedCharacter* p_vcc) {
    KV_FAIL_COND_NULL_V(p_vcc, false);
    if (!pickup_area) return false;
    const kv_vec2 d = get_position() - p_vcc->get_position();
    const float reach = pickup_area->radius + p_vcc->collider->radius;
    // Squared distances avoid a square root. With radii 24 and 32, the centres must lie within 56
    // units (3136 squared).
    return d.x * d.x + d.y * d.y <= reach * reach;
}

void Sim_Weapon::_process(float) {
    // Each timeout has its own test, so several can complete in one frame. A burst timeout fires
    // the next burst shot, which may restart burst_timer.
    if (actuate_timer->is_timed_out()) ready = true;
    if (burst_timer->is_timed_out()) _fire_projectile();
    if (reload_timer->is_timed_out()) {
        reloading = false;
        // A finished reload refills the magazine and tells the carrier's owner the new round
        // count.
        refill();
        if (carrier) carrier->send_weapon_report();
    }
    if (switch_timer->is_timed_out()) switching = false;
}

void Sim_Weapon::_fixed_pre_physics(float) {
    if (!builtin) last_position = get_position();
}

void Sim_Weapon::_fixed_post_physics(float) {
    // The move waits until after the physics step. drop_position is {0, 0} after a pickup and the
    // carrier's position after a drop.
    if (!reposition_pending) return;
    reposition_pending = false;
    set_position(drop_position);
}

void Sim_Weapon::_area_body_entered(gm_Collider* sensor_owner, gm_PhysicsBody* vcc) {
    // pickup_enabled is false while the weapon is held, so characters passing a carrier are not
    // offered its weapon.
    if (builtin || !pickup_enabled || sensor_owner != pickup_area) return;
    KV_FAIL_COND_NULL(vcc);
    if (!vcc->is_in_group("vcc")) return;
    static_cast<Sim_DuvedCharacter*>(vcc)->_sim_weapon_interact_register(this);
}

// Exits count also while the weapon is carried: a list entry never outlives its reason.
void Sim_Weapon::_area_body_exited(gm_Collider* sensor_owner, gm_PhysicsBody* vcc) {
    if (builtin || sensor_owner != pickup_area) return;
    KV_FAIL_COND_NULL(vcc);
    if (!vcc->is_in_group("vcc")) return;
    static_cast<Sim_DuvedCharacter*>(vcc)->_sim_weapon_interact_unregister(this);
}

void Sim_Weapon::_vcc_interact(Sim_DuvedCharacter* p_vcc) {
    KV_FAIL_COND_NULL(p_vcc);
    p_vcc->_sim_weapon_collect(this);
}

void Sim_Weapon::set_configuration(const Sim_WeaponConfig& p_configuration) {
    // The magazine refills to the new size before registration, and each call registers the weapon
    // again.
    configuration = p_configuration;
    refill();
    Sim_WorldSpace::_register_weapon_instance(this);
}

void Sim_Weapon::set_vcc_cast(Sim_DuvedCharacter* p_cast) {
    if (p_cast) KV_FAIL_COND_TRUE(!p_cast->is_in_group("vcc"));
    carrier = p_cast;
}

void Sim_Weapon::_after_reparent() {
    pickup_enabled = !held;
    // Only a change of held queues a move, so passing a held weapon from one holder to another
    // does not move it again.
    if (held != previous_held) reposition_pending = true;
    previous_held = held;
    // A carried weapon has no shape in the world; it comes back when dropped.
    if (body_collider) body_collider->set_disabled(held);
}

bool Sim_Weapon::reparent_to(gm_Object* p_parent) {
    KV_FAIL_COND_TRUE_V(is_null(), false);
    KV_FAIL_COND_NULL_V(p_parent, false);
    // held is set and drop_position zeroed before _after_reparent, so the queued move places the
    // weapon at {0, 0}.
    if (parent) parent->remove_child(this);
    p_parent->add_child(this);
    held = true;
    drop_position = {0, 0};
    _after_reparent();
    // Whoever else stood on it has nothing there to pick up any more.
    _leave_interactables();
    // Returns whether the weapon ended up with a parent.
    return parent != nullptr;
}

bool Sim_Weapon::reparent_to_space() {
    KV_FAIL_COND_TRUE_V(is_null(), false);
    gm_Object* container = Sim_WorldSpace::get_space_weapon_container();
    if (!container) {
        _kv_report_fail(__FILE__, __LINE__, __func__, "COND_NULL", "Sim_WorldSpace::get_space_weapon_container()",
                        "false");
        return false;
    }
    // The drop place is read before carrier is cleared. A weapon without a parent keeps its
    // previous drop_position.
    if (parent) {
        drop_position = carrier ? carrier->get_position() : kv_vec2{0, 0};
        parent->remove_child(this);
    }
    container->add_child(this);
    carrier = nullptr;
    held = false;
    _after_reparent();
    return parent != nullptr;
}

void Sim_Weapon::_send_progress(float seconds) {
    // Every caller checks or guards carrier before calling this.
    send_effect(carrier->get_sim_id(), EFFECT_PROGRESS, 0, pkt_effect_value(seconds));
}

void Sim_Weapon::actuate(bool fire_pressed) {
    if (builtin) return;
    Sim_DuvedCharacter* _vcc_cast = carrier;
    KV_FAIL_COND_NULL(_vcc_cast);
    const Sim_WeaponStats& stats = configuration.stats;

    // A fresh press interrupts a reload that still has rounds; holding a semi-automatic trigger does nothing.
    if (fire_pressed && reloading) reload();
    if (!fire_pressed && stats.semi_automatic) return;
    // An empty magazine turns the trigger into a reload request, which starts a reload or keeps
    // one running.
    if (rounds < 1) {
        reload();
        return;
    }
    // The cooldown, the switch delay or a timed burst still in progress blocks a new shot.
    if (!ready || switching || burst_remaining >= 1) return;

    // A grenade thrower spends no round here and gets no recoil, knockback or slowdown.
    if (configuration.setup.is_grenade_actuator) {
        _throw_grenade();
        return;
    }

    // Example: at 200 units per second with recoil_motion_weight 0.5, motion is 0.5. recoil_angle
    // is then ±0.5 plus up to ±recoil_rotation_threshold, and each part has its own random sign.
    const float motion = length(_vcc_cast->velocity) / 200.0f * stats.recoil_motion_weight;
    const float u1 = randf01();
    const auto s2 = static_cast<float>(randsign());
    const float u2 = randf01();
    const auto s4 = static_cast<float>(randsign());
    const auto s1 = static_cast<float>(randsign());
    const auto s3 = static_cast<float>(randsign());
    recoil_angle = s1 * motion + u1 * stats.recoil_rotation_threshold * s2;
    recoil_offset = s3 * motion + u2 * stats.recoil_shake_threshold * s4;

    const kv_vec2 position = _vcc_cast->get_position();
    // Timed bursts skip this shot effect; _fire_projectile announces their later shots.
    if (stats.burst_shots == 0 || !(stats.burst_shot_interval > 0.0f))
        broadcast_effect(EFFECT_SHOT, static_cast<int16_t>(_vcc_cast->get_sim_id()),
                         pkt_effect_shot(recoil_offset, recoil_angle, stats.recoil_visual_knockback, position));

    // The push points backwards from the aim, turned by the recoil angle.
    _vcc_cast->apply_knockback(rotated({-1.0f, 0.0f}, recoil_angle + _vcc_cast->rotation),
                               stats.recoil_physical_knockback, stats.recoil_physical_knockback_damp, 0.0f);
    _vcc_cast->apply_recoil_slowdown(-stats.recoil_slowdown_amount, stats.recoil_slowdown_timeout);

    // A timed burst instead spends one round per shot inside _fire_projectile.
    if (stats.burst_shots != 0) {
        burst_remaining = stats.burst_shots;
        if (stats.burst_shot_interval == 0.0f) rounds -= 1;  // one round for the whole burst
    } else {
        burst_remaining = 0;
    }
    _fire_projectile();

    ready = false;
    actuate_timer->start(stats.actuate_interval);
    // Intervals at or below the threshold send no progress effect.
    if (stats.actuate_interval > COOLDOWN_BAR_THRESHOLD) _send_progress(stats.actuate_interval);
}

void Sim_Weapon::_throw_grenade() {
    Sim_DuvedCharacter* _vcc_cast = carrier;
    // create_grenade gives none before initialize; the cooldown starts anyway.
    Sim_Grenade* grenade = Sim_WorldSpace::create_grenade();
    if (grenade) {
        // The grenade spawns 7.52 units ahead along the aim, plus the lean offset, and is pushed
        // with an impulse of 32 along the aim.
        grenade->set_position(_vcc_cast->get_position() + rotated({7.52f, 0.0f}, _vcc_cast->rotation) +
                              _vcc_cast->get_muzzle_offset());
        grenade->apply_impulse(rotated({32.0f, 0.0f}, _vcc_cast->rotation), grenade->get_position());
    }
    ready = false;
    actuate_timer->start(configuration.stats.actuate_interval);
}

void Sim_Weapon::_fire_projectile() {
    Sim_DuvedCharacter* _vcc_cast = carrier;
    // Losing the carrier mid-burst ends the burst instead of firing.
    if (!_vcc_cast) {
        burst_remaining = 0;
        _kv_report_fail(__FILE__, __LINE__, __func__, "COND_NULL", "_vcc_cast", "0");
        return;
    }
    const Sim_WeaponStats& stats = configuration.stats;
    const kv_vec2 muzzle = _vcc_cast->get_position() + _vcc_cast->get_muzzle_offset();

    // A single shot uses the recoil drawn in actuate: the offset shifts the muzzle on y, and the
    // angle is added to the aim.
    if (stats.burst_shots == 0) {
        Sim_WorldSpace::create_wbullet_projectile(configuration.bullet_properties, muzzle + kv_vec2{0, recoil_offset},
                                                  _vcc_cast->rotation + recoil_angle, _vcc_cast->id,
                                                  _vcc_cast->get_sim_id());
        rounds -= 1;
        _vcc_cast->send_weapon_report();
        return;
    }

    // Instant bursts leave all at once: the loop stands for firing the next shot at once.
    do {
        // Each burst shot draws its own spread: an angle within ±burst_recoil_rotation_threshold,
        // and a muzzle offset within the shake vector turned to the aim.
        const float a = signed_unit() * stats.burst_recoil_rotation_threshold;
        const kv_vec2 v = rotated(stats.burst_recoil_shake_threshold, _vcc_cast->rotation);
        const float spread_y = signed_unit() * v.y;
        const float spread_x = signed_unit() * v.x;
        Sim_WorldSpace::create_wbullet_projectile(configuration.bullet_properties,
                                                  muzzle + kv_vec2{spread_x, spread_y}, _vcc_cast->rotation + a,
                                                  _vcc_cast->id, _vcc_cast->get_sim_id());
        burst_remaining -= 1;
        // Timed burst: one shot and one round per call. Example: 3 shots at 0.1 s fire one here
        // and two on later burst timeouts, spending 3 rounds. An instant 3-shot burst loops three
        // times in one call and spends the single round taken in actuate.
        if (stats.burst_shot_interval > 0.0f) {
            rounds -= 1;
            _vcc_cast->send_weapon_report();
            if (burst_remaining > 0) {
                broadcast_effect(EFFECT_SHOT, static_cast<int16_t>(_vcc_cast->get_sim_id()),
                                 pkt_effect_shot(recoil_offset + spread_y, recoil_angle + a,
                                                 stats.recoil_visual_knockback, _vcc_cast->get_position()));
                burst_timer->start(stats.burst_shot_interval);
            }
            return;
        }
    } while (burst_remaining > 0);
}

void Sim_Weapon::cancel() {
    Sim_DuvedCharacter* _vcc_cast = carrier;
    KV_FAIL_COND_NULL(_vcc_cast);
    // Sends a zero-second progress effect to the carrier's owner.
    _send_progress(0.0f);
}

void Sim_Weapon::stop_reload() {
    reloading = false;
    reload_timer->stop();
    cancel();
}

// Used on death: it ends the burst and any reload and leaves the rounds as they are.
void Sim_Weapon::halt() {
    burst_remaining = 0;
    burst_timer->stop();
    if (reloading) stop_reload();
}

void Sim_Weapon::reload() {
    if (builtin) return;
    // A full magazine starts no reload.
    if (rounds == configuration.stats.magazine_size) {
        cancel();
        return;
    }
    if (reloading) {
        // An empty magazine keeps reloading; with rounds left the reload is abandoned.
        if (rounds > 0) stop_reload();
        return;
    }
    reloading = true;
    reload_timer->start(configuration.stats.reload_interval);
    if (carrier) {
        // The slowdown lasts exactly the reload interval and takes the negated weight, with the
        // same sign convention as the firing slowdown.
        carrier->apply_recoil_slowdown(-configuration.stats.reload_motion_weight, configuration.stats.reload_interval);
        _send_progress(configuration.stats.reload_interval);
    }
}

void Sim_Weapon::start_switch() {
    // switching blocks actuate until switch_timer times out in _process.
    switch_timer->start(configuration.stats.switch_interval);
    switching = true;
    if (carrier) _send_progress(configuration.stats.switch_interval);
}

Sim_Grenade::Sim_Grenade() {
    name = "Sim_Grenade";
    // The body and the sensor share radius, category and mask; only the sensor flag set below
    // differs.
    body_collider = new gm_CircleCollider();
    body_collider->radius = 16.0f;
    body_collider->categories = BODY_CATEGORY;
    body_collider->mask = BODY_MASK;
    add_child(body_collider);
    sensor = new gm_CircleCollider();
    sensor->radius = 16.0f;
    sensor->categories = BODY_CATEGORY;
    sensor->mask = BODY_MASK;
    add_child(sensor);
    sensor->set_sensor(true);
}

Sim_Grenade::~Sim_Grenade() = default;
