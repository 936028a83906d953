/*
 * Implements the scene object's tree links, transform change tracking, groups and eased-value
 * entries. The constructor registers each object with the tree registry under a fresh id and the
 * destructor unregisters it. add_child and remove_child keep the children list and the parent
 * pointer in step. Freeing is either marking through queue_free or deleting through
 * destroy_subtree.
 */
#include "kavel/gm_object.h"

#include <algorithm>
#include <cstdio>

#include "kavel/gm_timer.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_wtree.h"

gm_Object::gm_Object() {
    id = _wtree_take_object_id();
    _wtree_register_object(this);
}

// Unregistering here (not only in destroy_subtree) keeps every registry entry a live object
// even when an object is deleted directly.
gm_Object::~gm_Object() { _wtree_unregister_object(this); }

bool gm_Object::is_transform_changed() {
    return position != committed_position || node_scale != committed_node_scale || rotation != committed_rotation;
}

// The live transform is always copied into the committed one, so a second call without changes
// returns false; dirty stays set until take_transform_dirty clears it.
bool gm_Object::commit_transform() {
    const bool changed = is_transform_changed();
    committed_position = position;
    committed_node_scale = node_scale;
    committed_rotation = rotation;
    if (changed) dirty = true;
    return changed;
}

bool gm_Object::take_transform_dirty() {
    const bool was = dirty;
    dirty = false;
    return was;
}

void gm_Object::add_child(gm_Object* child) {
    KV_FAIL_COND_NULL(child);
    if (child->parent) {
        KV_ERROR_AT("the object already has a parent; remove_child() it there first");
        return;
    }
    // Walks from this object up to the root; meeting the child on the way means it is this object
    // or an ancestor, and adding it would make a cycle.
    for (const gm_Object* up = this; up; up = up->parent) {
        if (up == child) {
            KV_ERROR_AT("an object cannot be added below itself");
            return;
        }
    }
    children.push_back(child);
    // Timers are also handed to the tree's timer list when attached.
    if (child->is_timer) _wtree_add_timer(static_cast<gm_Timer*>(child));
    child->parent = this;
    child->on_parent_set(this);
    on_child_added(child);
}

gm_Object* gm_Object::get_child(int index) {
    if (index < 0 || index >= get_child_count()) {
        kv_stall(1, "get_child() index out of range");
        return nullptr;
    }
    return children[static_cast<size_t>(index)];
}

void gm_Object::remove_child(gm_Object* child) {
    // An unknown child is reported but removal still goes on; erasing an absent pointer changes
    // nothing.
    if (std::find(children.begin(), children.end(), child) == children.end())
        kv_stall(1, "remove_child() index out of range");
    if (child) child->parent = nullptr;
    std::erase(children, child);
    if (child && !child->quiet_removal && name == "_wtree_object_root") {
        std::printf("root: removing child: %p\n", static_cast<void*>(child));
        std::fflush(stdout);
    }
}

void gm_Object::queue_free() {
    pending_delete = true;
    for (gm_Object* child : children) child->queue_free();
}

// Children are destroyed before this object deletes itself, depth first; the object is not taken
// out of its parent's children here.
void gm_Object::destroy_subtree() {
    for (gm_Object* child : children) child->destroy_subtree();
    children.clear();
    delete this;
}

void gm_Object::add_to_group(const kv_str& group) { groups.push_back(group); }

bool gm_Object::is_in_group(const kv_str& group) const {
    return std::find(groups.begin(), groups.end(), group) != groups.end();
}

kv_smooth_value* gm_Object::add_smooth_value(const kv_str& value_name) {
    auto entry = std::make_unique<kv_smooth_value>();
    entry->owner = this;
    entry->name = value_name;
    smooth_values.push_back(std::move(entry));
    return smooth_values.back().get();
}

kv_smooth_value* gm_Object::find_smooth_value(const kv_str& value_name) {
    for (auto& entry : smooth_values)
        if (entry->name == value_name) return entry.get();
    return nullptr;
}
