// What a placement would break in a map, for the inspector to warn about (placements are never
// refused): colliders over a player spawn, where a character would start stuck, and a prefab
// outside the map's ground.
#pragma once

#include <optional>
#include <vector>

#include "kavel/kv_types.h"
#include "libgame/kd_map/kd_map_config.h"

class KD_MapPrefab;

struct KDMPT_Rect {
    kv_vec2 min, max;
};

// The grid's rectangle, else the rectangle round every surface; none when the map has neither.
std::optional<KDMPT_Rect> kdmpt_map_bounds(const KD_MapSetup& p_setup);

// Whether a character standing at this world point would touch the prefab's colliders or those
// of its sub-prefabs (boxes, circles and polygons, placed by each prefab's world transform).
bool kdmpt_touches_colliders(const KD_MapPrefab& p_prefab, kv_vec2 p_point);

// One sentence per problem, in the order: spawns the colliders cover, then the bounds.
std::vector<kv_str> kdmpt_placement_warnings(const KD_MapPrefab& p_prefab, const KD_MapSetup& p_setup);
