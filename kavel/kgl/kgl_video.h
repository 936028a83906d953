// The video driver interface: view and matrix stack, immediate texture drawing,
// queued shapes and textures. One instance per process, set by the start-up code.
#pragma once

#include <cstdint>
#include <vector>

#include "kavel/kv_types.h"

struct kgl_Color {
    float r = 1.0f, g = 1.0f, b = 1.0f, a = 1.0f;

    // "#RGB", "RGBA", "RRGGBB" or "AARRGGBB"; anything malformed gives opaque black with a message.
    static kgl_Color from_string(const kv_str& text);
    constexpr bool operator==(const kgl_Color&) const = default;
};

struct kgl_Texture {
    int32_t width = 0;
    int32_t height = 0;
    uint32_t id = 0;  // 0: no texture
};

struct kgl_DrawParams {
    bool flip_x = false;
    bool flip_y = false;
    bool region_enabled = false;
    float region[4] = {0, 0, 0, 0};  // s0, t0, s1, t1 in texels
};

// An image file decoded to 4 channels, its bottom row first (row 0 of a texture is the bottom of
// the image, as the quads' coordinates count). `channels` is what the file held.
struct kgl_Image {
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;
    std::vector<uint8_t> rgba;
};
// False when the file cannot be opened or decoded.
bool kgl_load_image(const kv_str& path, kgl_Image& out);

// Texture coordinates of a quad's two corners: s0, t0 at its first and s1, t1 at its last.
struct kgl_TexRange {
    float s0 = 0.0f, t0 = 0.0f, s1 = 1.0f, t1 = 1.0f;
};
// A texture drawn whole, or the region that `params` names, flipped as they say.
kgl_TexRange kgl_texture_range(const kgl_DrawParams& params, const kgl_Texture& texture);
// A texture repeated over `size` units (one texel a unit), flipped as `params` say.
kgl_TexRange kgl_tiled_range(const kgl_DrawParams& params, const kgl_Texture& texture, kv_vec2 size);

class kgl_VideoDriver {
public:
    virtual ~kgl_VideoDriver() = default;

    virtual void kgl_init() = 0;
    virtual void clear_frame() = 0;
    virtual void end_frame() = 0;
    virtual void push_matrix() = 0;
    virtual void pop_matrix() = 0;
    virtual void reset_modelview() = 0;
    virtual void load_matrix(const kv_mat4& m) = 0;
    virtual void apply_view() = 0;
    virtual void apply_transform(kv_vec2 position, float rotation_deg, kv_vec2 scale, float depth) = 0;
    virtual void translate(kv_vec2 offset) = 0;
    virtual void rotate(float degrees) = 0;
    virtual void scale(kv_vec2 factor) = 0;
    virtual void translate_depth(float z) = 0;
    virtual kv_mat4 get_modelview_matrix() = 0;  // column-major, as OpenGL holds it
    virtual void get_view(kv_vec2& origin, kv_vec2& zoom) = 0;
    virtual void resize(int32_t width, int32_t height) = 0;
    virtual void set_clear_color(kgl_Color color) = 0;
    virtual void set_view_origin(kv_vec2 origin) = 0;
    virtual void set_view_zoom(kv_vec2 zoom) = 0;
    virtual kv_vec2 get_view_origin() = 0;
    virtual kv_vec2 get_view_zoom() = 0;
    virtual kv_vec2 get_viewport_size() = 0;
    virtual void queue_rect(kv_vec2 position, kv_vec2 size, kgl_Color color, float rotation, kv_vec2 scale) = 0;
    virtual void queue_circle(kv_vec2 position, float radius, kgl_Color color, kv_vec2 scale) = 0;
    virtual void queue_polygon(const std::vector<kv_vec2>& points, kgl_Color color, kv_vec2 position,
                               float rotation, kv_vec2 scale) = 0;
    virtual void queue_line(kv_vec2 start, kv_vec2 end, float width, kgl_Color color, kv_vec2 scale) = 0;
    virtual void queue_text(const kv_str& text, int32_t font_index, kv_vec2 position) = 0;
    virtual void set_next_on_top() = 0;
    virtual void flush() = 0;
    virtual void flush_on_top() = 0;
    virtual void set_draw_params(const kgl_DrawParams& params) = 0;
    virtual void draw_texture(const kgl_Texture& texture, kgl_Color tint) = 0;
    virtual void kgl_draw_texture_rect(const kgl_Texture& texture, kgl_Color tint, kv_vec2 size, int32_t wrap_mode) = 0;
    virtual kgl_Texture kgl_create_texture(const kv_str& path, int32_t wrap_mode) = 0;
    virtual void kgl_delete_texture(const kgl_Texture& texture) = 0;
    virtual uint64_t get_texture_memory() = 0;
    virtual uint32_t get_offscreen_texture() = 0;
};

// The current driver; registered by the window manager (kavel/kv_wmgr).
kgl_VideoDriver* kgl_get_video_driver();

// Whether the window's GL context exists and is current. The display sets it when it opens
// and closes the window; a GL driver issues no GL call while it is false.
void kgl_set_context_alive(bool alive);
bool kgl_context_alive();
