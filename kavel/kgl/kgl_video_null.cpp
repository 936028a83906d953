/*
 * Out-of-line view and resize methods of the null driver; resize ignores non-positive sizes and
 * resets the matrix stack.
 */
#include "kavel/kgl/kgl_video_null.h"

void kgl_VideoDriver_Null::get_view(kv_vec2& origin, kv_vec2& zoom) {
    origin = _view_origin;
    zoom = _view_zoom;
}

void kgl_VideoDriver_Null::resize(int32_t width, int32_t height) {
    if (width < 1 || height < 1) return;
    _viewport = {static_cast<float>(width), static_cast<float>(height)};
    _matrices.reset();
}
