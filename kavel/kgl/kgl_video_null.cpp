#include "kavel/kgl/kgl_video_null.h"

#include "kavel/kv_mathfunc.h"

void kgl_VideoDriver_Null::_multiply(const kv_mat4& m) { _current = kv_mat4_multiply(_current, m); }

void kgl_VideoDriver_Null::push_matrix() { _stack.push_back(_current); }

void kgl_VideoDriver_Null::pop_matrix() {
    if (_stack.empty()) return;
    _current = _stack.back();
    _stack.pop_back();
}

void kgl_VideoDriver_Null::reset_modelview() { _current = kv_mat4(); }
void kgl_VideoDriver_Null::load_matrix(const kv_mat4& m) { _current = m; }

void kgl_VideoDriver_Null::apply_view() {
    _multiply(kv_mat4_trs({-_view_origin.x, -_view_origin.y}, 0.0f, {1, 1}));
    _multiply(kv_mat4_trs({0, 0}, 0.0f, _view_zoom));
}

void kgl_VideoDriver_Null::apply_transform(kv_vec2 position, float rotation_deg, kv_vec2 scale, float depth) {
    _multiply(kv_mat4_trs_depth(position, rotation_deg, scale, depth));
}

void kgl_VideoDriver_Null::translate(kv_vec2 offset) { _multiply(kv_mat4_trs(offset, 0.0f, {1, 1})); }
void kgl_VideoDriver_Null::rotate(float degrees) { _multiply(kv_mat4_trs({0, 0}, degrees, {1, 1})); }
void kgl_VideoDriver_Null::scale(kv_vec2 factor) { _multiply(kv_mat4_trs({0, 0}, 0.0f, factor)); }
void kgl_VideoDriver_Null::translate_depth(float z) { _multiply(kv_mat4_trs_depth({0, 0}, 0.0f, {1, 1}, z)); }

kv_mat4 kgl_VideoDriver_Null::get_modelview_matrix() { return kv_mat4_transposed(_current); }

void kgl_VideoDriver_Null::get_view(kv_vec2& origin, kv_vec2& zoom) {
    origin = _view_origin;
    zoom = _view_zoom;
}

void kgl_VideoDriver_Null::resize(int32_t width, int32_t height) {
    if (width < 1 || height < 1) return;
    _viewport = {static_cast<float>(width), static_cast<float>(height)};
    _current = kv_mat4();
}
