// The physics service over Chipmunk2D: the only code that includes the library's headers.
// Every call the library would abort on (misuse, non-finite values, changes while it steps
// or queries) is refused here with a report.
#pragma once

#include <unordered_map>

#include "kavel/gmps/physim_api.h"

struct cpSpace;
struct cpBody;
struct cpShape;
struct cpArbiter;
struct cpVect;

struct GMPS_BodyInfo {
    uint64_t id = 0;
    int32_t type = GMPS_BODY_DYNAMIC;
    cpBody* body = nullptr;  // owned; null once deleted
    bool instantiated = false;
    float mass = 1.0f;
    float moment = 1.0f;
    std::vector<uint64_t> colliders;  // instantiated on this body, in order; never shrinks
    gm_PhysicsBody* owner = nullptr;
    bool free_pending = false;  // freed while the space was busy; goes when the step ends
};

struct GMPS_ColliderInfo {
    uint64_t id = 0;
    uint64_t body_parent = 0;
    int32_t kind = GMPS_COLLIDER_BOX;
    cpShape* shape = nullptr;  // owned; the single shape of box, circle and polygon colliders
    float mass[2] = {1.0f, 1.0f};
    float friction = 1.0f;
    float elasticity = 0.0f;
    bool instantiated = false;
    std::vector<cpShape*> shapes;  // owned; the triangles of a multi-triangle collider
    gm_Collider* owner = nullptr;
    uint64_t filter_group = 0;
    uint32_t filter_categories = GMPS_ALL_CATEGORIES;
    uint32_t filter_mask = GMPS_ALL_CATEGORIES;
    bool free_pending = false;  // freed while the space was busy; goes when the step ends
};

class GMPS_Physim_Chipmunk : public _GMPS_Physim_API {
public:
    GMPS_Physim_Chipmunk() = default;
    GMPS_Physim_Chipmunk(const GMPS_Physim_Chipmunk&) = delete;
    GMPS_Physim_Chipmunk& operator=(const GMPS_Physim_Chipmunk&) = delete;

    void space_create() override;
    void space_destroy() override;
    void iterate(float dt) override;
    void space_set_gravity_vector(kv_vec2 gravity) override;
    GMPS_RayHit space_cast_world_ray(kv_vec2 from, kv_vec2 to, uint32_t categories, uint32_t mask) override;
    GMPS_MultiRayResult space_cast_world_multiray(kv_vec2 from, kv_vec2 to, uint32_t categories,
                                                  uint32_t mask) override;
    uint64_t collider_create(const uint64_t& body_id) override;
    void collider_set_owner(const uint64_t& id, gm_Collider* owner) override;
    void collider_instantiate_box_collider(const uint64_t& id, kv_vec2 size) override;
    void collider_instantiate_circle_collider(const uint64_t& id, float radius) override;
    void collider_instantiate_poly_collider(const uint64_t& id, const kv_PolyData& points) override;
    void collider_instantiate_multri_collider(const uint64_t& id, const kv_TriPolygon& polygon) override;
    void collider_set_physical_material(const uint64_t& id, std::pair<float, float> material) override;
    void collider_set_physical_material2(const uint64_t& id, std::pair<float, float> material) override;
    void collider_set_sensor_flag(const uint64_t& id, bool sensor) override;
    void collider_set_disabled_flag(const uint64_t& id, bool disabled) override;
    void collider_set_filter_bitmasks(const uint64_t& id, uint32_t categories, uint32_t mask) override;
    void collider_delete(const uint64_t& id) override;
    void collider_free(const uint64_t& id) override;
    uint64_t body_create(int32_t type) override;
    void body_set_owner(const uint64_t& id, gm_PhysicsBody* owner) override;
    void body_set_physical_material(const uint64_t& id, std::pair<float, float> material) override;
    void body_instantiate(const uint64_t& id) override;
    void body_delete(const uint64_t& id) override;
    void body_free(const uint64_t& id) override;
    void body_set_position(const uint64_t& id, kv_vec2 position) override;
    void body_set_angle(const uint64_t& id, float degrees) override;
    void body_set_velocity(const uint64_t& id, kv_vec2 velocity) override;
    void body_apply_impulse(const uint64_t& id, kv_vec2 impulse, kv_vec2 world_point) override;
    kv_vec2 body_get_position(const uint64_t& id) override;
    float body_get_angle(const uint64_t& id) override;
    kv_vec2 body_get_velocity(const uint64_t& id) override;
    ~GMPS_Physim_Chipmunk() override;

    size_t body_count() const { return _gmps_bodies.size(); }
    size_t collider_count() const { return _gmps_colliders.size(); }

private:
    // Library callbacks; `data` is the service.
    static unsigned char __sensor_arb_func_entered(cpArbiter* arb, cpSpace* space, void* data);
    static void __sensor_arb_func_exited(cpArbiter* arb, cpSpace* space, void* data);
    static void __multiray_segment_callback(cpShape* shape, cpVect point, cpVect normal, double alpha, void* data);

    bool _has_space(const char* func) const;
    bool _space_busy() const;
    // Reports and answers true while the space is stepping, running a query or a callback.
    bool _busy(const char* func) const;
    GMPS_BodyInfo* _find_body(const uint64_t& id, const char* func);
    GMPS_BodyInfo* _find_live_body(const uint64_t& id, const char* func);
    GMPS_ColliderInfo* _collider_ready_for_shapes(const uint64_t& id, const char* func);
    void _add_collider_shape(GMPS_ColliderInfo& info, cpShape* shape);
    void _finish_collider(GMPS_ColliderInfo& info, GMPS_BodyInfo& body, int32_t kind);
    void _release_shapes(GMPS_ColliderInfo& info, bool in_space);
    void _keep_body_simulable(uint64_t body_id);
    void _report_leaks() const;
    void _detach_everything();
    bool _defer_free(const char* func, uint64_t id, bool& free_pending, std::vector<uint64_t>& queue);
    void _free_deferred();
    bool _event_involves_pending(const GMPS_ColliderInfo& sensor, const GMPS_ColliderInfo& other) const;
    GMPS_RayHit _hit_for(const GMPS_ColliderInfo& info, const cpVect& point, const cpVect& normal, double alpha) const;

    cpSpace* _space = nullptr;
    std::unordered_map<uint64_t, GMPS_BodyInfo> _gmps_bodies;
    std::unordered_map<uint64_t, GMPS_ColliderInfo> _gmps_colliders;
    uint64_t _next_body_id = 1;
    uint64_t _next_collider_id = 1;
    // Set while owners run inside sensor callbacks, and while the space is being emptied.
    int _callback_depth = 0;
    bool _mute_sensor_events = false;
    // Frees that came while the space was busy, carried out when the step ends. An id is listed
    // once: its record's free_pending flag marks it.
    std::vector<uint64_t> _deferred_collider_frees;
    std::vector<uint64_t> _deferred_body_frees;
};
