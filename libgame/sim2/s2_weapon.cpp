#include "libgame/sim2/s2_weapon.h"

#include <cmath>

#include "kavel/kv_msg.h"
#include "libgame/net/kelnet_effects.h"
#include "libgame/net/kelnet_peer_db.h"
#include "libgame/sim2/s2_space.h"
#include "libgame/sim2/s2_vcc.h"

Sim_Weapon::Sim_Weapon(bool p_builtin) : builtin(p_builtin) {
    name = "Sim_Weapon";
    add_to_group("Sim_Weapon");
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
    // No exit report comes while a weapon is being freed: purge it from every character's list.
    for (const auto& [id, character] : Sim_WorldSpace::get_character_table())
        character->_sim_weapon_interact_unregister(this);
}

void Sim_Weapon::_fixed_pre_physics(float) {
    if (!builtin) last_position = get_position();
}

void Sim_Weapon::_fixed_post_physics(float) {
    if (!reposition_pending) return;
    reposition_pending = false;
    set_position(drop_position);
}

void Sim_Weapon::_area_body_entered(gm_Collider* sensor_owner, gm_PhysicsBody* vcc) {
    if (builtin || !pickup_enabled || sensor_owner != pickup_area) return;
    KV_FAIL_COND_NULL(vcc);
    if (!vcc->is_in_group("vcc")) return;
    static_cast<Sim_DuvedCharacter*>(vcc)->_sim_weapon_interact_register(this);
}

void Sim_Weapon::_area_body_exited(gm_Collider* sensor_owner, gm_PhysicsBody* vcc) {
    if (builtin || !pickup_enabled || sensor_owner != pickup_area) return;
    KV_FAIL_COND_NULL(vcc);
    if (!vcc->is_in_group("vcc")) return;
    static_cast<Sim_DuvedCharacter*>(vcc)->_sim_weapon_interact_unregister(this);
}

void Sim_Weapon::_vcc_interact(Sim_DuvedCharacter* p_vcc) {
    KV_FAIL_COND_NULL(p_vcc);
    p_vcc->_sim_weapon_collect(this);
}

void Sim_Weapon::set_configuration(const Sim_WeaponConfig& p_configuration) {
    configuration = p_configuration;
    rounds = configuration.magazineSize;
    Sim_WorldSpace::_register_weapon_instance(this);
}

void Sim_Weapon::set_vcc_cast(Sim_DuvedCharacter* p_cast) {
    if (p_cast) KV_FAIL_COND_TRUE(!p_cast->is_in_group("vcc"));
    carrier = p_cast;
}

void Sim_Weapon::_after_reparent() {
    pickup_enabled = !held;
    if (held != previous_held) reposition_pending = true;
    previous_held = held;
    // A carried weapon has no shape in the world; it comes back when dropped.
    if (body_collider) body_collider->set_disabled(held);
}

bool Sim_Weapon::reparent_to(gm_Object* p_parent) {
    KV_FAIL_COND_TRUE_V(is_null(), false);
    KV_FAIL_COND_NULL_V(p_parent, false);
    if (parent) parent->remove_child(this);
    p_parent->add_child(this);
    held = true;
    drop_position = {0, 0};
    _after_reparent();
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

void Sim_Weapon::actuate(bool) {
    if (builtin) return;
    Sim_DuvedCharacter* _vcc_cast = carrier;
    KV_FAIL_COND_NULL(_vcc_cast);
    if (rounds < 1) {
        reload();
        return;
    }
    const kv_vec2 origin = _vcc_cast->get_position() + _vcc_cast->get_muzzle_offset();
    Sim_WorldSpace::create_wbullet_projectile(configuration.bulletProperties, origin, _vcc_cast->rotation,
                                              _vcc_cast->id, _vcc_cast->get_sim_id());
    rounds -= 1;
    _vcc_cast->send_weapon_report();
}

void Sim_Weapon::cancel() {
    Sim_DuvedCharacter* _vcc_cast = carrier;
    KV_FAIL_COND_NULL(_vcc_cast);
    send_effect(_vcc_cast->get_sim_id(), EFFECT_PROGRESS, 0, pkt_effect_value(0.0f));
}

void Sim_Weapon::stop_reload() { cancel(); }

void Sim_Weapon::reload() {
    if (builtin) return;
    if (rounds == configuration.magazineSize) {
        cancel();
        return;
    }
    refill();
    if (carrier) carrier->send_weapon_report();
}

void Sim_Weapon::start_switch() {}
