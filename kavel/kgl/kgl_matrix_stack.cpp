/*
 * Keeps the current matrix and a stack of saved copies. push stores a copy, pop restores the
 * latest one, and every other operation multiplies one kv_mat4_trs or kv_mat4_trs_depth matrix
 * onto the current one.
 */
#include "kavel/kgl/kgl_matrix_stack.h"

#include "kavel/kv_mathfunc.h"

void kgl_MatrixStack::_multiply(const kv_mat4& m) { _current = kv_mat4_multiply(_current, m); }

void kgl_MatrixStack::pop() {
    if (_stack.empty()) return;
    _current = _stack.back();
    _stack.pop_back();
}

void kgl_MatrixStack::apply_view(kv_vec2 origin, kv_vec2 zoom) {
    // The translation comes first and the zoom second, the same order the GL driver's apply_view
    // uses.
    _multiply(kv_mat4_trs({-origin.x, -origin.y}, 0.0f, {1, 1}));
    _multiply(kv_mat4_trs({0, 0}, 0.0f, zoom));
}

void kgl_MatrixStack::apply_transform(kv_vec2 position, float rotation_deg, kv_vec2 scale, float depth) {
    _multiply(kv_mat4_trs_depth(position, rotation_deg, scale, depth));
}

void kgl_MatrixStack::translate(kv_vec2 offset) { _multiply(kv_mat4_trs(offset, 0.0f, {1, 1})); }
void kgl_MatrixStack::rotate(float degrees) { _multiply(kv_mat4_trs({0, 0}, degrees, {1, 1})); }
void kgl_MatrixStack::scale(kv_vec2 factor) { _multiply(kv_mat4_trs({0, 0}, 0.0f, factor)); }
void kgl_MatrixStack::translate_depth(float z) { _multiply(kv_mat4_trs_depth({0, 0}, 0.0f, {1, 1}, z)); }

// current() is row-major, so this returns its transpose.
kv_mat4 kgl_MatrixStack::column_major() const { return kv_mat4_transposed(_current); }
