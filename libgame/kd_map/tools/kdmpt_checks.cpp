/*
 * Checks a prefab's placement on a map for the editor. kdmpt_map_bounds takes the map's extent
 * from its grid or, failing that, from its surfaces. kdmpt_touches_colliders tests a world point
 * against the box, circle and polygon colliders of a prefab and its whole sub-tree. Each point is
 * first moved into the prefab's own frame and widened by the character radius.
 * kdmpt_placement_warnings turns covered player spawns and an out-of-bounds position into readable
 * warning lines.
 */
#include "libgame/kd_map/tools/kdmpt_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "kavel/kv_mathfunc.h"
#include "libgame/kd_map/kd_map.h"
#include "libgame/kd_map/kd_map_prefab.h"

namespace {

// A character's body is a circle of this radius round the point it stands on.
constexpr float CHARACTER_RADIUS = KD_Map::AGENT_CLEARANCE;

float dot(kv_vec2 a, kv_vec2 b) { return a.x * b.x + a.y * b.y; }

// The world point in the prefab's own frame (positive rotation turns +x toward +y).
kv_vec2 to_local(const KD_MapPrefab& prefab, kv_vec2 world) {
    // This undoes the prefab's world transform: subtract the world position, then rotate by the
    // negated world rotation.
    const kv_vec2 d = world - prefab.get_global_position();
    const float a = kv_deg_to_rad(-prefab.get_global_rotation());
    const float c = std::cos(a), s = std::sin(a);
    return {d.x * c - d.y * s, d.x * s + d.y * c};
}

float distance_to_segment(kv_vec2 p, kv_vec2 a, kv_vec2 b) {
    const kv_vec2 ab = b - a;
    const float length_squared = dot(ab, ab);
    // The projection is clamped to the segment's ends. A zero-length segment measures to `a`.
    const float t = length_squared > 0.0f ? std::clamp(dot(p - a, ab) / length_squared, 0.0f, 1.0f) : 0.0f;
    return kv_length(p - (a + ab * t));
}

bool inside_polygon(kv_vec2 p, const kv_PolyData& points) {
    bool inside = false;
    // Even-odd test: a ray toward +x flips `inside` at each edge it crosses. `j` trails `i`,
    // starting at the last vertex.
    for (size_t i = 0, j = points.size() - 1; i < points.size(); j = i++) {
        const kv_vec2 a = points[i], b = points[j];
        // Edges with both ends on the same side of p.y fail the first test, so a horizontal edge
        // never reaches the division.
        if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) inside = !inside;
    }
    return inside;
}

bool touches_own_colliders(const KD_MapPrefab& prefab, kv_vec2 world) {
    const kv_vec2 p = to_local(prefab, world);
    for (const KD_PrefabBox& box : prefab.config.boxes) {
        const kv_vec2 d = p - box.pos;
        // Distance from the point to an unrotated box centred on pos with full size rect. It is
        // zero inside, so an inside point always counts as touching.
        const kv_vec2 outside{std::max(std::fabs(d.x) - box.rect.x * 0.5f, 0.0f),
                              std::max(std::fabs(d.y) - box.rect.y * 0.5f, 0.0f)};
        if (kv_length(outside) < CHARACTER_RADIUS) return true;
    }
    for (const KD_PrefabCircle& circle : prefab.config.circles)
        if (kv_length(p - circle.pos) < circle.radius + CHARACTER_RADIUS) return true;
    for (const KD_PrefabPoly& poly : prefab.config.polygons) {
        // Fewer than three points make no area, so the polygon is skipped.
        if (poly.points.size() < 3) continue;
        // A polygon counts when the point is inside it or within the character radius of any edge,
        // including the closing edge.
        if (inside_polygon(p, poly.points)) return true;
        for (size_t i = 0; i < poly.points.size(); ++i)
            if (distance_to_segment(p, poly.points[i], poly.points[(i + 1) % poly.points.size()]) < CHARACTER_RADIUS)
                return true;
    }
    return false;
}

kv_str format_point(kv_vec2 p) {
    char text[64];
    // Coordinates are rounded to whole numbers. For example, (12.6, -3.2) prints as "(13, -3)".
    std::snprintf(text, sizeof(text), "(%.0f, %.0f)", p.x, p.y);
    return text;
}

}  // namespace

std::optional<KDMPT_Rect> kdmpt_map_bounds(const KD_MapSetup& p_setup) {
    const auto centred = [](kv_vec2 centre, kv_vec2 size) {
        return KDMPT_Rect{centre - size * 0.5f, centre + size * 0.5f};
    };
    // A grid with a positive width and height wins. For example, pos (0, 0) and rect (2000, 1000)
    // span (-1000, -500) to (1000, 500).
    if (p_setup.grid_rect.x > 0.0f && p_setup.grid_rect.y > 0.0f) return centred(p_setup.grid_pos, p_setup.grid_rect);
    std::optional<KDMPT_Rect> bounds;
    for (const KD_MapSurface& surface : p_setup.surfaces) {
        // Surfaces without a positive size are left out. If none remain, there are no bounds.
        if (surface.size.x <= 0.0f || surface.size.y <= 0.0f) continue;
        const KDMPT_Rect r = centred(surface.pos, surface.size);
        // The first usable surface seeds the bounds; later ones widen them.
        if (!bounds) bounds = r;
        bounds->min = {std::min(bounds->min.x, r.min.x), std::min(bounds->min.y, r.min.y)};
        bounds->max = {std::max(bounds->max.x, r.max.x), std::max(bounds->max.y, r.max.y)};
    }
    return bounds;
}

bool kdmpt_touches_colliders(const KD_MapPrefab& p_prefab, kv_vec2 p_point) {
    if (touches_own_colliders(p_prefab, p_point)) return true;
    // Sub-prefabs are checked through their own world transforms.
    return std::any_of(p_prefab.sub_prefabs.begin(), p_prefab.sub_prefabs.end(),
                       [&](const KD_MapPrefab* sub) { return kdmpt_touches_colliders(*sub, p_point); });
}

std::vector<kv_str> kdmpt_placement_warnings(const KD_MapPrefab& p_prefab, const KD_MapSetup& p_setup) {
    std::vector<kv_str> warnings;
    // Spawns are numbered from 1 in the warning text.
    for (size_t i = 0; i < p_setup.player_spawns.size(); ++i) {
        const kv_vec2 spawn = p_setup.player_spawns[i];
        if (kdmpt_touches_colliders(p_prefab, spawn))
            warnings.push_back("its colliders cover player spawn " + std::to_string(i + 1) + " at " +
                               format_point(spawn) + "; a character would start stuck there.");
    }
    // Only the prefab's origin is tested against the map, not its shapes' extent.
    const kv_vec2 at = p_prefab.get_global_position();
    // A map with no bounds gives no position warning.
    if (const std::optional<KDMPT_Rect> bounds = kdmpt_map_bounds(p_setup)) {
        if (at.x < bounds->min.x || at.y < bounds->min.y || at.x > bounds->max.x || at.y > bounds->max.y)
            warnings.push_back("its position " + format_point(at) + " is outside the map, which spans " +
                               format_point(bounds->min) + " to " + format_point(bounds->max) + ".");
    }
    return warnings;
}
