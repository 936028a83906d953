// Polygon outlines read from configuration and their triangulation into index triangles,
// used by triangle colliders, prefabs and pathfinding when they build their shapes.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kavel/kv_types.h"

// An ordered list of points: a polygon outline or a point list.
using kv_PolyData = std::vector<kv_vec2>;

// Points and the triangles that index into them.
struct kv_TriPolygon {
    kv_PolyData points;
    std::vector<std::array<int32_t, 3>> triangles;
};

// Ear clipping of a simple polygon. Convex corners must give a positive cross product
// (clockwise as seen on the y-down screen). Both lists are empty when no triangulation is found.
kv_TriPolygon kv_triangulate_polygon(const kv_PolyData& outline);
