// The OpenGL video driver: fixed-function immediate-mode drawing into the window's framebuffer,
// the matrix stack, queued shapes, textures decoded from image files and an off-screen target.
// The display calls kgl_init once its context is current; no GL call is made without one.
#pragma once

#include <vector>

#include "kavel/kgl/kgl_draw_queue.h"
#include "kavel/kgl/kgl_offscreen_target.h"
#include "kavel/kgl/kgl_video.h"

// Implements kgl_VideoDriver for a desktop GL context. Setters for view origin, zoom, clear colour
// and draw parameters only store the value here, and every shape request is passed on to _shapes.
class kgl_VideoDriver_OpenGL : public kgl_VideoDriver {
public:
    // The off-screen target's declared size in pixels: 1920 by 1080, a 16:9 frame.
    static constexpr int32_t OFFSCREEN_WIDTH = 1920;
    static constexpr int32_t OFFSCREEN_HEIGHT = 1080;
    static constexpr float LINE_WIDTH = 5.0f;

    ~kgl_VideoDriver_OpenGL() override;

    void kgl_init() override;
    void clear_frame() override;
    void end_frame() override;
    void push_matrix() override;
    void pop_matrix() override;
    void reset_modelview() override;
    void load_matrix(const kv_mat4& m) override;
    void apply_view() override;
    void apply_transform(kv_vec2 position, float rotation_deg, kv_vec2 scale, float depth) override;
    void translate(kv_vec2 offset) override;
    void rotate(float degrees) override;
    void scale(kv_vec2 factor) override;
    void translate_depth(float z) override;
    kv_mat4 get_modelview_matrix() override;
    void get_view(kv_vec2& origin, kv_vec2& zoom) override;
    void resize(int32_t width, int32_t height) override;
    void set_clear_color(kgl_Color color) override { _clear_color = color; }
    void set_view_origin(kv_vec2 origin) override { _view_origin = origin; }
    void set_view_zoom(kv_vec2 zoom) override { _view_zoom = zoom; }
    kv_vec2 get_view_origin() override { return _view_origin; }
    kv_vec2 get_view_zoom() override { return _view_zoom; }
    kv_vec2 get_viewport_size() override { return _viewport; }
    // These queue calls pass their arguments unchanged to _shapes and draw nothing themselves.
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
    void queue_text(const kv_str& text, int32_t font_index, kv_vec2 position) override;
    // This only marks the queue. How many shapes end up on top can be read through
    // get_on_top_count.
    void set_next_on_top() override { _shapes.set_next_on_top(); }
    void flush() override;
    void flush_on_top() override;
    // Replaces any earlier stored parameters as a whole. Nothing is merged field by field.
    void set_draw_params(const kgl_DrawParams& params) override { _draw_params = params; }
    void draw_texture(const kgl_Texture& texture, kgl_Color tint) override;
    void kgl_draw_texture_rect(const kgl_Texture& p_tex, kgl_Color tint, kv_vec2 size, int32_t wrap_mode) override;
    kgl_Texture kgl_create_texture(const kv_str& path, int32_t wrap_mode) override;
    void kgl_delete_texture(const kgl_Texture& p_texture) override;
    // The total is 64-bit. At 1920 by 1080 by 4 = 8,294,400 per texture, a 32-bit total would wrap
    // after 517 such textures.
    uint64_t get_texture_memory() override { return _texture_memory; }
    uint32_t get_offscreen_texture() override { return _offscreen.texture; }

    // For tests and diagnostics.
    uint32_t get_offscreen_framebuffer() const { return _offscreen.framebuffer; }
    // These diagnostic reads are const and change no driver state.
    int32_t get_binds_this_frame() const { return _binds_this_frame; }
    size_t get_queued_count() const { return _shapes.queued_count(); }
    size_t get_on_top_count() const { return _shapes.on_top_count(); }

private:
    void _draw_pass(const kgl_DrawPass& pass);
    void _draw_command(const kgl_DrawCommand& command);
    void _bind(uint32_t id);

    // Opaque black until set_clear_color is called.
    kgl_Color _clear_color{0, 0, 0, 1};
    kv_vec2 _view_origin{0, 0};
    // With zero origin and unit zoom, get_view_origin and get_view_zoom report an identity view
    // before any setter runs.
    kv_vec2 _view_zoom{1, 1};
    // Zero until a size is stored; get_viewport_size returns it as it is.
    kv_vec2 _viewport{0, 0};
    uint32_t _last_bound = 0;
    // Together with _last_bound, this is what get_binds_this_frame reports.
    int32_t _binds_this_frame = 0;
    uint64_t _texture_memory = 0;
    kgl_DrawParams _draw_params;
    // Owns every queued shape. get_queued_count and get_on_top_count read their counts from it.
    kgl_DrawQueue _shapes;
    // Holds the target whose texture and framebuffer ids the two offscreen getters return.
    kgl_OffscreenTarget _offscreen;
};
