// Matrix and angle helpers for the tree's transforms (translate x rotate x scale, degrees).
#pragma once

#include "kavel/kv_types.h"

constexpr float kv_deg_to_rad(float deg) { return deg * (KV_PI / 180.0f); }
constexpr float kv_rad_to_deg(float rad) { return rad * (180.0f / KV_PI); }

// a + (b - a) * t, with t unclamped.
constexpr float kv_lerp(float a, float b, float t) { return a + (b - a) * t; }
constexpr kv_vec2 kv_lerp(kv_vec2 a, kv_vec2 b, float t) { return {kv_lerp(a.x, b.x, t), kv_lerp(a.y, b.y, t)}; }
float kv_length(kv_vec2 v);
// The same angle in [-180, 180) degrees.
float kv_wrap_degrees(float angle);

kv_mat4 kv_mat4_multiply(const kv_mat4& a, const kv_mat4& b);

// translate(position) x rotate(degrees, about z) x scale(scale.x, scale.y, 1), composed directly.
kv_mat4 kv_mat4_trs(kv_vec2 position, float rotation_deg, kv_vec2 scale);

// The same composition for a transform with a depth (z translation).
kv_mat4 kv_mat4_trs_depth(kv_vec2 position, float rotation_deg, kv_vec2 scale, float depth);

// Column-major copy, the layout OpenGL reads.
kv_mat4 kv_mat4_transposed(const kv_mat4& a);
