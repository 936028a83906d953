// Pathfinding around the static obstacles of a map for an agent of a given clearance: a
// reduced visibility graph over convex obstacles grown by the agent's square, searched with
// A*. The map fills and builds it while it generates; computer players ask for routes.
#pragma once

#include <cstdint>
#include <vector>

#include "kavel/kv_types.h"

// Empties the obstacle set and the navigation graph.
void gmps_pfind_clear();

// Adds an outline (3 to 256 points), placed by position, angle (degrees) and scale, as convex
// obstacles. False when the outline is refused or cannot be triangulated.
bool gmps_pfind_add_convex_obstacle(const std::vector<kv_vec2>& points, kv_vec2 position, float angle,
                                    kv_vec2 scale);

// Builds the navigation graph for an agent whose square footprint reaches `clearance` world
// units from its centre.
void gmps_pfind_build(float clearance);

// Whether routes can be asked for: the graph was built and no obstacle was added since.
bool gmps_pfind_is_built();

// The route from `from` to `to` in world units (first and last points exact), or an empty list.
std::vector<kv_vec2> gmps_pfind_get_path(kv_vec2 from, kv_vec2 to);

// Pathfinding units are tenths of a world unit.
struct gmps_pf_point {
    int32_t x = 0;
    int32_t y = 0;
    auto operator<=>(const gmps_pf_point&) const = default;
};

// The obstacles and grown obstacles as vertex lists in pathfinding units (counter-clockwise
// when y points up), for tests and debug drawing.
std::vector<std::vector<gmps_pf_point>> gmps_pfind_get_obstacles();
std::vector<std::vector<gmps_pf_point>> gmps_pfind_get_grown_obstacles();
// Number of nodes in use in the graph, the two query nodes of the last route included.
size_t gmps_pfind_node_count();
