// The model-view matrix and its stack kept in software, for the drivers that hold no matrices
// in GL. Every operation multiplies on the right, as the fixed-function calls do.
#pragma once

#include <vector>

#include "kavel/kv_types.h"

class kgl_MatrixStack {
public:
    void push() { _stack.push_back(_current); }
    void pop();  // an empty stack leaves the matrix as it is, as GL's underflow does
    void reset() { _current = kv_mat4(); }
    void load(const kv_mat4& m) { _current = m; }
    void apply_view(kv_vec2 origin, kv_vec2 zoom);
    void apply_transform(kv_vec2 position, float rotation_deg, kv_vec2 scale, float depth);
    void translate(kv_vec2 offset);
    void rotate(float degrees);
    void scale(kv_vec2 factor);
    void translate_depth(float z);

    const kv_mat4& current() const { return _current; }  // row-major
    kv_mat4 column_major() const;

private:
    void _multiply(const kv_mat4& m);

    kv_mat4 _current;
    std::vector<kv_mat4> _stack;
};
