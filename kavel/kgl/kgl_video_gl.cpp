#include "kavel/kgl/kgl_video_gl.h"

#include <epoxy/gl.h>
#include <stb/stb_image.h>

#include <cmath>
#include <cstdio>
#include <utility>

#include "kavel/kv_msg.h"

namespace {

// stb_image reads through these from an open file.
int file_read(void* user, char* data, int size) {
    return static_cast<int>(std::fread(data, 1, static_cast<size_t>(size), static_cast<std::FILE*>(user)));
}
void file_skip(void* user, int n) { std::fseek(static_cast<std::FILE*>(user), n, SEEK_CUR); }
int file_eof(void* user) { return std::feof(static_cast<std::FILE*>(user)); }

void apply_wrap_mode(int32_t wrap_mode) {
    GLint mode;
    if (wrap_mode == 0)
        mode = GL_CLAMP;
    else if (wrap_mode == 1)
        mode = GL_REPEAT;
    else
        return;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, mode);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, mode);
}

void set_color(kgl_Color c) { glColor4f(c.r, c.g, c.b, c.a); }

}  // namespace

#define KGL_REQUIRE_CONTEXT() \
    do {                      \
        if (!kgl_context_alive()) return; \
    } while (0)

kgl_VideoDriver_OpenGL::~kgl_VideoDriver_OpenGL() {
    if (!kgl_context_alive()) return;
    if (_offscreen_texture) glDeleteTextures(1, &_offscreen_texture);
    if (_offscreen_framebuffer) glDeleteFramebuffers(1, &_offscreen_framebuffer);
}

void kgl_VideoDriver_OpenGL::kgl_init() {
    KGL_REQUIRE_CONTEXT();
    // Entry points are resolved by libepoxy on first use against the current context.
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glDisable(GL_LIGHTING);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    // Shapes may be translucent before the first texture has switched blending on.
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);

    glGenFramebuffers(1, &_offscreen_framebuffer);
    glGenTextures(1, &_offscreen_texture);
    glBindTexture(GL_TEXTURE_2D, _offscreen_texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, OFFSCREEN_WIDTH, OFFSCREEN_HEIGHT, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindFramebuffer(GL_FRAMEBUFFER, _offscreen_framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, _offscreen_texture, 0);
    const bool fb_succ = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    _last_bound = 0;
    if (!fb_succ) {
        glDeleteTextures(1, &_offscreen_texture);
        glDeleteFramebuffers(1, &_offscreen_framebuffer);
        _offscreen_texture = 0;
        _offscreen_framebuffer = 0;
    }
    KV_FAIL_COND_TRUE(!fb_succ);
}

void kgl_VideoDriver_OpenGL::clear_frame() {
    KGL_REQUIRE_CONTEXT();
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glClearColor(_clear_color.r, _clear_color.g, _clear_color.b, _clear_color.a);
}

void kgl_VideoDriver_OpenGL::end_frame() { _binds_this_frame = 0; }

void kgl_VideoDriver_OpenGL::push_matrix() {
    KGL_REQUIRE_CONTEXT();
    glPushMatrix();
}

void kgl_VideoDriver_OpenGL::pop_matrix() {
    KGL_REQUIRE_CONTEXT();
    glPopMatrix();
}

void kgl_VideoDriver_OpenGL::reset_modelview() {
    KGL_REQUIRE_CONTEXT();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

void kgl_VideoDriver_OpenGL::load_matrix(const kv_mat4& m) {
    KGL_REQUIRE_CONTEXT();
    glLoadTransposeMatrixf(m.m);  // kv_mat4 is row-major
}

void kgl_VideoDriver_OpenGL::apply_view() {
    KGL_REQUIRE_CONTEXT();
    glTranslatef(-_view_origin.x, -_view_origin.y, 0.0f);
    glScalef(_view_zoom.x, _view_zoom.y, 1.0f);
}

void kgl_VideoDriver_OpenGL::apply_transform(kv_vec2 position, float rotation_deg, kv_vec2 scale, float depth) {
    KGL_REQUIRE_CONTEXT();
    glTranslatef(position.x, position.y, depth);
    glRotatef(rotation_deg, 0.0f, 0.0f, 1.0f);
    glScalef(scale.x, scale.y, 1.0f);
}

void kgl_VideoDriver_OpenGL::translate(kv_vec2 offset) {
    KGL_REQUIRE_CONTEXT();
    glTranslatef(offset.x, offset.y, 0.0f);
}

void kgl_VideoDriver_OpenGL::rotate(float degrees) {
    KGL_REQUIRE_CONTEXT();
    glRotatef(degrees, 0.0f, 0.0f, 1.0f);
}

void kgl_VideoDriver_OpenGL::scale(kv_vec2 factor) {
    KGL_REQUIRE_CONTEXT();
    glScalef(factor.x, factor.y, 1.0f);
}

void kgl_VideoDriver_OpenGL::translate_depth(float z) {
    KGL_REQUIRE_CONTEXT();
    glTranslatef(0.0f, 0.0f, z);
}

kv_mat4 kgl_VideoDriver_OpenGL::get_modelview_matrix() {
    kv_mat4 m;
    if (kgl_context_alive()) glGetFloatv(GL_MODELVIEW_MATRIX, m.m);
    return m;
}

void kgl_VideoDriver_OpenGL::get_view(kv_vec2& origin, kv_vec2& zoom) {
    origin = _view_origin;
    zoom = _view_zoom;
}

void kgl_VideoDriver_OpenGL::resize(int32_t width, int32_t height) {
    KGL_REQUIRE_CONTEXT();
    if (width < 1 || height < 1) {
        // An iconified window reports zero: keep the last accepted size.
        if (_viewport.x < 1.0f || _viewport.y < 1.0f) return;
        width = static_cast<int32_t>(_viewport.x);
        height = static_cast<int32_t>(_viewport.y);
    }
    glViewport(0, 0, width, height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // y grows downwards; one unit is one pixel at zoom 1.
    glOrtho(0.0, width, height, 0.0, -32.0, 32.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    _viewport = {static_cast<float>(width), static_cast<float>(height)};
}

void kgl_VideoDriver_OpenGL::_queue(kgl_DrawCommand command) {
    command.on_top = _next_on_top;
    _next_on_top = false;
    _draw_queue.push_back(std::move(command));
}

void kgl_VideoDriver_OpenGL::queue_rect(kv_vec2 position, kv_vec2 size, kgl_Color color, float rotation,
                                        kv_vec2 scale) {
    kgl_DrawCommand c;
    c.kind = kgl_DrawCommand::RECT;
    c.position = position;
    c.size = size;
    c.color = color;
    c.rotation = static_cast<int32_t>(rotation);
    c.scale = scale;
    _queue(std::move(c));
}

void kgl_VideoDriver_OpenGL::queue_circle(kv_vec2 position, float radius, kgl_Color color, kv_vec2 scale) {
    kgl_DrawCommand c;
    c.kind = kgl_DrawCommand::CIRCLE;
    c.position = position;
    c.radius = radius;
    c.color = color;
    c.scale = scale;
    _queue(std::move(c));
}

void kgl_VideoDriver_OpenGL::queue_polygon(const std::vector<kv_vec2>& points, kgl_Color color, kv_vec2 position,
                                           float rotation, kv_vec2 scale) {
    if (points.empty()) return;
    kgl_DrawCommand c;
    c.kind = kgl_DrawCommand::POLYGON;
    c.position = position;
    c.color = color;
    c.rotation = static_cast<int32_t>(rotation);
    c.scale = scale;
    c.vertices = points;
    _queue(std::move(c));
}

void kgl_VideoDriver_OpenGL::queue_line(kv_vec2 start, kv_vec2 end, float width, kgl_Color color, kv_vec2 scale) {
    kgl_DrawCommand c;
    c.kind = kgl_DrawCommand::LINE;
    c.line_start = start;
    c.line_end = end;
    c.line_width = width;
    c.color = color;
    c.scale = scale;
    _queue(std::move(c));
}

// All text is drawn by the UI: no font is ever baked for the driver, so no index names one
// and nothing is queued.
void kgl_VideoDriver_OpenGL::queue_text(const kv_str&, int32_t, kv_vec2) {}

void kgl_VideoDriver_OpenGL::flush() {
    std::vector<kgl_DrawCommand> queue;
    queue.swap(_draw_queue);
    KGL_REQUIRE_CONTEXT();
    glDisable(GL_TEXTURE_2D);
    _last_bound = 0;
    for (kgl_DrawCommand& command : queue) {
        if (command.on_top)
            _on_top_queue.push_back(std::move(command));
        else
            _draw_command(command);
    }
    _draw_line_queue();
}

void kgl_VideoDriver_OpenGL::flush_on_top() {
    std::vector<kgl_DrawCommand> queue;
    queue.swap(_on_top_queue);
    KGL_REQUIRE_CONTEXT();
    glDisable(GL_TEXTURE_2D);
    _last_bound = 0;
    for (const kgl_DrawCommand& command : queue) _draw_command(command);
    _draw_line_queue();
}

void kgl_VideoDriver_OpenGL::_draw_command(const kgl_DrawCommand& command) {
    if (command.kind == kgl_DrawCommand::LINE) {
        _line_queue.push_back(command);
        return;
    }
    glPushMatrix();
    glTranslatef(command.position.x, command.position.y, 0.0f);
    set_color(command.color);
    switch (command.kind) {
        case kgl_DrawCommand::RECT: {
            const float hx = command.size.x * 0.5f, hy = command.size.y * 0.5f;
            glBegin(GL_QUADS);
            glVertex2f(-hx, -hy);
            glVertex2f(-hx, hy);
            glVertex2f(hx, hy);
            glVertex2f(hx, -hy);
            glEnd();
            break;
        }
        case kgl_DrawCommand::CIRCLE:
            glBegin(GL_TRIANGLE_FAN);
            glVertex2f(0.0f, 0.0f);
            for (int i = 0; i <= 16; ++i) {
                const float a = static_cast<float>(i) * 6.2831853f * 0.0625f;
                glVertex2f(std::cos(a) * command.radius, std::sin(a) * command.radius);
            }
            glEnd();
            break;
        case kgl_DrawCommand::POLYGON:
            glBegin(GL_POLYGON);
            for (const kv_vec2& v : command.vertices) glVertex2f(v.x, v.y);
            glEnd();
            break;
        default: break;
    }
    glPopMatrix();
}

void kgl_VideoDriver_OpenGL::_draw_line_queue() {
    if (_line_queue.empty()) return;
    glLineWidth(LINE_WIDTH);
    glBegin(GL_LINES);
    for (const kgl_DrawCommand& line : _line_queue) {
        set_color(line.color);
        glVertex2f(line.line_start.x, line.line_start.y);
        glVertex2f(line.line_end.x, line.line_end.y);
    }
    glEnd();
    _line_queue.clear();
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
}

void kgl_VideoDriver_OpenGL::_bind(uint32_t id) {
    if (id == _last_bound) return;
    glBindTexture(GL_TEXTURE_2D, id);
    glEnable(GL_TEXTURE_2D);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    ++_binds_this_frame;
    _last_bound = id;
}

void kgl_VideoDriver_OpenGL::draw_texture(const kgl_Texture& texture, kgl_Color tint) {
    const kgl_DrawParams params = std::exchange(_draw_params, kgl_DrawParams());
    if (texture.id == 0) return;
    KGL_REQUIRE_CONTEXT();
    _bind(texture.id);
    set_color(tint);

    const float w = static_cast<float>(texture.width), h = static_cast<float>(texture.height);
    float s0 = 0.0f, t0 = 0.0f, s1 = 1.0f, t1 = 1.0f;
    if (params.region_enabled && w > 0.0f && h > 0.0f) {
        s0 = params.region[0] / w;
        t0 = params.region[1] / h;
        s1 = params.region[2] / w;
        t1 = params.region[3] / h;
    }
    // A flip swaps the ends of the range, which mirrors the image under any wrap mode.
    if (params.flip_x) std::swap(s0, s1);
    if (params.flip_y) std::swap(t0, t1);

    const float hx = w * 0.5f, hy = h * 0.5f;
    glBegin(GL_QUADS);
    glTexCoord2f(s0, t1);
    glVertex2f(-hx, -hy);
    glTexCoord2f(s0, t0);
    glVertex2f(-hx, hy);
    glTexCoord2f(s1, t0);
    glVertex2f(hx, hy);
    glTexCoord2f(s1, t1);
    glVertex2f(hx, -hy);
    glEnd();
}

void kgl_VideoDriver_OpenGL::kgl_draw_texture_rect(const kgl_Texture& p_tex, kgl_Color tint, kv_vec2 size,
                                                   int32_t wrap_mode) {
    const kgl_DrawParams params = std::exchange(_draw_params, kgl_DrawParams());
    KV_FAIL_COND_NULL(p_tex.id);
    KGL_REQUIRE_CONTEXT();
    _bind(p_tex.id);
    apply_wrap_mode(wrap_mode);
    set_color(tint);

    float u0 = 0.0f, v0 = 0.0f;
    float u1 = p_tex.width > 0 ? size.x / static_cast<float>(p_tex.width) : 0.0f;
    float v1 = p_tex.height > 0 ? size.y / static_cast<float>(p_tex.height) : 0.0f;
    if (params.flip_x) std::swap(u0, u1);
    if (params.flip_y) std::swap(v0, v1);

    const float hx = size.x * 0.5f, hy = size.y * 0.5f;
    glBegin(GL_QUADS);
    glTexCoord2f(u0, v1);
    glVertex2f(-hx, -hy);
    glTexCoord2f(u0, v0);
    glVertex2f(-hx, hy);
    glTexCoord2f(u1, v0);
    glVertex2f(hx, hy);
    glTexCoord2f(u1, v1);
    glVertex2f(hx, -hy);
    glEnd();
}

kgl_Texture kgl_VideoDriver_OpenGL::kgl_create_texture(const kv_str& path, int32_t wrap_mode) {
    // Row 0 of the texture is the bottom of the image, matching the quads' coordinates.
    stbi_set_flip_vertically_on_load(1);
    int width = 0, height = 0, channels = 0;
    unsigned char* pxl_data = nullptr;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        const stbi_io_callbacks callbacks{file_read, file_skip, file_eof};
        pxl_data = stbi_load_from_callbacks(&callbacks, f, &width, &height, &channels, 4);
        std::fclose(f);
    }
    KV_FAIL_COND_NULL_V(pxl_data, kgl_Texture());
    if (!kgl_context_alive()) {
        stbi_image_free(pxl_data);
        return kgl_Texture();
    }

    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    apply_wrap_mode(wrap_mode);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pxl_data);
    stbi_image_free(pxl_data);
    // The new texture is bound now, so the bind cache no longer tells the truth.
    _last_bound = 0;
    _texture_memory += static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * static_cast<uint64_t>(channels);
    return {width, height, id};
}

void kgl_VideoDriver_OpenGL::kgl_delete_texture(const kgl_Texture& p_texture) {
    KV_FAIL_COND_NULL(p_texture.id);
    KGL_REQUIRE_CONTEXT();
    glDeleteTextures(1, &p_texture.id);
    if (_last_bound == p_texture.id) _last_bound = 0;
}
