// A video driver that draws nothing: the headless server's and the tests' renderer.
// It keeps the matrix stack and the view in software, so tree transforms work without GL.
#pragma once

#include <vector>

#include "kavel/kgl/kgl_matrix_stack.h"
#include "kavel/kgl/kgl_video.h"

// Keeps only the state that callers read back: the matrix stack, the view origin and zoom, and the
// viewport size. Every frame, drawing, queueing and texture call returns without any effect.
class kgl_VideoDriver_Null : public kgl_VideoDriver {
public:
    void kgl_init() override {}
    void clear_frame() override {}
    void end_frame() override {}
    void push_matrix() override { _matrices.push(); }
    void pop_matrix() override { _matrices.pop(); }
    void reset_modelview() override { _matrices.reset(); }
    void load_matrix(const kv_mat4& m) override { _matrices.load(m); }
    // Applies the stored origin and zoom to the software stack, so set_view_origin and
    // set_view_zoom must be called before this one to take effect.
    void apply_view() override { _matrices.apply_view(_view_origin, _view_zoom); }
    void apply_transform(kv_vec2 position, float rotation_deg, kv_vec2 scale, float depth) override {
        _matrices.apply_transform(position, rotation_deg, scale, depth);
    }
    void translate(kv_vec2 offset) override { _matrices.translate(offset); }
    void rotate(float degrees) override { _matrices.rotate(degrees); }
    void scale(kv_vec2 factor) override { _matrices.scale(factor); }
    void translate_depth(float z) override { _matrices.translate_depth(z); }
    // Returns whatever the stack's column_major gives, so reads after push, transform and pop
    // calls see the software result without any GL.
    kv_mat4 get_modelview_matrix() override { return _matrices.column_major(); }
    void get_view(kv_vec2& origin, kv_vec2& zoom) override;
    void resize(int32_t width, int32_t height) override;
    void set_clear_color(kgl_Color) override {}
    void set_view_origin(kv_vec2 origin) override { _view_origin = origin; }
    void set_view_zoom(kv_vec2 zoom) override { _view_zoom = zoom; }
    kv_vec2 get_view_origin() override { return _view_origin; }
    kv_vec2 get_view_zoom() override { return _view_zoom; }
    kv_vec2 get_viewport_size() override { return _viewport; }
    void queue_rect(kv_vec2, kv_vec2, kgl_Color, float, kv_vec2) override {}
    void queue_circle(kv_vec2, float, kgl_Color, kv_vec2) override {}
    void queue_polygon(const std::vector<kv_vec2>&, kgl_Color, kv_vec2, float, kv_vec2) override {}
    void queue_line(kv_vec2, kv_vec2, float, kgl_Color, kv_vec2) override {}
    void queue_text(const kv_str&, int32_t, kv_vec2) override {}
    void set_next_on_top() override {}
    void flush() override {}
    void flush_on_top() override {}
    void set_draw_params(const kgl_DrawParams&) override {}
    void draw_texture(const kgl_Texture&, kgl_Color) override {}
    void kgl_draw_texture_rect(const kgl_Texture&, kgl_Color, kv_vec2, int32_t) override {}
    // A default-constructed texture is returned for every file; nothing is read or loaded.
    kgl_Texture kgl_create_texture(const kv_str&, int32_t) override { return {}; }
    void kgl_delete_texture(const kgl_Texture&) override {}
    // No textures are held, so memory is reported as 0, and the offscreen texture id is 0 as well.
    uint64_t get_texture_memory() override { return 0; }
    uint32_t get_offscreen_texture() override { return 0; }

private:
    kgl_MatrixStack _matrices;
    kv_vec2 _view_origin{0, 0};
    // Starts at unit zoom with the origin at zero, until set_view_zoom or set_view_origin is
    // called.
    kv_vec2 _view_zoom{1, 1};
    // Stays 0 by 0 until resize is given a positive width and height.
    kv_vec2 _viewport{0, 0};
};
