// The scene object: a named node of the one object tree, with a 2-D transform composed
// down the tree, groups, eased values and the hooks the engine calls every pass.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kavel/kv_types.h"

class gm_Object;

// A value eased toward its target by every process pass that reaches its owner.
struct kv_smooth_value {
    gm_Object* owner = nullptr;
    kv_str name;
    float current = 0.0f;
    bool enabled = false;
    float target = 0.0f;
    float rate = 0.0f;  // per second
};

class gm_Object {
public:
    gm_Object();
    gm_Object(const gm_Object&) = delete;
    gm_Object& operator=(const gm_Object&) = delete;

    kv_str name = "gm_Object";
    bool quiet_removal = false;
    std::vector<gm_Object*> children;  // owned; the order is processing and drawing order
    bool is_timer = false;
    bool physics_synced = false;
    bool overlay = false;
    bool subclass_flag_a = false;  // free for subclasses (sprites mark themselves with it)
    bool subclass_flag_b = false;
    kv_vec2 committed_position{0, 0};
    kv_vec2 committed_node_scale{0, 0};
    float committed_rotation = 0.0f;
    kv_vec2 draw_position{0, 0};
    kv_vec2 draw_scale{1, 1};
    float draw_angle = 0.0f;
    bool dirty = false;
    kv_object_id id = 0;
    kv_mat4 world_matrix;
    kv_mat4 local_matrix;
    gm_Object* parent = nullptr;
    bool pending_delete = false;
    // Entries are boxed so that a returned pointer stays valid when more are added.
    std::vector<std::unique_ptr<kv_smooth_value>> smooth_values;
    kv_str tag;
    std::vector<kv_str> groups;
    kv_vec2 position{0, 0};
    kv_vec2 draw_offset{0, 0};
    kv_vec2 scale{1, 1};
    kv_vec2 node_scale{1, 1};
    float rotation = 0.0f;  // degrees; positive turns +x toward +y
    float draw_rotation = 0.0f;
    bool visible = true;
    bool draw_before_parent = false;
    bool not_drawn = true;
    bool no_own_transform = false;
    int32_t draw_index = 0;
    // Where the draw-transform pass queued the object in this frame update (-1: nowhere), so that
    // freeing it during drawing clears its entry. Owned by the tree.
    int32_t _draw_list = -1;
    uint32_t _draw_slot = 0;

    // Draws the object; called with its draw transform applied.
    virtual void _update() {}
    // Called after one of this object's smooth values eased one step.
    virtual void on_smooth_value(kv_smooth_value* entry) { (void)entry; }
    virtual bool is_transform_changed();
    virtual bool commit_transform();
    virtual void mark_transform_dirty() { dirty = true; }
    virtual bool take_transform_dirty();
    // Per frame, dt = the frame delta.
    virtual void _process(float dt) { (void)dt; }
    // Per fixed step before and after the physics step, dt = FIXED_STEP.
    virtual void _fixed_pre_physics(float dt) { (void)dt; }
    virtual void _fixed_post_physics(float dt) { (void)dt; }
    virtual void on_child_added(gm_Object* child) { (void)child; }
    virtual void on_parent_set(gm_Object* new_parent) { (void)new_parent; }
    // Unregisters the object and frees its own lists; never its children.
    virtual ~gm_Object();

    // Refused with a report when the child already has a parent or would become its own ancestor:
    // an object has exactly one place in the tree.
    void add_child(gm_Object* child);
    gm_Object* get_child(int index);
    int get_child_count() const { return static_cast<int>(children.size()); }
    void remove_child(gm_Object* child);
    void queue_free();
    // Frees the subtree bottom-up; the caller has unlinked this object from its parent.
    void destroy_subtree();

    void add_to_group(const kv_str& group);
    bool is_in_group(const kv_str& group) const;

    kv_smooth_value* add_smooth_value(const kv_str& value_name);
    kv_smooth_value* find_smooth_value(const kv_str& value_name);
};

// Base of UI nodes: drawn after the world in the overlay list, without a transform.
class gm_OverlayObject : public gm_Object {
public:
    gm_OverlayObject() { overlay = true; }
    // Runs in the first frame update after the window was opened or resized, before _update.
    virtual void on_window_resized() {}
};

// Base of physics-backed objects: the process pass hands them their world transform.
class gm_PhysicsSyncedObject : public gm_Object {
public:
    gm_PhysicsSyncedObject() { physics_synced = true; }
    virtual void push_physics_transform(kv_vec2 world_position, float world_angle_deg) = 0;
};
