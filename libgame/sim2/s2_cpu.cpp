/*
 * Computer-player body that trails its character. At level 0 a sensor circle picks the first other
 * character to come near, and _process turns the character's aim toward it while it stands still.
 * With a positive level a Sim_CPUBrain thinks after each physics step instead, and no vision area
 * is made.
 */
#include "libgame/sim2/s2_cpu.h"

#include <cmath>

#include "kavel/kv_mathfunc.h"
#include "kavel/kv_msg.h"
#include "libgame/net/kelnet_peer_db.h"
#include "libgame/sim2/s2_space.h"
#include "libgame/sim2/s2_vcc.h"

Sim_CPU::Sim_CPU(Sim_DuvedCharacter* p_character, int32_t p_level) : character(p_character) {
    name = "Sim_CPU";
    // The brain exists only for a positive level and a non-null character, so plays() is false in
    // every other case.
    if (p_level > 0 && character) brain = std::make_unique<Sim_CPUBrain>(character, p_level);
}

Sim_CPU::~Sim_CPU() {
    // Only a brain asks the route planner, so a request still waiting under the character's sim id
    // is withdrawn only then.
    if (brain && character) Sim_WorldSpace::get_route_planner().cancel(character->get_sim_id());
}

void Sim_CPU::_attach_vision_area() {
    // Returning when an area already exists or a brain plays means the area is made at most once,
    // and only at level 0.
    if (vision_area || brain) return;
    vision_area = new gm_CircleCollider();
    vision_area->radius = VISION_RADIUS;
    vision_area->categories = VISION_CATEGORY;
    vision_area->mask = VISION_MASK;
    add_child(vision_area);
    vision_area->set_sensor(true);
    // A call with dt 0 places the body on the character at once; no brain exists here, so nothing
    // thinks.
    _fixed_post_physics(0.0f);
}

void Sim_CPU::push_physics_transform(kv_vec2, float) {}

void Sim_CPU::_process(float) {
    if (!character || brain || target == 0) return;
    const KelPeer* peer = get_peer(target);
    Sim_DuvedCharacter* target_vcc = peer ? peer->get_vcc() : nullptr;
    if (!target_vcc) return;
    const kv_vec2 d = target_vcc->get_position() - character->get_position();
    // The offset's angle in degrees, e.g. a target straight below on y, d = (0, 100), gives 90.
    const float angle = kv_rad_to_deg(std::atan2(d.y, d.x));
    character->input.aim_angle = angle;
    kv_print("%f, ", angle);
}

void Sim_CPU::_fixed_post_physics(float dt) {
    if (!character) return;
    if (_GMPS_Physim_API* api = gmps_get_physim_api()) api->body_set_position(body_id, character->get_position());
    if (brain) brain->think(dt);
}

void Sim_CPU::_area_body_entered(gm_Collider*, gm_PhysicsBody* vcc) {
    KV_FAIL_COND_NULL(vcc);
    if (!vcc->is_in_group("vcc")) return;
    auto* other = static_cast<Sim_DuvedCharacter*>(vcc);
    kv_print("vcc enter\n");
    // Only the first other character entering while no target is held is taken; the own character
    // is ignored.
    if (other != character && target == 0) {
        kv_print("Set target vcc\n");
        target = other->get_sim_id();
    }
}

void Sim_CPU::_area_body_exited(gm_Collider*, gm_PhysicsBody* vcc) {
    KV_FAIL_COND_NULL(vcc);
    if (!vcc->is_in_group("vcc")) return;
    auto* other = static_cast<Sim_DuvedCharacter*>(vcc);
    // Only the current target leaving clears it; another is picked only when some character enters
    // later.
    if (other != character && other->get_sim_id() == target) {
        kv_print("Unset target vcc\n");
        target = 0;
    }
}
