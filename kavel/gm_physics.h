// Physics-backed scene objects: body objects that own one body of the physics service and
// follow the tree (the process pass pushes their world transform), and collider objects
// that give their parent body its shapes when they are attached under it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kavel/gm_object.h"
#include "kavel/gmps/physim_api.h"
#include "kavel/kgl/kgl_video.h"
#include "kavel/kv_polygon.h"

class gm_Collider;

class gm_PhysicsBody : public gm_PhysicsSyncedObject {
public:
    uint64_t body_id = 0;
    std::pair<float, float> material{1.0f, 1.0f};  // mass, moment
    kv_vec2 last_pushed_position{0, 0};
    std::optional<float> last_pushed_angle;  // none until the first sync

    // Called by the process pass with the cached world transform; pushes what changed.
    void push_physics_transform(kv_vec2 world_position, float world_angle_deg) override;
    ~gm_PhysicsBody() override;
    // Called from inside the physics step when another body starts or stops touching one of
    // this body's sensor colliders. Must not create or free bodies or colliders.
    virtual void _area_body_entered(gm_Collider* sensor_owner, gm_PhysicsBody* other_body_owner) {
        (void)sensor_owner;
        (void)other_body_owner;
    }
    virtual void _area_body_exited(gm_Collider* sensor_owner, gm_PhysicsBody* other_body_owner) {
        (void)sensor_owner;
        (void)other_body_owner;
    }

    void set_position(kv_vec2 p_position);
    void set_angle(float degrees);
    void set_velocity(kv_vec2 velocity);
    void apply_impulse(kv_vec2 impulse, kv_vec2 world_point);
    kv_vec2 get_position();
    kv_vec2 get_velocity();

protected:
    // The body exists in the space, at the origin, from construction on.
    explicit gm_PhysicsBody(int32_t body_type);
};

class gm_StaticBody : public gm_PhysicsBody {
public:
    gm_StaticBody();
};

class gm_RigidBody : public gm_PhysicsBody {
public:
    gm_RigidBody();
};

class gm_Collider : public gm_Object {
public:
    uint64_t collider_id = 0;
    gm_PhysicsBody* body = nullptr;
    bool flag = false;  // free for game code; the collider does not read it
    std::pair<float, float> material{1.0f, 1.0f};   // mass, a second value passed through
    std::pair<float, float> material2{1.0f, 0.0f};  // friction, elasticity
    uint32_t categories = GMPS_ALL_CATEGORIES;
    uint32_t mask = GMPS_ALL_CATEGORIES;
    bool sensor = false;    // set through set_sensor
    bool disabled = false;  // set through set_disabled
    bool debug_draw = false;

    // Attaching under a body object makes the shape; under anything else the collider stays inert.
    void on_parent_set(gm_Object* new_parent) override;
    ~gm_Collider() override;
    virtual void _instantiate_shape() = 0;

    void set_sensor(bool sensor);
    void set_disabled(bool disabled);
    void set_filter(uint32_t p_categories, uint32_t p_mask);
    void set_material2(float friction, float elasticity);

protected:
    // The outline colour of debug drawing.
    static constexpr kgl_Color DEBUG_COLOR{1.0f, 0.0f, 0.0f, 1.0f};
};

class gm_BoxCollider : public gm_Collider {
public:
    kv_vec2 size{0, 0};
    void _process(float dt) override;
    void _instantiate_shape() override;
};

class gm_CircleCollider : public gm_Collider {
public:
    float radius = 10.0f;
    void _process(float dt) override;
    void _instantiate_shape() override;
};

class gm_TriPolyCollider : public gm_Collider {
public:
    kv_PolyData points;
    std::vector<std::array<int32_t, 3>> triangles;
    std::vector<kgl_Color> triangle_colors;  // one per triangle
    void _process(float dt) override;
    void _instantiate_shape() override;
};
