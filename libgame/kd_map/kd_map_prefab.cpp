/*
 * Builds the scene object of one placed prefab and its sub-prefab tree. The constructor makes five
 * sprites. finish_setup stores the configuration and recursively creates sub-prefabs under the
 * same top-level prefab. On the server, build_physics adds colliders and roof sensors, then
 * registers the roofed prefab and its pathfinding obstacles. On the client, build_visuals sets
 * textures, draw order and shadows, and _process hides far prefabs and fades the roof through the
 * ROOF_FADER smooth value. Roof sensors report to the top-level prefab, which counts, per
 * character, how many sensors of its tree it touches.
 */
#include "libgame/kd_map/kd_map_prefab.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "kavel/gm_camera.h"
#include "kavel/gmps/gmps_pfind.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_random.h"
#include "libgame/kd_map/kd_map.h"
#include "libgame/net/kelnet_effects.h"
#include "libgame/net/kelnet_peer_db.h"
#include "libgame/sim2/s2_vcc.h"

namespace {

// Every constructed prefab takes the next number. The counter starts at 1 and is never reset.
int32_t g_instance_counter = 1;
// Stays null until kd_map_set_view_source is called; until then _process returns at once.
KD_MapViewSource* g_view_source = nullptr;
bool g_shadows_enabled = true;

kv_vec2 rotated(kv_vec2 v, float degrees) {
    // Converts degrees to radians.
    const float theta = degrees * 0.017453292519943295f;
    const float c = std::cos(theta);
    const float s = std::sin(theta);
    // A standard rotation: positive degrees turn +x toward +y.
    return {v.x * c - v.y * s, v.x * s + v.y * c};
}

// A static body at `p_position` under the prefab, holding one collider filtered by the entry's
// bitmask; `p_debug_draw` shows its outline.
void add_static_collider(gm_Object* p_parent, kv_vec2 p_position, gm_Collider* p_collider, kv_vec2 p_bitmask,
                         bool p_debug_draw) {
    auto* body = new gm_StaticBody();
    body->position = p_position;
    p_parent->add_child(body);
    p_collider->debug_draw = p_debug_draw;
    // The filter comes from the entry's bitmask pair. An absent pair (-1, -1) gives the default
    // filter (1, 15).
    const KD_PrefabFilter filter = kd_prefab_filter(p_bitmask);
    p_collider->categories = filter.categories;
    p_collider->mask = filter.mask;
    body->add_child(p_collider);
}

// A static body with one triangulated polygon collider, at the prefab's origin.
gm_TriPolyCollider* add_poly_body(gm_Object* p_parent, gm_StaticBody* p_body, const kv_PolyData& p_points,
                                  KD_PrefabFilter p_filter, bool p_debug_draw) {
    p_parent->add_child(p_body);
    auto* collider = new gm_TriPolyCollider();
    const kv_TriPolygon tri = kv_triangulate_polygon(p_points);
    collider->points = tri.points;
    collider->triangles = tri.triangles;
    // Gives each triangle a random, half-transparent colour.
    for (size_t i = 0; i < tri.triangles.size(); ++i)
        collider->triangle_colors.push_back({randf01(), randf01(), randf01(), 0.5f});
    collider->debug_draw = p_debug_draw;
    collider->categories = p_filter.categories;
    collider->mask = p_filter.mask;
    p_body->add_child(collider);
    return collider;
}

// A texture with zero width or height counts as having no image.
bool has_area(const gm_Sprite* p_sprite) { return p_sprite->texture.width != 0 && p_sprite->texture.height != 0; }

}  // namespace

void kd_map_set_view_source(KD_MapViewSource* p_source) { g_view_source = p_source; }
KD_MapViewSource* kd_map_get_view_source() { return g_view_source; }
void kd_map_set_shadows_enabled(bool p_enabled) { g_shadows_enabled = p_enabled; }
bool kd_map_get_shadows_enabled() { return g_shadows_enabled; }

KD_MapPrefab::RoofSensor::RoofSensor(KD_MapPrefab* p_top_level, KD_MapPrefab* p_owner)
    : top_level(p_top_level), owner(p_owner) {
    name = "RoofSensor";
}

void KD_MapPrefab::RoofSensor::_area_body_entered(gm_Collider*, gm_PhysicsBody* other_body_owner) {
    // Forwarding to the top-level prefab keeps one count per character for the whole tree,
    // whichever sensor fired.
    top_level->_roof_body_entered(other_body_owner, owner);
}

void KD_MapPrefab::RoofSensor::_area_body_exited(gm_Collider*, gm_PhysicsBody* other_body_owner) {
    top_level->_roof_body_exited(other_body_owner, owner);
}

// top_level points at this prefab until finish_setup assigns the real top of the tree.
KD_MapPrefab::KD_MapPrefab() : instance_number(g_instance_counter++) {
    name = "KD_MapPrefab";
    top_level = this;
    shadow_sprite = new gm_Sprite();
    floor_sprite = new gm_Sprite();
    floor_sprite->draw_before_parent = true;
    wall_sprite = new gm_Sprite();
    shadow_sprite2 = new gm_Sprite();
    shadow_sprite2->draw_index = 1;
    roof_sprite = new gm_Sprite();
    // The roof starts at half alpha, matching the initial roof_target_alpha of 0.5.
    roof_sprite->colour.a = 0.5f;
    for (gm_Sprite* sprite : {shadow_sprite, floor_sprite, wall_sprite, shadow_sprite2, roof_sprite}) add_child(sprite);
}

KD_MapPrefab::~KD_MapPrefab() {
    // A non-zero id means this prefab was registered as an alternative space parent.
    if (altspace_id != 0) Sim_WorldSpace::_unregister_altspace_prefab_parent(altspace_id);
    // Only the tree's top prefab is known to the map. Sub-prefabs have another top_level and skip
    // this.
    if (top_level == this) KD_Map::_forget_prefab(this);
}

void KD_MapPrefab::on_smooth_value(kv_smooth_value* entry) {
    // Each step of the fader is written straight into the roof's alpha.
    if (entry->name == ROOF_FADER) roof_sprite->colour.a = entry->current;
}

kv_vec2 KD_MapPrefab::get_global_position() const {
    kv_vec2 out = position;
    // Each ancestor rotates the point by its own rotation, then adds its position. For example,
    // (10, 0) under a parent at (100, 50) turned 90 degrees becomes (0, 10), then (100, 60).
    for (const gm_Object* up = parent; up; up = up->parent) out = up->position + rotated(out, up->rotation);
    return out;
}

float KD_MapPrefab::get_global_rotation() const {
    float out = rotation;
    // Rotations simply add up, with no wrapping to 0..360.
    for (const gm_Object* up = parent; up; up = up->parent) out += up->rotation;
    return out;
}

void KD_MapPrefab::finish_setup(KD_MapPrefab* p_top_level, const KD_PrefabConfig& p_config, bool p_set_up) {
    top_level = p_top_level;
    config = p_config;
    is_set_up = p_set_up;
    // The position and rotation must already be set when this is called, because they are copied
    // here as the reference.
    reference_position = position;
    reference_rotation = rotation;
    for (const KD_MapPrefabEntry& entry : config.subs) {
        // A sub entry naming a missing asset is reported and skipped; the remaining entries are
        // still built.
        if (!kv_vfs_has_cfg_asset(entry.asset_id)) {
            KV_ERROR_AT("Failed loading KD_MapPrefab sub prefab");
            continue;
        }
        // Documents that name each other would build without end.
        if (_is_built_from_here_or_above(entry.asset_id)) {
            KV_ERROR_AT("KD_MapPrefab sub prefab contains itself: " + entry.asset_id);
            continue;
        }
        const KD_PrefabConfig sub_config = KD_PrefabConfig::from_xcfg(*kv_vfs_get_cfg_asset(entry.asset_id));
        auto* sub = new KD_MapPrefab();
        // Every sub-prefab carries the prefab_id of the prefab it was built under.
        sub->prefab_id = prefab_id;
        sub->asset_id = entry.asset_id;
        sub->position = entry.pos;
        sub->rotation = entry.rotation;
        // The sub is attached, and its asset_id set, before it recurses.
        // _is_built_from_here_or_above walks parent links and compares asset ids, so it needs
        // both.
        add_child(sub);
        sub_prefabs.push_back(sub);
        sub->finish_setup(top_level, sub_config, p_set_up);
    }
}

bool KD_MapPrefab::_is_built_from_here_or_above(const kv_str& p_asset_id) const {
    // Walks up through prefab parents, stopping at the top-level prefab or at the first parent
    // that is not a KD_MapPrefab. For example, with A containing B and B naming A, the walk from B
    // meets A's asset id, so that entry is skipped.
    for (const KD_MapPrefab* up = this; up; up = dynamic_cast<const KD_MapPrefab*>(up->parent)) {
        if (up->asset_id == p_asset_id) return true;
        if (up == top_level) return false;
    }
    return false;
}

void KD_MapPrefab::build_physics() {
    // Colliders are always built with outlines shown. Obstacles are registered after the shapes
    // exist.
    build_colliders(true);
    _build_world_entries();
}

void KD_MapPrefab::build_colliders(bool p_debug_draw) {
    // Each box, circle and polygon gets its own static body, placed in this prefab's frame.
    for (const KD_PrefabBox& box : config.boxes) {
        auto* collider = new gm_BoxCollider();
        collider->size = box.rect;
        add_static_collider(this, box.pos, collider, box.bitmask, p_debug_draw);
    }
    for (const KD_PrefabCircle& circle : config.circles) {
        auto* collider = new gm_CircleCollider();
        collider->radius = circle.radius;
        add_static_collider(this, circle.pos, collider, circle.bitmask, p_debug_draw);
    }
    for (const KD_PrefabPoly& poly : config.polygons)
        add_poly_body(this, new gm_StaticBody(), poly.points, kd_prefab_filter(poly.bitmask), p_debug_draw);

    if (!config.roof_sensor_poly.empty()) {
        // The sensor's body is a RoofSensor, so its enter and exit events reach the top-level
        // prefab. Its filter is fixed at categories 256, mask 2, whatever the document says.
        gm_TriPolyCollider* sensor = add_poly_body(this, new RoofSensor(top_level, this), config.roof_sensor_poly,
                                                   KD_PrefabFilter{256, 2}, p_debug_draw);
        sensor->set_sensor(true);
    }
    // Sub-prefabs build their own shapes beneath themselves, with the same outline setting.
    for (KD_MapPrefab* sub : sub_prefabs) sub->build_colliders(p_debug_draw);
}

void KD_MapPrefab::_build_world_entries() {
    // Only prefabs that have a roof sensor poly register as an alternative space parent.
    if (!config.roof_sensor_poly.empty()) Sim_WorldSpace::_register_altspace_prefab_parent(this);

    // Obstacles are placed in world units: a sub-prefab's outline goes through every parent's transform.
    const kv_vec2 world_position = get_global_position();
    const float world_rotation = get_global_rotation();
    for (const kv_PolyData& nav : config.nav_polys) {
        kv_print("pfind: creating convex obstacle\n");
        // Each nav poly is placed with the prefab's world position and rotation at unit scale, so
        // it is fixed to where the prefab stands at build time.
        gmps_pfind_add_convex_obstacle(nav, world_position, world_rotation, {1, 1});
    }
    for (KD_MapPrefab* sub : sub_prefabs) sub->_build_world_entries();
}

void KD_MapPrefab::build_visuals() {
    // Every prefab of the tree gets its own fader, whether or not it has a roof.
    kv_smooth_value* fader = add_smooth_value(ROOF_FADER);
    fader->rate = ROOF_FADE_RATE;
    floor_sprite->set_texture_path(config.floor_texture);
    wall_sprite->set_texture_path(config.wall_texture);
    roof_sprite->set_texture_path(config.roof_texture);
    // With a roof, the walls draw at index 0 under the roof at 1. Without one, the walls take
    // index 1.
    if (roof_sprite->texture.id != 0) {
        wall_sprite->draw_index = 0;
        roof_sprite->draw_index = 1;
    } else {
        wall_sprite->draw_index = 1;
    }
    // Sub-prefabs get their sprites before the shadow switch is checked, so they are textured even
    // with shadows off.
    for (KD_MapPrefab* sub : sub_prefabs) sub->build_visuals();
    if (!g_shadows_enabled) return;

    // Buildings cast two shadows from the floor texture: the first offset 100 to the left, the
    // second drawn at index 1.
    if (config.is_building) {
        shadow_sprite->set_texture(floor_sprite->texture);
        shadow_sprite2->set_texture(floor_sprite->texture);
        shadow_sprite->draw_offset = {-100, 0};
    } else {
        gm_Sprite* source = floor_sprite;
        // Other prefabs use the first of wall, roof and floor that has an image, falling back to
        // the floor.
        for (gm_Sprite* candidate : {wall_sprite, roof_sprite, floor_sprite}) {
            if (has_area(candidate)) {
                source = candidate;
                break;
            }
        }
        shadow_sprite->set_texture(source->texture);
        floor_sprite->draw_before_parent = true;
        shadow_sprite->draw_offset = {-16, 0};
    }
    shadow_sprite->colour = {0, 0, 0, 0.12f};
    shadow_sprite->draw_before_parent = true;
    shadow_sprite2->colour = {0, 0, 0, 0.18f};
}

void KD_MapPrefab::_process(float) {
    // Without a view source or a focus point, visibility and roof alpha are left as they are.
    if (!g_view_source) return;
    const std::optional<kv_vec2> focus = g_view_source->get_focus_point();
    if (!focus) return;
    const kv_vec2 here = get_global_position();
    const kv_vec2 d = here - *focus;
    const float distance_squared = d.x * d.x + d.y * d.y;

    float zoom = 1.0f;
    // Without a camera the zoom stays 1. Otherwise the x zoom plus its offset is used.
    if (const gm_Camera* camera = g_view_source->get_camera()) zoom = camera->zoom.x + camera->zoom_offset.x;
    // A zero zoom would divide by zero: the prefab then stays visible.
    if (zoom > 0.0f && std::sqrt(distance_squared) > config.pop_in_distance / zoom) {
        visible = false;
        return;
    }
    // For example, a pop-in distance of 1250 at zoom 2 hides the prefab beyond 625 units.
    visible = true;
    // Prefabs without a roof texture have nothing to fade.
    if (roof_sprite->texture.id == 0) return;

    // The roof goes half-transparent only inside the squared fade distance. With the default of 0
    // it always aims for full alpha.
    const float target = distance_squared < config.roof_fade_distance_squared ? 0.5f : 1.0f;
    // The fader restarts only when the target changes, not on every frame.
    if (target == roof_target_alpha) return;
    if (kv_smooth_value* fader = find_smooth_value(ROOF_FADER)) {
        // The fade starts from the roof's current alpha, so a reversed fade does not jump.
        fader->current = roof_sprite->colour.a;
        fader->target = target;
        fader->enabled = true;
    }
    roof_target_alpha = target;
}

void KD_MapPrefab::set_roof_visible(bool p_visible) { roof_sprite->visible = p_visible; }

void KD_MapPrefab::_roof_body_entered(gm_PhysicsBody* p_body_owner, KD_MapPrefab*) {
    if (!p_body_owner || !p_body_owner->is_in_group("vcc")) return;
    // The cast relies on members of the "vcc" group being Sim_DuvedCharacter objects.
    auto* character = static_cast<Sim_DuvedCharacter*>(p_body_owner);
    const uint16_t id = character->get_sim_id();
    // A character already inside another sensor of this tree only raises its count; no space
    // change and no effect is sent.
    if (const auto it = _roofSpaceMap.find(id); it != _roofSpaceMap.end()) {
        ++it->second;
        return;
    }
    _roofSpaceMap[id] = 1;
    // The first sensor of the tree puts the character into the building's space, whichever one
    // it is: one that spawns inside a room may touch the room's sensor before the building's.
    if (top_level->altspace_id != 0) character->alternative_spaces.push_back(top_level->altspace_id);
    // Flag 0 reports entering the roof, with the top prefab's id.
    send_effect(id, EFFECT_ROOF, 0, pkt_effect_id_flag(top_level->prefab_id, 0));
}

void KD_MapPrefab::_roof_body_exited(gm_PhysicsBody* p_body_owner, KD_MapPrefab*) {
    if (!p_body_owner || !p_body_owner->is_in_group("vcc")) return;
    auto* character = static_cast<Sim_DuvedCharacter*>(p_body_owner);
    const uint16_t id = character->get_sim_id();
    // An exit without a recorded entry is reported and ignored.
    KV_FAIL_COND_TRUE(!_roofSpaceMap.count(id));
    // While the character still touches another sensor of the tree, it stays inside. For example,
    // a count of 2 drops to 1 and nothing else happens.
    if (--_roofSpaceMap[id] > 0) return;
    _roofSpaceMap.erase(id);
    auto& spaces = character->alternative_spaces;
    // Removes only the first matching space id from the character's list.
    if (const auto it = std::find(spaces.begin(), spaces.end(), top_level->altspace_id); it != spaces.end())
        spaces.erase(it);
    // Flag 1 reports leaving the roof.
    send_effect(id, EFFECT_ROOF, 0, pkt_effect_id_flag(top_level->prefab_id, 1));
}
