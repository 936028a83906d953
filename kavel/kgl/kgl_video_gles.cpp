#include "kavel/kgl/kgl_video_gles.h"

#ifdef __EMSCRIPTEN__
#include <GLES3/gl3.h>
#else
#include <epoxy/gl.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "kavel/kv_msg.h"

namespace {

// WebGL 2 takes only ES shaders, and Mesa's desktop contexts take them too (through
// ARB_ES3_compatibility), so the native tests compile exactly the browser's source.
constexpr const char* SHADER_VERSION = "#version 300 es\n";

constexpr const char* VERTEX_SHADER = R"(
layout(location = 0) in vec4 a_position;
layout(location = 1) in vec2 a_uv;
layout(location = 2) in vec4 a_color;
uniform mat4 u_projection;
out vec2 v_uv;
out vec4 v_color;
void main() {
    v_uv = a_uv;
    v_color = a_color;
    gl_Position = u_projection * a_position;
}
)";

// Shapes sample a white texel, so one program draws everything as texture times colour, which is
// the fixed-function driver's modulate.
constexpr const char* FRAGMENT_SHADER = R"(
precision highp float;
uniform sampler2D u_texture;
in vec2 v_uv;
in vec4 v_color;
out vec4 frag_color;
void main() {
    frag_color = texture(u_texture, v_uv) * v_color;
}
)";

// A frame of a few thousand sprites fits before the store is renewed.
constexpr size_t INITIAL_BUFFER_VERTICES = 16384;


GLuint compile_shader(GLenum type, const char* body) {
    const GLuint shader = glCreateShader(type);
    const char* sources[2] = {SHADER_VERSION, body};
    glShaderSource(shader, 2, sources, nullptr);
    glCompileShader(shader);
    GLint compiled = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (!compiled) {
        char log[1024] = {};
        glGetShaderInfoLog(shader, sizeof(log), nullptr, log);
        kv_print("kgl_VideoDriver_GLES: shader does not compile: %s\n", log);
    }
    return shader;
}

}  // namespace

#define KGL_REQUIRE_CONTEXT() \
    do {                      \
        if (!kgl_context_alive()) return; \
    } while (0)

kgl_VideoDriver_GLES::~kgl_VideoDriver_GLES() {
    if (!kgl_context_alive()) return;
    if (_program) glDeleteProgram(_program);
    if (_vertex_array) glDeleteVertexArrays(1, &_vertex_array);
    if (_vertex_buffer) glDeleteBuffers(1, &_vertex_buffer);
    if (_white_texture) glDeleteTextures(1, &_white_texture);
    _offscreen.release();
}

void kgl_VideoDriver_GLES::kgl_init() {
    KGL_REQUIRE_CONTEXT();
    // A new context starts with nothing of the last one's: no matrices, bindings or batch.
    _matrices = kgl_MatrixStack();
    _vertices.clear();
    _wrap_modes.clear();
    _batched_texture = 0;
    _last_bound = 0;
    _gl_state_claimed = false;
    _projection_dirty = true;

    _create_program();
    _create_vertex_buffer();
    _create_white_texture();
    _offscreen.create(OFFSCREEN_WIDTH, OFFSCREEN_HEIGHT);
    _bound_texture = 0;
}

void kgl_VideoDriver_GLES::_create_program() {
    const GLuint vertex_shader = compile_shader(GL_VERTEX_SHADER, VERTEX_SHADER);
    const GLuint fragment_shader = compile_shader(GL_FRAGMENT_SHADER, FRAGMENT_SHADER);
    _program = glCreateProgram();
    glAttachShader(_program, vertex_shader);
    glAttachShader(_program, fragment_shader);
    glLinkProgram(_program);
    glDeleteShader(vertex_shader);
    glDeleteShader(fragment_shader);
    GLint linked = GL_FALSE;
    glGetProgramiv(_program, GL_LINK_STATUS, &linked);
    if (!linked) {
        char log[1024] = {};
        glGetProgramInfoLog(_program, sizeof(log), nullptr, log);
        kv_print("kgl_VideoDriver_GLES: program does not link: %s\n", log);
        glDeleteProgram(_program);
        _program = 0;
    }
    KV_FAIL_COND_NULL(_program);
    _projection_location = glGetUniformLocation(_program, "u_projection");
}

void kgl_VideoDriver_GLES::_create_vertex_buffer() {
    glGenVertexArrays(1, &_vertex_array);
    glGenBuffers(1, &_vertex_buffer);
    glBindVertexArray(_vertex_array);
    glBindBuffer(GL_ARRAY_BUFFER, _vertex_buffer);
    _buffer_capacity = INITIAL_BUFFER_VERTICES;
    _buffer_used = 0;
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(_buffer_capacity * sizeof(Vertex)), nullptr,
                 GL_STREAM_DRAW);
    const auto attribute = [](GLuint location, GLint size, size_t offset) {
        glEnableVertexAttribArray(location);
        glVertexAttribPointer(location, size, GL_FLOAT, GL_FALSE, sizeof(Vertex),
                              reinterpret_cast<const void*>(offset));
    };
    attribute(0, 4, offsetof(Vertex, x));
    attribute(1, 2, offsetof(Vertex, u));
    attribute(2, 4, offsetof(Vertex, r));
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
}

void kgl_VideoDriver_GLES::_create_white_texture() {
    const unsigned char white[4] = {255, 255, 255, 255};
    glGenTextures(1, &_white_texture);
    glBindTexture(GL_TEXTURE_2D, _white_texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, white);
}

void kgl_VideoDriver_GLES::clear_frame() {
    KGL_REQUIRE_CONTEXT();
    _submit();
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glClearColor(_clear_color.r, _clear_color.g, _clear_color.b, _clear_color.a);
}

void kgl_VideoDriver_GLES::end_frame() {
    _binds_this_frame = 0;
    _draw_calls_this_frame = 0;
    KGL_REQUIRE_CONTEXT();
    _submit();
    if (!_gl_state_claimed) return;
    // The UI draws next. Natively its fixed-function back-end reads client-side arrays, which a
    // bound vertex array, buffer or program would divert; it may bind textures of its own.
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glUseProgram(0);
    _gl_state_claimed = false;
    _bound_texture = 0;
}

kv_mat4 kgl_VideoDriver_GLES::get_modelview_matrix() {
    // The fixed-function driver reads its matrix from the context, and without one it has none.
    if (!kgl_context_alive()) return kv_mat4();
    return _matrices.column_major();
}

void kgl_VideoDriver_GLES::get_view(kv_vec2& origin, kv_vec2& zoom) {
    origin = _view_origin;
    zoom = _view_zoom;
}

void kgl_VideoDriver_GLES::resize(int32_t width, int32_t height) {
    KGL_REQUIRE_CONTEXT();
    if (width < 1 || height < 1) {
        // An iconified window reports zero: keep the last accepted size.
        if (_viewport.x < 1.0f || _viewport.y < 1.0f) return;
        width = static_cast<int32_t>(_viewport.x);
        height = static_cast<int32_t>(_viewport.y);
    }
    // The batch so far belongs to the old viewport.
    _submit();
    glViewport(0, 0, width, height);
    // y grows downwards; one unit is one pixel at zoom 1; depth from -32 to 32, nearer for larger z.
    std::fill_n(_projection, 16, 0.0f);
    _projection[0] = 2.0f / static_cast<float>(width);
    _projection[5] = -2.0f / static_cast<float>(height);
    _projection[10] = -2.0f / 64.0f;
    _projection[12] = -1.0f;
    _projection[13] = 1.0f;
    _projection[15] = 1.0f;
    _projection_dirty = true;
    _matrices.reset();
    _viewport = {static_cast<float>(width), static_cast<float>(height)};
}

void kgl_VideoDriver_GLES::flush() {
    const kgl_DrawPass pass = _shapes.take();
    KGL_REQUIRE_CONTEXT();
    _draw_pass(pass);
}

void kgl_VideoDriver_GLES::flush_on_top() {
    const kgl_DrawPass pass = _shapes.take_on_top();
    KGL_REQUIRE_CONTEXT();
    _draw_pass(pass);
}

void kgl_VideoDriver_GLES::_draw_pass(const kgl_DrawPass& pass) {
    _last_bound = 0;
    _use_texture(_white_texture);
    for (const kgl_DrawCommand& command : pass.shapes) _draw_shape(command);
    for (const kgl_DrawCommand& line : pass.lines) _draw_line(line);
    _submit();
}

void kgl_VideoDriver_GLES::_draw_shape(const kgl_DrawCommand& command) {
    const kv_vec2 at = command.position;
    const kgl_Color c = command.color;
    switch (command.kind) {
        case kgl_DrawCommand::RECT: {
            const float hx = command.size.x * 0.5f, hy = command.size.y * 0.5f;
            const Vertex corners[4] = {
                _transformed(at + kv_vec2{-hx, -hy}, 0, 0, c), _transformed(at + kv_vec2{-hx, hy}, 0, 0, c),
                _transformed(at + kv_vec2{hx, hy}, 0, 0, c), _transformed(at + kv_vec2{hx, -hy}, 0, 0, c)};
            _push_fan(corners, 4);
            break;
        }
        case kgl_DrawCommand::CIRCLE: {
            Vertex fan[18];
            fan[0] = _transformed(at, 0, 0, c);
            for (int i = 0; i <= 16; ++i) {
                const float a = static_cast<float>(i) * 6.2831853f * 0.0625f;
                fan[i + 1] = _transformed(at + kv_vec2{std::cos(a) * command.radius, std::sin(a) * command.radius}, 0,
                                          0, c);
            }
            _push_fan(fan, 18);
            break;
        }
        case kgl_DrawCommand::POLYGON: {
            // Convex, so a fan from the first point covers it as GL_POLYGON did.
            std::vector<Vertex> fan;
            fan.reserve(command.vertices.size());
            for (const kv_vec2& v : command.vertices) fan.push_back(_transformed(at + v, 0, 0, c));
            _push_fan(fan.data(), fan.size());
            break;
        }
        default: break;
    }
}

void kgl_VideoDriver_GLES::_draw_line(const kgl_DrawCommand& line) {
    // ES has no wide lines. GL widens an aliased one across its minor axis by the width in window
    // pixels, whatever the zoom, so the quad is built in window space after the transform.
    const Vertex a = _transformed(line.line_start, 0, 0, line.color);
    const Vertex b = _transformed(line.line_end, 0, 0, line.color);
    const float ax = a.x / a.w, ay = a.y / a.w, bx = b.x / b.w, by = b.y / b.w;
    const float half = LINE_WIDTH * 0.5f;
    const bool x_major = std::fabs(bx - ax) >= std::fabs(by - ay);
    const float ox = x_major ? 0.0f : half, oy = x_major ? half : 0.0f;
    const kgl_Color c = line.color;
    const Vertex corners[4] = {
        {ax - ox, ay - oy, a.z / a.w, 1.0f, 0, 0, c.r, c.g, c.b, c.a},
        {ax + ox, ay + oy, a.z / a.w, 1.0f, 0, 0, c.r, c.g, c.b, c.a},
        {bx + ox, by + oy, b.z / b.w, 1.0f, 0, 0, c.r, c.g, c.b, c.a},
        {bx - ox, by - oy, b.z / b.w, 1.0f, 0, 0, c.r, c.g, c.b, c.a},
    };
    _push_fan(corners, 4);
}

kgl_VideoDriver_GLES::Vertex kgl_VideoDriver_GLES::_transformed(kv_vec2 p, float u, float v, kgl_Color c) const {
    const kv_mat4& m = _matrices.current();
    return {m[0] * p.x + m[1] * p.y + m[3],  m[4] * p.x + m[5] * p.y + m[7],
            m[8] * p.x + m[9] * p.y + m[11], m[12] * p.x + m[13] * p.y + m[15],
            u, v, c.r, c.g, c.b, c.a};
}

void kgl_VideoDriver_GLES::_push_fan(const Vertex* corners, size_t count) {
    for (size_t i = 1; i + 1 < count; ++i) {
        _vertices.push_back(corners[0]);
        _vertices.push_back(corners[i]);
        _vertices.push_back(corners[i + 1]);
    }
}

void kgl_VideoDriver_GLES::_push_textured_quad(float hx, float hy, const kgl_TexRange& r, kgl_Color tint) {
    const Vertex corners[4] = {_transformed({-hx, -hy}, r.s0, r.t1, tint), _transformed({-hx, hy}, r.s0, r.t0, tint),
                               _transformed({hx, hy}, r.s1, r.t0, tint), _transformed({hx, -hy}, r.s1, r.t1, tint)};
    _push_fan(corners, 4);
}

void kgl_VideoDriver_GLES::_count_bind(uint32_t id) {
    if (id == _last_bound) return;
    ++_binds_this_frame;
    _last_bound = id;
}

void kgl_VideoDriver_GLES::_use_texture(uint32_t id) {
    if (id == _batched_texture) return;
    _submit();
    _batched_texture = id;
}

void kgl_VideoDriver_GLES::_bind_texture(uint32_t id) {
    if (id == _bound_texture) return;
    glBindTexture(GL_TEXTURE_2D, id);
    _bound_texture = id;
}

void kgl_VideoDriver_GLES::_set_wrap_mode(uint32_t id, int32_t wrap_mode) {
    GLint mode;
    if (wrap_mode == 0)
        mode = GL_CLAMP_TO_EDGE;
    else if (wrap_mode == 1)
        mode = GL_REPEAT;
    else
        return;
    const auto known = _wrap_modes.find(id);
    if (known != _wrap_modes.end() && known->second == mode) return;
    // The mode belongs to the texture: quads batched under the old one are drawn with it first.
    if (id == _batched_texture) _submit();
    _bind_texture(id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, mode);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, mode);
    _wrap_modes[id] = mode;
}

void kgl_VideoDriver_GLES::_claim_gl_state() {
    if (!_gl_state_claimed) {
        // The UI may have changed any of this since the last frame.
        glUseProgram(_program);
        glBindVertexArray(_vertex_array);
        glBindBuffer(GL_ARRAY_BUFFER, _vertex_buffer);
        glActiveTexture(GL_TEXTURE0);
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_LEQUAL);
        glEnable(GL_BLEND);
        // Colours blend as in the fixed-function driver. Alpha accumulates instead of being
        // blended by itself: the browser composes its canvas with the page by that alpha, and an
        // opaque frame must stay opaque under translucent sprites.
        glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        _bound_texture = 0;
        _gl_state_claimed = true;
        _projection_dirty = true;
    }
    if (_projection_dirty) {
        glUniformMatrix4fv(_projection_location, 1, GL_FALSE, _projection);
        _projection_dirty = false;
    }
}

void kgl_VideoDriver_GLES::_submit() {
    if (_vertices.empty()) return;
    if (!kgl_context_alive() || !_program) {
        _vertices.clear();
        return;
    }
    _claim_gl_state();
    const size_t count = _vertices.size();
    if (count > _buffer_capacity || _buffer_used + count > _buffer_capacity) {
        // A fresh store, so that the draws still reading the old one are not waited for.
        _buffer_capacity = std::max(_buffer_capacity, count);
        _buffer_used = 0;
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(_buffer_capacity * sizeof(Vertex)), nullptr,
                     GL_STREAM_DRAW);
    }
    glBufferSubData(GL_ARRAY_BUFFER, static_cast<GLintptr>(_buffer_used * sizeof(Vertex)),
                    static_cast<GLsizeiptr>(count * sizeof(Vertex)), _vertices.data());
    _bind_texture(_batched_texture);
    glDrawArrays(GL_TRIANGLES, static_cast<GLint>(_buffer_used), static_cast<GLsizei>(count));
    _buffer_used += count;
    _vertices.clear();
    ++_draw_calls_this_frame;
}

void kgl_VideoDriver_GLES::draw_texture(const kgl_Texture& texture, kgl_Color tint) {
    const kgl_DrawParams params = std::exchange(_draw_params, kgl_DrawParams());
    if (texture.id == 0) return;
    KGL_REQUIRE_CONTEXT();
    _count_bind(texture.id);

    _use_texture(texture.id);
    _push_textured_quad(texture.width * 0.5f, texture.height * 0.5f, kgl_texture_range(params, texture), tint);
}

void kgl_VideoDriver_GLES::kgl_draw_texture_rect(const kgl_Texture& p_tex, kgl_Color tint, kv_vec2 size,
                                                 int32_t wrap_mode) {
    const kgl_DrawParams params = std::exchange(_draw_params, kgl_DrawParams());
    KV_FAIL_COND_NULL(p_tex.id);
    KGL_REQUIRE_CONTEXT();
    _count_bind(p_tex.id);
    _set_wrap_mode(p_tex.id, wrap_mode);

    _use_texture(p_tex.id);
    _push_textured_quad(size.x * 0.5f, size.y * 0.5f, kgl_tiled_range(params, p_tex, size), tint);
}

kgl_Texture kgl_VideoDriver_GLES::kgl_create_texture(const kv_str& path, int32_t wrap_mode) {
    kgl_Image image;
    const uint8_t* pxl_data = kgl_load_image(path, image) ? image.rgba.data() : nullptr;
    KV_FAIL_COND_NULL_V(pxl_data, kgl_Texture());
    if (!kgl_context_alive()) return kgl_Texture();

    GLuint id = 0;
    glGenTextures(1, &id);
    _bind_texture(id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    _set_wrap_mode(id, wrap_mode);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pxl_data);
    // Counted as the fixed-function driver counts: loading binds, so the next draw counts a bind.
    _last_bound = 0;
    _texture_memory += static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height) *
                       static_cast<uint64_t>(image.channels);
    return {image.width, image.height, id};
}

void kgl_VideoDriver_GLES::kgl_delete_texture(const kgl_Texture& p_texture) {
    KV_FAIL_COND_NULL(p_texture.id);
    KGL_REQUIRE_CONTEXT();
    // Quads batched with it were drawn before it went, in the fixed-function driver.
    if (p_texture.id == _batched_texture) _submit();
    glDeleteTextures(1, &p_texture.id);
    _wrap_modes.erase(p_texture.id);
    if (_bound_texture == p_texture.id) _bound_texture = 0;
    if (_last_bound == p_texture.id) _last_bound = 0;
}
