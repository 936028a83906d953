#include "kavel/kv_wtree.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "kavel/gm_timer.h"
#include "kavel/gmps/physim_api.h"
#include "kavel/kgl/kgl_video.h"
#include "kavel/kv_imgui.h"
#include "kavel/kv_main.h"
#include "kavel/kv_mathfunc.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_pfstat.h"

namespace {

constexpr int DRAW_INDEX_COUNT = 16;
const kv_str STAT_CLASS = "_wtree";
const kv_str ROOT_NAME = "_wtree_object_root";

enum PassKind { PASS_FRAME = 0, PASS_PRE_PHYSICS = 1, PASS_POST_PHYSICS = 2 };

struct TreeState {
    gm_Object* root = nullptr;
    // Live objects with their construction order, which the leak report follows.
    std::unordered_map<const gm_Object*, uint64_t> registry;
    uint64_t registry_sequence = 0;
    std::vector<gm_Timer*> timers;
    std::unordered_map<const gm_Timer*, size_t> timer_slots;
    std::array<std::vector<gm_Object*>, DRAW_INDEX_COUNT> draw_lists;
    std::vector<gm_Object*> overlay_list;
    bool window_resized = false;
    kv_object_id id_counter = 1;
    bool no_id = true;
};
TreeState g_tree;

// The list index that stands for the overlay list in an object's queue slot.
constexpr int32_t OVERLAY_LIST = DRAW_INDEX_COUNT;

std::vector<gm_Object*>& queue_list(int32_t list) {
    return list == OVERLAY_LIST ? g_tree.overlay_list : g_tree.draw_lists[static_cast<size_t>(list)];
}

// Takes the object's entry out of its list. The entry stays as a null, so that the slots of the
// other entries hold while the list is being drawn.
void dequeue(gm_Object* object) {
    if (object->_draw_list < 0) return;
    queue_list(object->_draw_list)[object->_draw_slot] = nullptr;
    object->_draw_list = -1;
}

// An object is listed at most once per frame update, even if a pass reached it twice.
void enqueue(gm_Object* object, int32_t list) {
    dequeue(object);
    std::vector<gm_Object*>& entries = queue_list(list);
    object->_draw_list = list;
    object->_draw_slot = static_cast<uint32_t>(entries.size());
    entries.push_back(object);
}

void ease_smooth_values(gm_Object* object, float t) {
    for (auto& entry : object->smooth_values) {
        kv_smooth_value& v = *entry;
        if (!v.enabled || v.current == v.target) continue;
        const float tolerance = std::max(0.00001f, std::fabs(v.current) * 0.00001f);
        if (std::fabs(v.current - v.target) < tolerance) continue;
        v.current = v.current + t * v.rate * (v.target - v.current);
        object->on_smooth_value(&v);
    }
}

// One object of a process pass and, unless it is deleted here, its subtree. The pass kind is a
// template argument so that the per-object hook dispatch costs no branch.
template <PassKind kind>
void process_instance(gm_Object* object, gm_Object* parent, float dt, bool force, const kv_mat4& parent_matrix) {
    const bool is_root = object == g_tree.root;
    if (is_root) kv_pfstat_class_mark_in(STAT_CLASS, "_wtree_process_instance_tree");

    object->parent = parent;
    if (!object->smooth_values.empty()) ease_smooth_values(object, kv_get_frame_delta());

    if (is_root) kv_pfstat_class_mark_in(STAT_CLASS, "_wtree_process_instance_tree__matrixUpdate");
    const kv_mat4* child_matrix = &parent_matrix;
    if (!object->overlay) {
        if (object->physics_synced) {
            const kv_mat4& w = object->world_matrix;
            static_cast<gm_PhysicsSyncedObject*>(object)->push_physics_transform(
                {w[3], w[7]}, kv_rad_to_deg(std::atan2(w[4], w[0])));
            force = false;
        }
        if (force || object->commit_transform()) {
            object->local_matrix = kv_mat4_trs(object->position, object->rotation, object->scale);
            object->world_matrix = kv_mat4_multiply(parent_matrix, object->local_matrix);
            force = true;
        }
        child_matrix = &object->world_matrix;
    }
    if (is_root) kv_pfstat_class_mark_out(STAT_CLASS, "_wtree_process_instance_tree__matrixUpdate");

    if constexpr (kind == PASS_FRAME)
        object->_process(dt);
    else if constexpr (kind == PASS_PRE_PHYSICS)
        object->_fixed_pre_physics(dt);
    else
        object->_fixed_post_physics(dt);

    if (object->pending_delete) {
        if (object->parent) object->parent->remove_child(object);
        object->destroy_subtree();
        if (is_root) g_tree.root = nullptr;
        return;
    }

    // The count is re-read every step: children added by hooks are visited in this pass.
    // A child that left the list (deleted or removed) does not make its next sibling miss
    // its turn, because the index only advances past a child that is still in place.
    for (size_t i = 0; i < object->children.size();) {
        gm_Object* child = object->children[i];
        process_instance<kind>(child, object, dt, force, *child_matrix);
        if (i < object->children.size() && object->children[i] == child) ++i;
    }

    if (is_root) kv_pfstat_class_mark_out(STAT_CLASS, "_wtree_process_instance_tree");
}

template <PassKind kind>
void process_tree(float dt) {
    if (g_tree.root) process_instance<kind>(g_tree.root, nullptr, dt, false, kv_mat4());
}

// Captures the screen transform from the model-view matrix (column-major).
void capture_draw_transform(gm_Object* object, const kv_mat4& m) {
    object->draw_position = {m[12], m[13]};
    object->draw_scale = {std::sqrt(m[0] * m[0] + m[1] * m[1]), std::sqrt(m[4] * m[4] + m[5] * m[5])};
    object->draw_angle = -kv_rad_to_deg(std::atan2(m[4] / object->draw_scale.y, m[0] / object->draw_scale.x));
    object->mark_transform_dirty();
}

// The draw-transform pass: captures screen transforms and fills the draw-index and overlay lists.
void update_instance(kgl_VideoDriver* vd, gm_Object* object, bool force) {
    const bool is_root = object == g_tree.root;
    if (is_root) kv_pfstat_class_mark_in(STAT_CLASS, "_wtree_update_instance_tree");
    if (!object->visible) {
        if (is_root) kv_pfstat_class_mark_out(STAT_CLASS, "_wtree_update_instance_tree");
        return;
    }
    if (object->overlay) enqueue(object, OVERLAY_LIST);

    if (is_root) kv_pfstat_class_mark_in(STAT_CLASS, "_wtree_update_instance_tree__matrixUpdate");
    vd->push_matrix();
    if (!object->overlay && !object->no_own_transform)
        vd->apply_transform(object->position, object->rotation, object->node_scale, 0.0f);
    const bool changed = object->take_transform_dirty();
    if (!object->overlay && (changed || force)) {
        force = true;
        if (!object->not_drawn) capture_draw_transform(object, vd->get_modelview_matrix());
    }
    if (is_root) kv_pfstat_class_mark_out(STAT_CLASS, "_wtree_update_instance_tree__matrixUpdate");

    for (gm_Object* child : object->children)
        if (!child->overlay && child->draw_before_parent) update_instance(vd, child, force);
    if (!object->overlay && !object->not_drawn)
        enqueue(object, std::clamp(object->draw_index, 0, DRAW_INDEX_COUNT - 1));
    for (gm_Object* child : object->children)
        if (child->overlay || !child->draw_before_parent) update_instance(vd, child, force);

    vd->pop_matrix();
    if (is_root) kv_pfstat_class_mark_out(STAT_CLASS, "_wtree_update_instance_tree");
}

void draw_tree(kgl_VideoDriver* vd) {
    vd->clear_frame();
    vd->reset_modelview();
    vd->push_matrix();
    vd->apply_view();
    vd->flush();
    vd->pop_matrix();

    g_tree.overlay_list.clear();
    update_instance(vd, g_tree.root, false);

    vd->push_matrix();
    vd->apply_view();
    kv_pfstat_class_mark_in(STAT_CLASS, "wtree_frame_update__drawIndexes");
    // Drawing may free objects (a window closing itself or a sibling): a freed object's entry
    // turns null, so the lists are walked by index and every entry is read when its turn comes.
    for (auto& list : g_tree.draw_lists) {
        for (size_t i = 0; i < list.size(); ++i) {
            gm_Object* object = list[i];
            if (!object) continue;
            dequeue(object);
            vd->push_matrix();
            vd->apply_transform(object->draw_position, object->draw_angle, object->draw_scale, 0.0f);
            vd->apply_transform(object->draw_offset, object->draw_rotation, object->scale, 0.0f);
            object->_update();
            vd->pop_matrix();
        }
        list.clear();
    }
    vd->pop_matrix();
    kv_pfstat_class_mark_out(STAT_CLASS, "wtree_frame_update__drawIndexes");

    vd->push_matrix();
    vd->apply_view();
    vd->flush_on_top();
    vd->pop_matrix();

    kv_imgui_begin_frame();
    std::vector<gm_Object*>& overlays = g_tree.overlay_list;
    for (size_t i = 0; i < overlays.size(); ++i) {
        if (g_tree.window_resized && overlays[i])
            if (auto* node = dynamic_cast<gm_OverlayObject*>(overlays[i])) node->on_window_resized();
        gm_Object* object = overlays[i];  // read again: the hook may have freed it
        if (!object) continue;
        dequeue(object);
        object->_update();
    }
    ui_frame();
}

}  // namespace

gm_Object* wtree_get_root() { return g_tree.root; }

bool wtree_has_object_pointer(const gm_Object* object) { return g_tree.registry.count(object) != 0; }

kv_object_id _wtree_take_object_id() {
    if (g_tree.no_id) return 0;
    return g_tree.id_counter++;
}

void _wtree_register_object(gm_Object* object) { g_tree.registry.emplace(object, g_tree.registry_sequence++); }
void _wtree_unregister_object(gm_Object* object) {
    dequeue(object);
    g_tree.registry.erase(object);
}

void _wtree_add_timer(gm_Timer* timer) {
    if (g_tree.timer_slots.count(timer)) return;  // re-attaching a timer must not make it count twice
    g_tree.timer_slots.emplace(timer, g_tree.timers.size());
    g_tree.timers.push_back(timer);
}

void _wtree_remove_timer(gm_Timer* timer) {
    auto it = g_tree.timer_slots.find(timer);
    if (it == g_tree.timer_slots.end()) return;
    const size_t slot = it->second;
    g_tree.timer_slots.erase(it);
    gm_Timer* last = g_tree.timers.back();
    g_tree.timers.pop_back();
    if (last != timer) {
        g_tree.timers[slot] = last;
        g_tree.timer_slots[last] = slot;
    }
}

void wtree_raise_window_resized() { g_tree.window_resized = true; }

void wtree_init() {
    auto* root = new gm_Object();
    root->name = ROOT_NAME;
    root->not_drawn = true;
    root->no_own_transform = true;
    g_tree.root = root;
    g_tree.no_id = false;
}

void wtree_fixed_step(float dt) {
    for (gm_Timer* timer : g_tree.timers) {
        if (timer->mode != gm_Timer::MODE_FIXED) continue;
        timer->timed_out = false;
        timer->advance(dt);
    }
    process_tree<PASS_PRE_PHYSICS>(dt);
    if (_GMPS_Physim_API* physics = gmps_get_physim_api()) physics->iterate(dt);
    process_tree<PASS_POST_PHYSICS>(dt);
}

void wtree_frame_update() {
    if (!g_tree.root) {
        kv_stall(1, "_wtree_object_root is null");
        return;
    }
    kv_pfstat_class_mark_in(STAT_CLASS, "wtree_frame_update");
    for (gm_Timer* timer : g_tree.timers)
        if (timer->mode == gm_Timer::MODE_FRAME) timer->advance(kv_get_frame_delta());

    process_tree<PASS_FRAME>(kv_get_frame_delta());
    kgl_VideoDriver* vd = kgl_get_video_driver();
    if (vd && g_tree.root) draw_tree(vd);

    for (gm_Timer* timer : g_tree.timers)
        if (timer->mode == gm_Timer::MODE_FRAME) timer->timed_out = false;
    kv_pfstat_class_mark_out(STAT_CLASS, "wtree_frame_update");
    g_tree.window_resized = false;
    g_tree.overlay_list.clear();
}

void wtree_teardown() {
    if (g_tree.root) g_tree.root->destroy_subtree();
    g_tree.root = nullptr;

    std::vector<std::pair<uint64_t, gm_Object*>> leaked;
    leaked.reserve(g_tree.registry.size());
    for (const auto& [object, sequence] : g_tree.registry) leaked.emplace_back(sequence, const_cast<gm_Object*>(object));
    std::sort(leaked.begin(), leaked.end());
    for (const auto& [sequence, object] : leaked) {
        std::printf("Warning: Object with ID was not freed at exit. Cleaning up...\n");
        std::printf("\t-- Object: %llu (%s)\n", static_cast<unsigned long long>(object->id), object->name.c_str());
        delete object;
    }
    std::fflush(stdout);

    // Back to the state before wtree_init, so that a later tree starts afresh.
    g_tree.no_id = true;
    g_tree.id_counter = 1;
}
