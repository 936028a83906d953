/*
 * Keeps the table of bullets and moves each live one a step per tick toward its end point, casting
 * the covered segment as a multi-hit ray and handing its touches, nearest first, to the collide
 * callback until that callback stops the bullet. For a bullet with a rewind the ray leaves out
 * character colliders, and circle tests against lag-history positions stand in for them. With the
 * world space's callbacks, a stopped bullet stays in the table, and so in the snapshots, until the
 * flush at the start of the next pre-tick erases it.
 */
#include "libgame/sim2/s2_projectile.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "kavel/gm_physics.h"
#include "kavel/gmps/physim_api.h"
#include "kavel/kv_msg.h"
#include "libgame/net/kelnet_effects.h"
#include "libgame/net/kelnet_peer_db.h"
#include "libgame/sim2/s2_lag_history.h"
#include "libgame/sim2/s2_space.h"
#include "libgame/sim2/s2_vcc.h"

namespace {

constexpr double DEG_TO_RAD = 0.01745329277777778;
constexpr uint32_t QUERY_CATEGORY = 4;
constexpr uint32_t BULLET_MASK = 7;  // walls, characters and grenade-class bodies

std::unordered_map<uint64_t, WBullet> _wbullet_table;
uint64_t g_bullet_counter = 1;
// Each step compacts this list in place, keeping only the bullets that stay alive.
std::vector<uint64_t> g_live_bullets;       // creation order
std::vector<uint64_t> g_deletion_queue;     // stopped during the current tick
// Reused so its storage survives between bullets; the reference that rewound_hits returns holds
// only until its next call.
std::vector<GMPS_RayHit> g_rewound_hits;    // reused by every rewound bullet
WBulletCollideFn g_collide = nullptr;
WBulletDeathFn g_death = nullptr;

bool approximately_equal(float a, float b) {
    return std::fabs(a - b) < std::max(1e-5f, std::fabs(a) * 1e-5f);
}

// Returns `to` once it is within one step, so a bullet lands exactly on its end point and never
// passes it.
kv_vec2 move_toward(kv_vec2 from, kv_vec2 to, float step) {
    const kv_vec2 d = to - from;
    const float length = std::sqrt(d.x * d.x + d.y * d.y);
    if (length <= step || length == 0.0f) return to;
    return from + d * (step / length);
}

float length_squared(kv_vec2 v) { return v.x * v.x + v.y * v.y; }
float dot(kv_vec2 a, kv_vec2 b) { return a.x * b.x + a.y * b.y; }

// Where the segment enters the circle, as a fraction of the segment (0 when it starts inside).
std::optional<float> segment_enters_circle(kv_vec2 from, kv_vec2 to, kv_vec2 center, float radius) {
    const kv_vec2 d = to - from;
    const kv_vec2 f = from - center;
    const float c = length_squared(f) - radius * radius;
    if (c <= 0.0f) return 0.0f;
    const float a = length_squared(d);
    if (a == 0.0f) return std::nullopt;
    const float b = dot(f, d);
    const float discriminant = b * b - a * c;
    if (discriminant < 0.0f) return std::nullopt;
    // Solves |f + t·d| = radius with the halved b and takes the smaller root, the entry. From (0,
    // 0) to (10, 0) past a circle at (5, 0) of radius 1: a = 100, b = -50, c = 24, discriminant
    // 100, t = 0.4, entering at (4, 0).
    const float t = (-b - std::sqrt(discriminant)) / a;
    // A root outside 0..1 means the circle is met beyond this segment or lies behind its start.
    if (t < 0.0f || t > 1.0f) return std::nullopt;
    return t;
}

// The touches of a rewound bullet's segment, nearest first: everything but characters from the
// physics space, and each character that counts from the lag history at (now - rewind).
const std::vector<GMPS_RayHit>& rewound_hits(_GMPS_Physim_API* api, const WBullet& b, kv_vec2 from, kv_vec2 to) {
    // The physics cast leaves out the character collider category, so present characters are not
    // hit; the loop below adds them from the lag history instead.
    g_rewound_hits = api->space_cast_world_multiray(from, to, QUERY_CATEGORY,
                                                    BULLET_MASK & ~Sim_DuvedCharacter::COLLIDER_CATEGORY)
                         .hits;
    const int64_t then = Sim_WorldSpace::lag_history_now() - b.rewind_ms;
    for (const auto& [sim_id, character] : Sim_WorldSpace::get_character_table()) {
        // A target that died since, or respawned elsewhere, is not hit where it was.
        if (character->dead || character->id == b.shooter_object) continue;
        // past_position finds the character only on its current life_count and only where it was
        // hittable at that moment.
        const std::optional<kv_vec2> center = Sim_WorldSpace::past_position(sim_id, then, character->life_count);
        if (!center) continue;
        const std::optional<float> fraction = segment_enters_circle(from, to, *center, character->collider->radius);
        if (!fraction) continue;
        GMPS_RayHit hit;
        hit.hit = true;
        hit.fraction = *fraction;
        hit.point = from + (to - from) * *fraction;
        hit.body_owner = character;
        g_rewound_hits.push_back(hit);
    }
    // Stable, so on equal fractions the physics hits, appended first, stay ahead of the
    // characters.
    std::stable_sort(g_rewound_hits.begin(), g_rewound_hits.end(),
                     [](const GMPS_RayHit& x, const GMPS_RayHit& y) { return x.fraction < y.fraction; });
    return g_rewound_hits;
}

}  // namespace

namespace Sim_WorldSpace {

uint64_t create_wbullet_projectile(const Sim_BulletProperties& properties, kv_vec2 origin, float angle_deg,
                                   kv_object_id shooter_object, int32_t shooter_sim_id) {
    WBullet b;
    b.origin = origin;
    b.angle = static_cast<float>(angle_deg * DEG_TO_RAD);
    b.properties = properties;
    b.id = g_bullet_counter++;
    b.shooter_object = shooter_object;
    b.shooter_sim_id = shooter_sim_id;
    b.alive = true;
    b.max_distance_squared = properties.travel_distance * properties.travel_distance;
    b.position = origin;
    // The end point is fixed at creation, travel_distance along the firing angle.
    b.end_point = origin + kv_vec2{std::cos(b.angle), std::sin(b.angle)} * properties.travel_distance;
    b.last_touch_point = origin;
    // The rewind is fixed when the bullet is made, so later drawn times reported by the shooter do
    // not change it.
    b.rewind_ms = shooter_rewind_ms(shooter_sim_id);
    _wbullet_table.emplace(b.id, b);
    g_live_bullets.push_back(b.id);
    return b.id;
}

void _unregister_wbullet_projectile(uint64_t p_bulletID) {
    KV_FAIL_COND_NULL(_wbullet_table.count(p_bulletID));
    _wbullet_table.erase(p_bulletID);
}

void _flush_deleted_wbullets() {
    for (uint64_t id : g_deletion_queue) _unregister_wbullet_projectile(id);
    g_deletion_queue.clear();
}

void _wbullet_queue_deletion(uint64_t bullet_id) { g_deletion_queue.push_back(bullet_id); }

void _process_wbullet_projectiles(float dt) {
    _GMPS_Physim_API* api = gmps_get_physim_api();
    size_t kept = 0;
    for (size_t i = 0; i < g_live_bullets.size(); ++i) {
        const uint64_t id = g_live_bullets[i];
        const auto it = _wbullet_table.find(id);
        // An id whose record is gone is dropped from the list, since nothing writes it back.
        if (it == _wbullet_table.end()) continue;
        WBullet& b = it->second;

        const kv_vec2 segment_start = b.position;
        b.position = move_toward(b.position, b.end_point, b.properties.travel_speed * dt);
        const float travelled = length_squared(b.position - b.origin);
        // Compared squared and with a tolerance, since the squared distance to the end point can
        // differ from the squared range by rounding.
        const bool at_range = approximately_equal(travelled, b.max_distance_squared) || travelled > b.max_distance_squared;

        // The range ends the bullet only after its last segment was tested: a bullet whose final
        // segment crosses its shooter still reaches the wall behind.
        if (api) {
            GMPS_MultiRayResult present;
            // The present cast is made only without a rewind; hits then refers either to its
            // result or to the shared rewound list.
            if (b.rewind_ms == 0)
                present = api->space_cast_world_multiray(segment_start, b.position, QUERY_CATEGORY, BULLET_MASK);
            const std::vector<GMPS_RayHit>& hits =
                b.rewind_ms > 0 ? rewound_hits(api, b, segment_start, b.position) : present.hits;
            for (const GMPS_RayHit& hit : hits) {
                // Set before the callback, which uses it as the touch effect's position.
                b.last_touch_point = hit.point;
                if (g_collide) g_collide(id, hit.body_owner);
                // Once the callback stopped it, the bullet sits at the touch and later touches
                // along the segment are skipped; a touch of the shooter leaves it alive and the
                // loop goes on.
                if (!b.alive) {
                    b.position = b.last_touch_point;
                    b.end_point = b.last_touch_point;
                    break;
                }
            }
        }
        if (at_range) b.alive = false;

        if (b.alive) {
            g_live_bullets[kept++] = id;
        } else if (g_death) {
            g_death(id);
        }
    }
    g_live_bullets.resize(kept);
}

void _wbullet_collide_callback(uint64_t bullet_id, gm_Object* p_obj) {
    const auto it = _wbullet_table.find(bullet_id);
    WBullet* wbInst = it == _wbullet_table.end() ? nullptr : &it->second;
    KV_FAIL_COND_NULL(wbInst);
    KV_FAIL_COND_NULL(p_obj);
    // Touches of the shooter neither stop nor harm; any other body stops the bullet, and only
    // members of group "vcc" that are characters take damage and knockback.
    if (p_obj->id == wbInst->shooter_object) return;
    wbInst->alive = false;

    uint8_t hit_character = 0;
    auto* vcc = p_obj->is_in_group("vcc") ? dynamic_cast<Sim_DuvedCharacter*>(p_obj) : nullptr;
    if (vcc) {
        // Knockback pushes along the firing direction, not away from the touch point.
        const kv_vec2 direction{std::cos(wbInst->angle), std::sin(wbInst->angle)};
        vcc->apply_damage(*wbInst);
        vcc->apply_knockback(direction, wbInst->properties.knockback_amount, wbInst->properties.knockback_damp,
                             wbInst->properties.knockback_accel_inc);
        hit_character = 1;
    }
    // The effect's flag is 1 for a character touch and 0 for anything else.
    broadcast_effect(EFFECT_TOUCH, 0, pkt_effect_position_flag(wbInst->last_touch_point, hit_character));
}

void _set_wbullet_callbacks(WBulletCollideFn collide, WBulletDeathFn death) {
    g_collide = collide;
    g_death = death;
}

// The id counter and the callbacks are kept, so bullet ids go on counting after a restart.
void _clear_wbullets() {
    _wbullet_table.clear();
    g_live_bullets.clear();
    g_deletion_queue.clear();
}

const std::unordered_map<uint64_t, WBullet>& get_wbullet_table() { return _wbullet_table; }

}  // namespace Sim_WorldSpace
