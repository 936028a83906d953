/*
 * Triangulates a simple outline by ear clipping and returns index triples into the outline with a
 * copy of its points, or an empty result when no ear can be found.
 */
#include "kavel/kv_polygon.h"

namespace {

// Positive when a, b, c turn the way a convex corner of an accepted outline does.
float corner_cross(kv_vec2 a, kv_vec2 b, kv_vec2 c) { return (c.y - a.y) * (b.x - a.x) - (b.y - a.y) * (c.x - a.x); }

// True when p lies inside the triangle a, b, c or on its border.
bool inside_or_on(kv_vec2 p, kv_vec2 a, kv_vec2 b, kv_vec2 c) {
    // Each test is an edge's cross product with the point, so a point on an edge or at a corner
    // counts as inside and blocks the ear.
    return (p.y - a.y) * (b.x - a.x) - (p.x - a.x) * (b.y - a.y) >= 0 &&
           (p.y - b.y) * (c.x - b.x) - (p.x - b.x) * (c.y - b.y) >= 0 &&
           (p.y - c.y) * (a.x - c.x) - (p.x - c.x) * (a.y - c.y) >= 0;
}

}  // namespace

kv_TriPolygon kv_triangulate_polygon(const kv_PolyData& outline) {
    const size_t n = outline.size();
    if (n <= 2) return {};

    std::vector<int32_t> remaining(n);
    for (size_t i = 0; i < n; ++i) remaining[i] = static_cast<int32_t>(i);

    kv_TriPolygon out;
    out.triangles.reserve(n - 2);
    while (remaining.size() > 3) {
        const size_t count = remaining.size();
        bool clipped = false;
        for (size_t j = 0; j < count && !clipped; ++j) {
            const int32_t ia = remaining[(j + count - 1) % count];
            const int32_t ib = remaining[j];
            const int32_t ic = remaining[(j + 1) % count];
            const kv_vec2 a = outline[static_cast<size_t>(ia)];
            const kv_vec2 b = outline[static_cast<size_t>(ib)];
            const kv_vec2 c = outline[static_cast<size_t>(ic)];
            if (!(corner_cross(a, b, c) > 0)) continue;  // collinear or reflex: no ear

            bool blocked = false;
            for (int32_t ip : remaining) {
                if (ip == ia || ip == ib || ip == ic) continue;
                if (inside_or_on(outline[static_cast<size_t>(ip)], a, b, c)) {
                    blocked = true;
                    break;
                }
            }
            if (blocked) continue;
            out.triangles.push_back({ia, ib, ic});
            // Erasing keeps the ring order, and the search then starts again from the first
            // remaining point.
            remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(j));
            clipped = true;
        }
        // A full pass without an ear gives up with an empty result, as for a clockwise convex
        // outline or points all in one line.
        if (!clipped) return {};
    }
    // The unit square (0,0),(1,0),(1,1),(0,1) clips {3,0,1} first and ends with {1,2,3}; three
    // points skip the loop and always yield one triangle.
    out.triangles.push_back({remaining[0], remaining[1], remaining[2]});
    out.points = outline;
    return out;
}
