/*
 * Builds the tree's 4x4 transforms in row-major order (element row*4+col), composes them, and
 * converts them to the column-major layout OpenGL reads; also wraps angles and measures vectors.
 */
#include "kavel/kv_mathfunc.h"

#include <cmath>

float kv_length(kv_vec2 v) { return std::hypot(v.x, v.y); }

float kv_wrap_degrees(float angle) {
    // Shifting by 180 before fmod and back after maps onto [-180, 180): for -190, fmod(-10, 360)
    // is -10, raised to 350, giving 170.
    float a = std::fmod(angle + 180.0f, 360.0f);
    if (a < 0.0f) a += 360.0f;
    return a - 180.0f;
}

kv_mat4 kv_mat4_multiply(const kv_mat4& a, const kv_mat4& b) {
    kv_mat4 r;
    for (int row = 0; row < 4; ++row) {
        for (int col = 0; col < 4; ++col) {
            float s = 0.0f;
            for (int k = 0; k < 4; ++k) s += a[row * 4 + k] * b[k * 4 + col];
            r[row * 4 + col] = s;
        }
    }
    return r;
}

kv_mat4 kv_mat4_trs_depth(kv_vec2 position, float rotation_deg, kv_vec2 scale, float depth) {
    const float rad = kv_deg_to_rad(rotation_deg);
    const float c = std::cos(rad);
    const float s = std::sin(rad);
    kv_mat4 r;
    // Each rotation column carries its axis's scale and the last column holds the translation, so
    // points are scaled, rotated, then moved.
    r[0] = c * scale.x;  r[1] = -s * scale.y; r[2] = 0;  r[3] = position.x;
    r[4] = s * scale.x;  r[5] = c * scale.y;  r[6] = 0;  r[7] = position.y;
    r[8] = 0;            r[9] = 0;            r[10] = 1; r[11] = depth;
    r[12] = 0;           r[13] = 0;           r[14] = 0; r[15] = 1;
    return r;
}

kv_mat4 kv_mat4_trs(kv_vec2 position, float rotation_deg, kv_vec2 scale) {
    return kv_mat4_trs_depth(position, rotation_deg, scale, 0.0f);
}

kv_mat4 kv_mat4_transposed(const kv_mat4& a) {
    kv_mat4 r;
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) r[col * 4 + row] = a[row * 4 + col];
    return r;
}
