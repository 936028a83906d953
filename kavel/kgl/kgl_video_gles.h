// The OpenGL ES 3.0 video driver: the browser's renderer (WebGL 2), also run natively, where it
// draws the same pictures as the fixed-function driver. GL holds no matrices here: the stack is
// kept in software, every vertex is transformed on the CPU into one streaming vertex buffer, and
// the buffer is drawn in batches that end where the texture changes, at the flushes, before a
// clear and at the end of the frame. Between the first draw and the end of the frame the driver
// owns the program, vertex array and buffer bindings; end_frame hands them back to the UI.
// The display calls kgl_init once its context is current; no GL call is made without one.
#pragma once

#include <unordered_map>
#include <vector>

#include "kavel/kgl/kgl_draw_queue.h"
#include "kavel/kgl/kgl_matrix_stack.h"
#include "kavel/kgl/kgl_offscreen_target.h"
#include "kavel/kgl/kgl_video.h"

class kgl_VideoDriver_GLES : public kgl_VideoDriver {
public:
    static constexpr int32_t OFFSCREEN_WIDTH = 1920;
    static constexpr int32_t OFFSCREEN_HEIGHT = 1080;
    static constexpr float LINE_WIDTH = 5.0f;

    ~kgl_VideoDriver_GLES() override;

    void kgl_init() override;
    void clear_frame() override;
    void end_frame() override;
    void push_matrix() override { _matrices.push(); }
    void pop_matrix() override { _matrices.pop(); }
    void reset_modelview() override { _matrices.reset(); }
    void load_matrix(const kv_mat4& m) override { _matrices.load(m); }
    void apply_view() override { _matrices.apply_view(_view_origin, _view_zoom); }
    void apply_transform(kv_vec2 position, float rotation_deg, kv_vec2 scale, float depth) override {
        _matrices.apply_transform(position, rotation_deg, scale, depth);
    }
    void translate(kv_vec2 offset) override { _matrices.translate(offset); }
    void rotate(float degrees) override { _matrices.rotate(degrees); }
    void scale(kv_vec2 factor) override { _matrices.scale(factor); }
    void translate_depth(float z) override { _matrices.translate_depth(z); }
    kv_mat4 get_modelview_matrix() override;
    void get_view(kv_vec2& origin, kv_vec2& zoom) override;
    void resize(int32_t width, int32_t height) override;
    void set_clear_color(kgl_Color color) override { _clear_color = color; }
    void set_view_origin(kv_vec2 origin) override { _view_origin = origin; }
    void set_view_zoom(kv_vec2 zoom) override { _view_zoom = zoom; }
    kv_vec2 get_view_origin() override { return _view_origin; }
    kv_vec2 get_view_zoom() override { return _view_zoom; }
    kv_vec2 get_viewport_size() override { return _viewport; }
    void queue_rect(kv_vec2 position, kv_vec2 size, kgl_Color color, float rotation, kv_vec2 scale) override {
        _shapes.queue_rect(position, size, color, rotation, scale);
    }
    void queue_circle(kv_vec2 position, float radius, kgl_Color color, kv_vec2 scale) override {
        _shapes.queue_circle(position, radius, color, scale);
    }
    void queue_polygon(const std::vector<kv_vec2>& points, kgl_Color color, kv_vec2 position, float rotation,
                       kv_vec2 scale) override {
        _shapes.queue_polygon(points, color, position, rotation, scale);
    }
    void queue_line(kv_vec2 start, kv_vec2 end, float width, kgl_Color color, kv_vec2 scale) override {
        _shapes.queue_line(start, end, width, color, scale);
    }
    // All text is drawn by the UI, as with the fixed-function driver.
    void queue_text(const kv_str&, int32_t, kv_vec2) override {}
    void set_next_on_top() override { _shapes.set_next_on_top(); }
    void flush() override;
    void flush_on_top() override;
    void set_draw_params(const kgl_DrawParams& params) override { _draw_params = params; }
    void draw_texture(const kgl_Texture& texture, kgl_Color tint) override;
    void kgl_draw_texture_rect(const kgl_Texture& p_tex, kgl_Color tint, kv_vec2 size, int32_t wrap_mode) override;
    kgl_Texture kgl_create_texture(const kv_str& path, int32_t wrap_mode) override;
    void kgl_delete_texture(const kgl_Texture& p_texture) override;
    uint64_t get_texture_memory() override { return _texture_memory; }
    uint32_t get_offscreen_texture() override { return _offscreen.texture; }

    // For tests and diagnostics.
    uint32_t get_offscreen_framebuffer() const { return _offscreen.framebuffer; }
    // Texture changes between draws, counted as the fixed-function driver counts its binds.
    int32_t get_binds_this_frame() const { return _binds_this_frame; }
    int32_t get_draw_calls_this_frame() const { return _draw_calls_this_frame; }
    size_t get_queued_count() const { return _shapes.queued_count(); }
    size_t get_on_top_count() const { return _shapes.on_top_count(); }

private:
    struct Vertex {
        float x, y, z, w;  // eye space: pixels, y down
        float u, v;
        float r, g, b, a;
    };

    void _create_program();
    void _create_vertex_buffer();
    void _create_white_texture();
    // Binds the program, vertex array and buffer and sets blending and depth, once per hand-over.
    void _claim_gl_state();
    void _bind_texture(uint32_t id);
    void _set_wrap_mode(uint32_t id, int32_t wrap_mode);
    void _count_bind(uint32_t id);
    // Sets the texture of the batch; another one draws the batch so far first.
    void _use_texture(uint32_t id);
    void _submit();
    // A local point through the current model-view matrix.
    Vertex _transformed(kv_vec2 p, float u, float v, kgl_Color c) const;
    void _push_fan(const Vertex* corners, size_t count);
    void _push_textured_quad(float hx, float hy, const kgl_TexRange& r, kgl_Color tint);
    void _draw_pass(const kgl_DrawPass& pass);
    void _draw_shape(const kgl_DrawCommand& command);
    void _draw_line(const kgl_DrawCommand& line);

    kgl_MatrixStack _matrices;
    kgl_DrawQueue _shapes;
    kgl_DrawParams _draw_params;
    kgl_Color _clear_color{0, 0, 0, 1};
    kv_vec2 _view_origin{0, 0};
    kv_vec2 _view_zoom{1, 1};
    kv_vec2 _viewport{0, 0};
    float _projection[16] = {};  // column-major, glOrtho(0, w, h, 0, -32, 32)
    bool _projection_dirty = true;

    uint32_t _program = 0;
    int32_t _projection_location = -1;
    uint32_t _vertex_array = 0;
    uint32_t _vertex_buffer = 0;
    size_t _buffer_capacity = 0;  // in vertices
    size_t _buffer_used = 0;      // written since the store was last renewed
    uint32_t _white_texture = 0;
    kgl_OffscreenTarget _offscreen;
    bool _gl_state_claimed = false;

    std::vector<Vertex> _vertices;  // the batch not yet drawn
    uint32_t _batched_texture = 0;
    uint32_t _bound_texture = 0;  // 0: unknown, bound again before use
    // The wrap mode last set on each texture, so that only a real change ends the batch.
    std::unordered_map<uint32_t, int32_t> _wrap_modes;
    uint32_t _last_bound = 0;
    int32_t _binds_this_frame = 0;
    int32_t _draw_calls_this_frame = 0;
    uint64_t _texture_memory = 0;
};
