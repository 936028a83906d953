// Map configuration: the record read from one map document (title, colours, grid, surfaces,
// spawn data and the placed prefabs). Read by both execution heads before they generate the map.
#pragma once

#include <cstdint>
#include <vector>

#include "kavel/kgl/kgl_video.h"
#include "kavel/kv_polygon.h"
#include "kavel/kv_types.h"
#include "kavel/kv_xcfg.h"
#include "libgame/kd_map/kd_prefab_config.h"

inline constexpr kgl_Color KD_MAP_DEFAULT_COLOR{0, 0, 0, 1};

struct KD_MapSurface {
    kv_str title;
    kgl_Color color = KD_MAP_DEFAULT_COLOR;
    kv_str texture;
    kv_vec2 pos;
    kv_vec2 size;
};

struct KD_MapSetup {
    kv_str title;
    kgl_Color base_color = KD_MAP_DEFAULT_COLOR;
    kv_vec2 grid_rect;  // width, height
    kv_vec2 grid_pos;
    std::vector<KD_MapSurface> surfaces;
    int32_t spawn_count = 0;    // item spawns per match
    kv_PolyData spawn_bounds;   // minimum corner, then maximum corner of the item spawn area
    kv_PolyData player_spawns;
};

struct KD_MapConfig {
    kv_str asset_id;
    KD_MapSetup setup;
    std::vector<KD_MapPrefabEntry> prefabs;

    // A document that is not loaded is reported and gives the defaults; missing members keep theirs.
    static KD_MapConfig from_xcfg(const kv_XCFG& p_cfg);
};
