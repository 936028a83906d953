// Prefab configuration: the record read from one prefab document (a building, a wall, cover),
// and the placement entries that maps and prefabs use to place prefabs. Read by the map when it
// generates its prefabs and by the map prefab editor.
#pragma once

#include <cstdint>
#include <vector>

#include "kavel/kv_polygon.h"
#include "kavel/kv_types.h"
#include "kavel/kv_xcfg.h"

// One placed prefab: an entry of a map's "mapPrefabs" or of a prefab's "prefabSubs".
struct KD_MapPrefabEntry {
    kv_str asset_id;
    float rotation = 0;  // degrees
    kv_vec2 pos;
};

// Every element of a placement list, in order. An element that is not an object still gives
// an entry (with defaults), so that entry indexes stay the positions in the list.
std::vector<KD_MapPrefabEntry> kd_read_prefab_entries(const kv_JsonValue& p_list);

// A collider's "bitmask" pair (categories, mask); (-1, -1) means absent.
inline constexpr kv_vec2 KD_PREFAB_NO_BITMASK{-1, -1};

struct KD_PrefabBox {
    kv_vec2 pos;
    kv_vec2 rect;
    kv_vec2 bitmask = KD_PREFAB_NO_BITMASK;
};

struct KD_PrefabCircle {
    kv_vec2 pos;
    float radius = 0;
    kv_vec2 bitmask = KD_PREFAB_NO_BITMASK;
};

struct KD_PrefabPoly {
    kv_PolyData points;
    kv_vec2 bitmask = KD_PREFAB_NO_BITMASK;
};

struct KD_PrefabFilter {
    uint32_t categories = 1;
    uint32_t mask = 15;
    constexpr bool operator==(const KD_PrefabFilter&) const = default;
};

// The collision filter of a bitmask pair: the pair itself as integers when either value is
// above -1 (so -1 becomes 0xFFFFFFFF), else map geometry that meets everything (1, 15).
KD_PrefabFilter kd_prefab_filter(kv_vec2 p_bitmask);

struct KD_PrefabConfig {
    kv_str title;
    bool is_building = false;
    kv_str floor_texture;
    kv_str shadow_texture;
    kv_str wall_texture;
    kv_str roof_texture;
    // "popInDistanceSquared" holds a plain distance (compared with the unsquared distance to
    // the viewer); "vCastDistanceMaxSquared" is squared, as its name says.
    float pop_in_distance = 1250.0f;
    float roof_fade_distance_squared = 0.0f;
    std::vector<KD_PrefabBox> boxes;
    std::vector<KD_PrefabCircle> circles;
    std::vector<KD_PrefabPoly> polygons;
    kv_PolyData roof_sensor_poly;
    std::vector<kv_PolyData> nav_polys;
    std::vector<KD_MapPrefabEntry> subs;

    // A document that is not loaded, or has no "prefabSetup", is reported and gives the defaults.
    static KD_PrefabConfig from_xcfg(const kv_XCFG& p_cfg);
};
