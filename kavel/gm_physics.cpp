/*
 * Wraps bodies and colliders of the physics service reached through gmps_get_physim_api. A body
 * object creates and instantiates its body in the constructor and frees it in the destructor, and
 * the process pass pushes its world transform through push_physics_transform. A collider makes its
 * collider and shape when it gets a parent that is a body object, and frees the old one on each
 * reparenting. Flag, material and filter changes are forwarded by id. Debug drawing queues each
 * collider's outline through the video driver.
 */
#include "kavel/gm_physics.h"

#include <cmath>

#include "kavel/gmps/physim_api.h"
#include "kavel/kv_mathfunc.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_wtree.h"

namespace {

const kv_vec2 NAN_VEC2{NAN, NAN};
const kv_vec2 UNIT_SCALE{1.0f, 1.0f};

// The angle of the matrix's first column, from its x (index 0) and y (index 4) components,
// converted to degrees.
float world_angle(const kv_mat4& w) { return kv_rad_to_deg(std::atan2(w[4], w[0])); }

// A collider taken out from under its body keeps the pointer, and the body may be gone since.
bool body_alive(const gm_PhysicsBody* body) { return body && wtree_has_object_pointer(body); }

}  // namespace

gm_PhysicsBody::gm_PhysicsBody(int32_t body_type) {
    not_drawn = true;
    _GMPS_Physim_API* api = gmps_get_physim_api();
    KV_FAIL_COND_NULL(api);
    body_id = api->body_create(body_type);
    api->body_set_owner(body_id, this);
    api->body_instantiate(body_id);
}

gm_PhysicsBody::~gm_PhysicsBody() {
    // A body id of 0 means no body was made, so there is nothing to free.
    if (body_id == 0) return;
    if (_GMPS_Physim_API* api = gmps_get_physim_api()) api->body_free(body_id);
}

gm_StaticBody::gm_StaticBody() : gm_PhysicsBody(1) {}
gm_RigidBody::gm_RigidBody() : gm_PhysicsBody(0) {}

void gm_PhysicsBody::push_physics_transform(kv_vec2 world_position, float world_angle_deg) {
    _GMPS_Physim_API* api = gmps_get_physim_api();
    if (!api) return;
    // Only what changed is pushed: setting a place re-indexes the body's shapes.
    if (world_position.x != last_pushed_position.x || world_position.y != last_pushed_position.y) {
        api->body_set_position(body_id, world_position);
        last_pushed_position = world_position;
    }
    // The remembered position starts at the origin, where the body is created, so a body staying
    // at (0,0) needs no first push. The angle has no such start, so it is pushed on the first sync
    // whatever its value.
    if (!last_pushed_angle || world_angle_deg != *last_pushed_angle) {
        api->body_set_angle(body_id, world_angle_deg);
        last_pushed_angle = world_angle_deg;
    }
}

// Places the body directly in the service and stores the same value as the node's position;
// last_pushed_position is not updated here.
void gm_PhysicsBody::set_position(kv_vec2 p_position) {
    _GMPS_Physim_API* api = gmps_get_physim_api();
    KV_FAIL_COND_NULL(api);
    api->body_set_position(body_id, p_position);
    position = p_position;
}

void gm_PhysicsBody::set_angle(float degrees) {
    _GMPS_Physim_API* api = gmps_get_physim_api();
    KV_FAIL_COND_NULL(api);
    api->body_set_angle(body_id, degrees);
    rotation = degrees;
}

void gm_PhysicsBody::set_velocity(kv_vec2 velocity) {
    _GMPS_Physim_API* api = gmps_get_physim_api();
    KV_FAIL_COND_NULL(api);
    api->body_set_velocity(body_id, velocity);
}

void gm_PhysicsBody::apply_impulse(kv_vec2 impulse, kv_vec2 world_point) {
    _GMPS_Physim_API* api = gmps_get_physim_api();
    KV_FAIL_COND_NULL(api);
    api->body_apply_impulse(body_id, impulse, world_point);
}

kv_vec2 gm_PhysicsBody::get_position() {
    _GMPS_Physim_API* api = gmps_get_physim_api();
    KV_FAIL_COND_NULL_V(api, NAN_VEC2);
    return api->body_get_position(body_id);
}

kv_vec2 gm_PhysicsBody::get_velocity() {
    _GMPS_Physim_API* api = gmps_get_physim_api();
    KV_FAIL_COND_NULL_V(api, NAN_VEC2);
    return api->body_get_velocity(body_id);
}

void gm_Collider::on_parent_set(gm_Object* new_parent) {
    _GMPS_Physim_API* api = gmps_get_physim_api();
    KV_FAIL_COND_NULL(api);
    if (collider_id != 0) {
        api->collider_free(collider_id);
        collider_id = 0;
    }
    // physics_synced is checked before the dynamic_cast. No parent, or any parent that is not a
    // body object, leaves body null and the collider without an id.
    auto* new_body = new_parent && new_parent->physics_synced ? dynamic_cast<gm_PhysicsBody*>(new_parent) : nullptr;
    body = new_body;
    if (!new_body) return;

    // Shape, materials and filter are applied from the values the fields hold now, so values set
    // while detached take effect on attaching.
    collider_id = api->collider_create(new_body->body_id);
    api->collider_set_owner(collider_id, this);
    _instantiate_shape();
    api->collider_set_physical_material(collider_id, material);
    api->collider_set_physical_material2(collider_id, material2);
    api->collider_set_filter_bitmasks(collider_id, categories, mask);
}

gm_Collider::~gm_Collider() {
    if (collider_id == 0) return;
    if (_GMPS_Physim_API* api = gmps_get_physim_api()) api->collider_free(collider_id);
}

void gm_Collider::set_sensor(bool p_sensor) {
    sensor = p_sensor;
    _GMPS_Physim_API* api = gmps_get_physim_api();
    KV_FAIL_COND_NULL(api);
    api->collider_set_sensor_flag(collider_id, sensor);
}

void gm_Collider::set_disabled(bool p_disabled) {
    disabled = p_disabled;
    _GMPS_Physim_API* api = gmps_get_physim_api();
    KV_FAIL_COND_NULL(api);
    api->collider_set_disabled_flag(collider_id, disabled);
}

void gm_Collider::set_filter(uint32_t p_categories, uint32_t p_mask) {
    categories = p_categories;
    mask = p_mask;
    // The fields are stored even while detached and are applied by on_parent_set later.
    if (collider_id == 0) return;
    if (_GMPS_Physim_API* api = gmps_get_physim_api()) api->collider_set_filter_bitmasks(collider_id, categories, mask);
}

void gm_Collider::set_material2(float friction, float elasticity) {
    material2 = {friction, elasticity};
    if (collider_id == 0) return;
    if (_GMPS_Physim_API* api = gmps_get_physim_api()) api->collider_set_physical_material2(collider_id, material2);
}

void gm_BoxCollider::_instantiate_shape() {
    if (_GMPS_Physim_API* api = gmps_get_physim_api()) api->collider_instantiate_box_collider(collider_id, size);
}

void gm_CircleCollider::_instantiate_shape() {
    if (_GMPS_Physim_API* api = gmps_get_physim_api()) api->collider_instantiate_circle_collider(collider_id, radius);
}

void gm_TriPolyCollider::_instantiate_shape() {
    if (_GMPS_Physim_API* api = gmps_get_physim_api())
        api->collider_instantiate_multri_collider(collider_id, kv_TriPolygon{points, triangles});
}

void gm_BoxCollider::_process(float) {
    // body_alive checks the tree registry, so a body deleted after the collider was taken out is
    // never read.
    if (!debug_draw || !body_alive(body)) return;
    kgl_VideoDriver* vd = kgl_get_video_driver();
    if (!vd) return;
    // Box and circle are drawn at the body's position reported by the service; the box is turned
    // by this collider's world angle.
    vd->queue_rect(body->get_position(), size, DEBUG_COLOR, world_angle(world_matrix), UNIT_SCALE);
}

void gm_CircleCollider::_process(float) {
    if (!debug_draw || !body_alive(body)) return;
    kgl_VideoDriver* vd = kgl_get_video_driver();
    if (!vd) return;
    vd->queue_circle(body->get_position(), radius, DEBUG_COLOR, UNIT_SCALE);
}

void gm_TriPolyCollider::_process(float) {
    if (!debug_draw || !body_alive(body)) return;
    kgl_VideoDriver* vd = kgl_get_video_driver();
    if (!vd) return;
    // Triangles are queued relative to the collider's world translation, with no rotation.
    const kv_vec2 origin{world_matrix[3], world_matrix[7]};
    std::vector<kv_vec2> triangle(3);
    for (size_t t = 0; t < triangles.size(); ++t) {
        bool in_range = true;
        for (size_t k = 0; k < 3; ++k) {
            const int32_t index = triangles[t][k];
            // A triangle with any index outside points is skipped whole; once one index fails,
            // later corners are not copied.
            in_range = in_range && index >= 0 && static_cast<size_t>(index) < points.size();
            if (in_range) triangle[k] = points[static_cast<size_t>(index)];
        }
        if (!in_range) continue;
        // Triangles beyond the end of the colour list use the debug colour.
        const kgl_Color color = t < triangle_colors.size() ? triangle_colors[t] : DEBUG_COLOR;
        vd->queue_polygon(triangle, color, origin, 0.0f, UNIT_SCALE);
    }
}
