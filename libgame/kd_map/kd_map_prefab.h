// The scene object of one placed prefab (a building, a wall, cover) and its sub-prefab tree.
// The map creates it while it generates; the server builds its colliders, roof sensors and
// pathfinding obstacles, the client its sprites, and the frame process pops it in and fades its roof.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kavel/gm_object.h"
#include "kavel/gm_physics.h"
#include "kavel/gm_sprite.h"
#include "libgame/kd_map/kd_prefab_config.h"
#include "libgame/sim2/s2_space.h"

class gm_Camera;

// Where the client looks from. The world renderer fills it; until it does, prefabs neither pop
// in nor fade their roofs.
class KD_MapViewSource {
public:
    virtual ~KD_MapViewSource() = default;
    // None while there is no focus object.
    virtual std::optional<kv_vec2> get_focus_point() const = 0;
    virtual gm_Camera* get_camera() const = 0;
};
void kd_map_set_view_source(KD_MapViewSource* p_source);
KD_MapViewSource* kd_map_get_view_source();

// The client's "shadowsEnabled" video setting, as the prefab visuals read it (on by default).
void kd_map_set_shadows_enabled(bool p_enabled);
bool kd_map_get_shadows_enabled();

class KD_MapPrefab : public gm_Object, public Sim_AltSpaceParent {
public:
    // A roof sensor reports characters to the top-level prefab of its tree.
    class RoofSensor : public gm_StaticBody {
    public:
        RoofSensor(KD_MapPrefab* p_top_level, KD_MapPrefab* p_owner);
        void _area_body_entered(gm_Collider* sensor_owner, gm_PhysicsBody* other_body_owner) override;
        void _area_body_exited(gm_Collider* sensor_owner, gm_PhysicsBody* other_body_owner) override;

        KD_MapPrefab* top_level;
        KD_MapPrefab* owner;
    };

    static constexpr const char* ROOF_FADER = "roof_fader";
    static constexpr float ROOF_FADE_RATE = 16.0f;

    KD_MapPrefab();
    void on_smooth_value(kv_smooth_value* entry) override;
    void _process(float dt) override;
    ~KD_MapPrefab() override;

    int32_t instance_number = 0;
    int32_t prefab_id = 0;
    kv_str asset_id;  // the prefab document this prefab was built from (empty: not known)
    bool is_set_up = false;
    uint16_t altspace_id = 0;
    KD_MapPrefab* top_level = nullptr;
    KD_PrefabConfig config;
    kv_vec2 reference_position{0, 0};
    float reference_rotation = 0.0f;
    gm_Sprite* shadow_sprite = nullptr;
    gm_Sprite* floor_sprite = nullptr;
    gm_Sprite* wall_sprite = nullptr;
    gm_Sprite* shadow_sprite2 = nullptr;
    gm_Sprite* roof_sprite = nullptr;
    float roof_target_alpha = 0.5f;
    // Character sim id -> number of this tree's roof sensors it touches (top-level prefab only).
    std::unordered_map<uint16_t, int32_t> _roofSpaceMap;
    std::vector<KD_MapPrefab*> sub_prefabs;

    // Takes the configuration and builds the sub-prefab tree below this prefab. A sub-prefab
    // whose document is this prefab's own or one above it is reported and left out.
    void finish_setup(KD_MapPrefab* p_top_level, const KD_PrefabConfig& p_config, bool p_set_up);
    // Server: colliders, roof sensors and pathfinding obstacles of the whole tree.
    void build_physics();
    // The solid shapes and roof sensors of the whole tree, as static bodies of the process's
    // physics world, made in the order build_physics makes them; `p_debug_draw` shows outlines.
    void build_colliders(bool p_debug_draw);
    // Client: sprites, draw order, shadows and the roof fader of the whole tree.
    void build_visuals();
    void set_roof_visible(bool p_visible);

    void _roof_body_entered(gm_PhysicsBody* p_body_owner, KD_MapPrefab* p_owning_prefab);
    void _roof_body_exited(gm_PhysicsBody* p_body_owner, KD_MapPrefab* p_owning_prefab);

    // World position and rotation (degrees), composed through the tree.
    kv_vec2 get_global_position() const;
    float get_global_rotation() const;

    kv_str get_altspace_name() const override { return config.title; }
    kv_vec2 get_altspace_position() const override { return get_global_position(); }
    float get_popin_distance_squared() const override { return config.pop_in_distance * config.pop_in_distance; }
    void set_altspace_parent_id(uint16_t id) override { altspace_id = id; }

private:
    bool _is_built_from_here_or_above(const kv_str& p_asset_id) const;
    // What the server's world keeps of the tree besides its shapes: the roofed prefabs and the
    // route planner's obstacles.
    void _build_world_entries();
};
