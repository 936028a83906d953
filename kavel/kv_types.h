// Shared value types of the engine: strings, vectors, matrices, ids and the fixed step.
#pragma once

#include <cstdint>
#include <string>

using kv_str = std::string;
using kv_object_id = uint64_t;

struct kv_vec2 {
    float x = 0.0f;
    float y = 0.0f;

    constexpr kv_vec2 operator+(kv_vec2 o) const { return {x + o.x, y + o.y}; }
    constexpr kv_vec2 operator-(kv_vec2 o) const { return {x - o.x, y - o.y}; }
    constexpr kv_vec2 operator*(float s) const { return {x * s, y * s}; }
    constexpr bool operator==(const kv_vec2&) const = default;
};

// 4x4 matrix of floats, row-major, translation in the last column (elements 3, 7, 11).
struct kv_mat4 {
    float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

    constexpr float& operator[](int i) { return m[i]; }
    constexpr float operator[](int i) const { return m[i]; }
    constexpr bool operator==(const kv_mat4&) const = default;
};

// 1/60 rounded to float. Wherever it meets a double it is widened, never recomputed as 1.0/60.
inline constexpr float FIXED_STEP = 0.016666668f;

// Degrees to radians use this decimal constant everywhere.
inline constexpr float KV_PI = 3.1415927f;
