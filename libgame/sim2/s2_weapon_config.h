// Weapon configuration: the record read from one weapon document (asset ids beginning "w_"),
// the server's list of every weapon read when the game mode starts, and the client's cache
// filled when a weapon asset map arrives.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "kavel/kv_types.h"
#include "kavel/kv_xcfg.h"

// Asset ids of weapon documents begin with this.
inline constexpr const char* SIM_WEAPON_ASSET_PREFIX = "w_";

struct Sim_SoundList {
    kv_str name;  // left empty by the reader
    std::vector<kv_str> clips;
};

// Section "weaponSetup" (required).
struct Sim_WeaponSetup {
    kv_str title;
    kv_str category;
    bool is_grenade_actuator = false;

    static Sim_WeaponSetup from_xcfg(const kv_XCFG& p_cfg);
};

// Section "weaponAudio" (required).
struct Sim_WeaponAudio {
    Sim_SoundList shot_sounds;
    Sim_SoundList distant_shot_sounds;

    static Sim_WeaponAudio from_xcfg(const kv_XCFG& p_cfg);
};

// Section "weaponRender" (required).
struct Sim_WeaponRender {
    kv_str full_texture;
    kv_str top_texture;
    kv_vec2 added_camera_range;

    static Sim_WeaponRender from_xcfg(const kv_XCFG& p_cfg);
};

// Section "weaponStats" (required). Times in seconds, angles in degrees, offsets in world units.
struct Sim_WeaponStats {
    float actuate_interval = 0;
    float reload_interval = 0;
    float reload_motion_weight = 0;
    int32_t burst_shots = 0;
    int32_t magazine_size = 0;
    bool semi_automatic = false;
    float switch_interval = 0;
    float recoil_rotation_threshold = 0;
    float recoil_shake_threshold = 0;
    float recoil_motion_weight = 0;
    float recoil_visual_knockback = 0;
    float recoil_physical_knockback = 0;
    float recoil_physical_knockback_damp = 0;
    float recoil_slowdown_amount = 0;
    float recoil_slowdown_timeout = 0;
    float burst_shot_interval = 0;
    float burst_recoil_rotation_threshold = 0;
    kv_vec2 burst_recoil_shake_threshold;  // along and across the aim

    static Sim_WeaponStats from_xcfg(const kv_XCFG& p_cfg);
};

// Section "grenadeStats" (required, though nothing acts on it yet).
struct Sim_GrenadeStats {
    float throw_speed = 0;
    float cook_time = 0;
    float effect_radius = 0;
    float effect_damage = 0;

    static Sim_GrenadeStats from_xcfg(const kv_XCFG& p_cfg);
};

struct Sim_ArmRestPose {
    kv_vec2 position;
    float rotation = 0;
};

// Section "ikRestStateData" (optional): where the arms and the item rest when drawn.
struct Sim_IKRestState {
    Sim_ArmRestPose arm_left;
    Sim_ArmRestPose arm_right;
    Sim_ArmRestPose item;

    static Sim_IKRestState from_xcfg(const kv_XCFG& p_cfg);
};

// Section "bulletProperties" (optional); also the first part of every projectile.
struct Sim_BulletProperties {
    uint8_t type = 0;  // size class, the low byte of the document's integer
    float travel_speed = 0;
    float travel_distance = 0;
    float damage = 0;
    float knockback_amount = 0;
    float knockback_damp = 0;
    float knockback_accel_inc = 0;

    static Sim_BulletProperties from_xcfg(const kv_XCFG& p_cfg);
};

struct Sim_WeaponConfig {
    Sim_WeaponSetup setup;
    Sim_WeaponAudio audio;
    Sim_WeaponRender render;
    Sim_WeaponStats stats;
    Sim_GrenadeStats grenade_stats;
    Sim_IKRestState ik_rest_state;
    Sim_BulletProperties bullet_properties;
    kv_str asset_id;

    // A document that is not loaded gives an empty configuration; a missing or broken
    // section is reported and leaves that section zero.
    static Sim_WeaponConfig from_xcfg(const kv_XCFG& p_cfg);
};

// What a character holds when it holds nothing: title "None", arms at their resting place.
const Sim_WeaponConfig& sim_default_weapon_config();

bool sim_is_weapon_asset_id(const kv_str& asset_id);

// Every weapon document of the asset table, read in asset-table order (the server's list).
std::vector<Sim_WeaponConfig> sim_read_weapon_cfg_list();

// 64-bit FNV-1a over the bytes of the asset id.
struct Sim_AssetIdHash {
    size_t operator()(const kv_str& asset_id) const;
};

// The client's view of which configuration each weapon world id uses, and the configurations
// read so far, kept by asset id. Only documents that exist locally enter the cache, so its size
// is bounded by the local asset table whatever a server sends.
class Sim_WeaponConfigCache {
public:
    // Replaces the world id map with the received pairs and reads every configuration not yet
    // cached. Lists of unequal length are reported and read up to the shorter one.
    void decode_asset_map(const std::vector<int16_t>& weapon_ids, const std::vector<kv_str>& asset_ids);
    // The asset id of a weapon world id, or null when the map has no entry.
    const kv_str* find_asset_id(int16_t weapon_id) const;
    // The cached configuration of an asset id, or null.
    const Sim_WeaponConfig* find_config(const kv_str& asset_id) const;
    // Both steps at once: null when either lookup fails.
    const Sim_WeaponConfig* find_by_weapon_id(int16_t weapon_id) const;
    // Re-reads every cached configuration from its document (after a reload of the assets).
    void reload();
    void clear();

    size_t cached_count() const { return _cache.size(); }

private:
    std::unordered_map<int16_t, kv_str> _weapon_asset_map;
    std::unordered_map<kv_str, Sim_WeaponConfig, Sim_AssetIdHash> _cache;
};
