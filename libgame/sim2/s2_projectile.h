// Projectiles of the authoritative world: small records moved every fixed tick along their
// straight path by one multi-hit ray each. The world space flushes and steps them at the
// start of its pre-tick; weapons create them when they fire.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "kavel/kv_types.h"
#include "libgame/sim2/s2_weapon_config.h"

class gm_Object;

struct WBullet {
    Sim_BulletProperties properties;
    uint64_t id = 0;
    kv_object_id shooter_object = 0;  // touches of this scene object are ignored
    int32_t shooter_sim_id = 0;       // becomes the killer of a character it kills
    bool alive = true;
    float max_distance_squared = 0.0f;
    float angle = 0.0f;  // radians
    kv_vec2 origin{0, 0};
    kv_vec2 position{0, 0};
    kv_vec2 end_point{0, 0};
    kv_vec2 last_touch_point{0, 0};
    // Judged against the characters where they were this long before the present (lag
    // compensation for a shooter whose client predicts); 0: against the present.
    int32_t rewind_ms = 0;
};

// Called by the stepper for every touch of a live bullet, and when a bullet stops.
using WBulletCollideFn = void (*)(uint64_t bullet_id, gm_Object* touched);
using WBulletDeathFn = void (*)(uint64_t bullet_id);

namespace Sim_WorldSpace {

uint64_t create_wbullet_projectile(const Sim_BulletProperties& properties, kv_vec2 origin, float angle_deg,
                                   kv_object_id shooter_object, int32_t shooter_sim_id);
// Removes the bullets that stopped during the previous tick, oldest first.
void _flush_deleted_wbullets();
// Moves every live bullet one step and resolves its touches: a bullet with a rewind meets the
// walls as they are and the characters where they were, in the order along its segment.
void _process_wbullet_projectiles(float dt);
// The touch callback installed by the world space: damage, knockback and the touch effect.
void _wbullet_collide_callback(uint64_t bullet_id, gm_Object* touched);
// The death callback installed by the world space: queues the bullet for the next flush.
void _wbullet_queue_deletion(uint64_t bullet_id);
void _unregister_wbullet_projectile(uint64_t bullet_id);
void _set_wbullet_callbacks(WBulletCollideFn collide, WBulletDeathFn death);
// Frees every bullet, live or queued (world shutdown).
void _clear_wbullets();

const std::unordered_map<uint64_t, WBullet>& get_wbullet_table();

}  // namespace Sim_WorldSpace
