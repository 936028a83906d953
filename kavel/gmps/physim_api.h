// The physics service interface: one space, bodies and colliders addressed by 64-bit ids,
// ray queries and sensor events. The game's start-up installs the one implementation; the
// tree's fixed step steps it between its two process passes.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "kavel/kv_polygon.h"
#include "kavel/kv_types.h"

class gm_PhysicsBody;
class gm_Collider;

enum GMPS_BodyType : int32_t {
    GMPS_BODY_DYNAMIC = 0,
    GMPS_BODY_STATIC = 1,
    GMPS_BODY_KINEMATIC = 2,
};

enum GMPS_ColliderKind : int32_t {
    GMPS_COLLIDER_BOX = 0,
    GMPS_COLLIDER_CIRCLE = 1,
    GMPS_COLLIDER_POLY = 2,
    GMPS_COLLIDER_MULTRI = 3,
};

// Every category: the filter of a collider that never sets one.
inline constexpr uint32_t GMPS_ALL_CATEGORIES = 0xFFFFFFFFu;

struct GMPS_RayHit {
    bool hit = false;
    float fraction = 0.0f;  // 0 at the start of the segment, 1 at its end
    kv_vec2 point{0, 0};
    kv_vec2 normal{0, 0};
    gm_PhysicsBody* body_owner = nullptr;
    gm_Collider* collider_owner = nullptr;
};

struct GMPS_MultiRayResult {
    bool any_hit = false;
    std::vector<GMPS_RayHit> hits;  // in the order the library reports them, not by fraction
};

// Angles are degrees, vectors y-down world units. Operations on a missing space, body or
// collider report and return a neutral value (not-a-number for getters, a miss for rays).
class _GMPS_Physim_API {
public:
    virtual void space_create() = 0;
    virtual void space_destroy() = 0;
    virtual void iterate(float dt) = 0;
    virtual void space_set_gravity_vector(kv_vec2 gravity) = 0;
    virtual GMPS_RayHit space_cast_world_ray(kv_vec2 from, kv_vec2 to, uint32_t categories, uint32_t mask) = 0;
    virtual GMPS_MultiRayResult space_cast_world_multiray(kv_vec2 from, kv_vec2 to, uint32_t categories,
                                                          uint32_t mask) = 0;
    virtual uint64_t collider_create(const uint64_t& body_id) = 0;
    virtual void collider_set_owner(const uint64_t& id, gm_Collider* owner) = 0;
    virtual void collider_instantiate_box_collider(const uint64_t& id, kv_vec2 size) = 0;
    virtual void collider_instantiate_circle_collider(const uint64_t& id, float radius) = 0;
    virtual void collider_instantiate_poly_collider(const uint64_t& id, const kv_PolyData& points) = 0;
    virtual void collider_instantiate_multri_collider(const uint64_t& id, const kv_TriPolygon& polygon) = 0;
    virtual void collider_set_physical_material(const uint64_t& id, std::pair<float, float> material) = 0;
    // Friction and elasticity.
    virtual void collider_set_physical_material2(const uint64_t& id, std::pair<float, float> material) = 0;
    virtual void collider_set_sensor_flag(const uint64_t& id, bool sensor) = 0;
    virtual void collider_set_disabled_flag(const uint64_t& id, bool disabled) = 0;
    virtual void collider_set_filter_bitmasks(const uint64_t& id, uint32_t categories, uint32_t mask) = 0;
    virtual void collider_delete(const uint64_t& id) = 0;
    virtual void collider_free(const uint64_t& id) = 0;
    virtual uint64_t body_create(int32_t type) = 0;
    virtual void body_set_owner(const uint64_t& id, gm_PhysicsBody* owner) = 0;
    // Mass and moment.
    virtual void body_set_physical_material(const uint64_t& id, std::pair<float, float> material) = 0;
    virtual void body_instantiate(const uint64_t& id) = 0;
    virtual void body_delete(const uint64_t& id) = 0;
    virtual void body_free(const uint64_t& id) = 0;
    virtual void body_set_position(const uint64_t& id, kv_vec2 position) = 0;
    virtual void body_set_angle(const uint64_t& id, float degrees) = 0;
    virtual void body_set_velocity(const uint64_t& id, kv_vec2 velocity) = 0;
    virtual void body_apply_impulse(const uint64_t& id, kv_vec2 impulse, kv_vec2 world_point) = 0;
    virtual kv_vec2 body_get_position(const uint64_t& id) = 0;
    virtual float body_get_angle(const uint64_t& id) = 0;
    virtual kv_vec2 body_get_velocity(const uint64_t& id) = 0;
    virtual ~_GMPS_Physim_API() = default;
};

// The process-wide service (null when none is installed); kept by the core (kavel/kv_physim).
_GMPS_Physim_API* gmps_get_physim_api();
void gmps_set_physim_api(_GMPS_Physim_API* api);
