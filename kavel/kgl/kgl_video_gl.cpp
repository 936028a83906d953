/*
 * Fixed-function OpenGL driver. Matrix calls go straight to GL's own modelview stack. flush and
 * flush_on_top draw shapes from kgl_DrawQueue as immediate-mode primitives, and each texture draw
 * is one quad. A bind cache, _last_bound, skips repeated binds, and _binds_this_frame counts the
 * real ones until end_frame. GL calls are made only while kgl_context_alive() is true; otherwise
 * an entry point returns quietly. kgl_init has to run with the context current before anything is
 * drawn. The draw params in _draw_params apply to the next texture draw only.
 */
#include "kavel/kgl/kgl_video_gl.h"

#include <epoxy/gl.h>

#include <cmath>
#include <utility>

#include "kavel/kv_msg.h"

namespace {


// Wrap mode 0 clamps and 1 repeats; any other value leaves the bound texture's wrap settings as
// they were.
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

// A textured quad of half extents hx, hy about the origin.
void draw_quad(float hx, float hy, const kgl_TexRange& r) {
    glBegin(GL_QUADS);
    // Under the projection that resize sets, y grows downwards, so -hy is the quad's top edge on
    // screen. It takes t1, and the bottom edge takes t0. With images stored bottom row first, this
    // shows them upright.
    glTexCoord2f(r.s0, r.t1);
    glVertex2f(-hx, -hy);
    glTexCoord2f(r.s0, r.t0);
    glVertex2f(-hx, hy);
    glTexCoord2f(r.s1, r.t0);
    glVertex2f(hx, hy);
    glTexCoord2f(r.s1, r.t1);
    glVertex2f(hx, -hy);
    glEnd();
}

}  // namespace

// The macro returns without a value, so it works only in functions that return void.
#define KGL_REQUIRE_CONTEXT() \
    do {                      \
        if (!kgl_context_alive()) return; \
    } while (0)

kgl_VideoDriver_OpenGL::~kgl_VideoDriver_OpenGL() {
    // With no context, the off-screen framebuffer and texture are not deleted, because no GL call
    // may be made.
    if (!kgl_context_alive()) return;
    _offscreen.release();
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

    // create leaves texture 0 bound, which is why the bind cache is reset to 0 here.
    _offscreen.create(OFFSCREEN_WIDTH, OFFSCREEN_HEIGHT);
    _last_bound = 0;
}

void kgl_VideoDriver_OpenGL::clear_frame() {
    KGL_REQUIRE_CONTEXT();
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glClearColor(_clear_color.r, _clear_color.g, _clear_color.b, _clear_color.a);
}

// Only resets the bind counter; no GL call is made, so no context is needed.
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
    // GL multiplies on the right, so a point p ends up at zoom·p − origin. With zoom 2 and origin
    // (100, 0), the point (60, 0) lands at (20, 0).
    glTranslatef(-_view_origin.x, -_view_origin.y, 0.0f);
    glScalef(_view_zoom.x, _view_zoom.y, 1.0f);
}

void kgl_VideoDriver_OpenGL::apply_transform(kv_vec2 position, float rotation_deg, kv_vec2 scale, float depth) {
    KGL_REQUIRE_CONTEXT();
    // A vertex is scaled first, then rotated about z, then moved to `position` at `depth`.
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
    // With no context, this returns kv_mat4's default value unchanged.
    if (kgl_context_alive()) glGetFloatv(GL_MODELVIEW_MATRIX, m.m);
    return m;
}

void kgl_VideoDriver_OpenGL::get_view(kv_vec2& origin, kv_vec2& zoom) {
    origin = _view_origin;
    zoom = _view_zoom;
}

void kgl_VideoDriver_OpenGL::resize(int32_t width, int32_t height) {
    KGL_REQUIRE_CONTEXT();
    // A zero or negative size reuses the last accepted viewport. Before any size has been
    // accepted, nothing changes.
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

// All text is drawn by the UI: no font is ever baked for the driver, so no index names one
// and nothing is queued.
void kgl_VideoDriver_OpenGL::queue_text(const kv_str&, int32_t, kv_vec2) {}

void kgl_VideoDriver_OpenGL::flush() {
    // The queue is emptied before the context check, so without a context its commands are dropped
    // instead of piling up.
    const kgl_DrawPass pass = _shapes.take();
    KGL_REQUIRE_CONTEXT();
    _draw_pass(pass);
}

void kgl_VideoDriver_OpenGL::flush_on_top() {
    const kgl_DrawPass pass = _shapes.take_on_top();
    KGL_REQUIRE_CONTEXT();
    _draw_pass(pass);
}

void kgl_VideoDriver_OpenGL::_draw_pass(const kgl_DrawPass& pass) {
    // Untextured shapes need texturing off. Resetting the cache makes the next texture draw bind
    // again and turn texturing back on.
    glDisable(GL_TEXTURE_2D);
    _last_bound = 0;
    for (const kgl_DrawCommand& command : pass.shapes) _draw_command(command);
    if (pass.lines.empty()) return;
    // Every line uses LINE_WIDTH; the commands' own widths are ignored.
    glLineWidth(LINE_WIDTH);
    glBegin(GL_LINES);
    for (const kgl_DrawCommand& line : pass.lines) {
        set_color(line.color);
        glVertex2f(line.line_start.x, line.line_start.y);
        glVertex2f(line.line_end.x, line.line_end.y);
    }
    glEnd();
    // White is restored only when lines were drawn.
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
}

void kgl_VideoDriver_OpenGL::_draw_command(const kgl_DrawCommand& command) {
    glPushMatrix();
    // Each shape is moved to its position inside a push/pop pair, so the modelview comes back
    // unchanged. Rotation and scale are not applied.
    glTranslatef(command.position.x, command.position.y, 0.0f);
    set_color(command.color);
    switch (command.kind) {
        case kgl_DrawCommand::RECT: {
            // The rect is centred on its position: a 40×20 rect has corners at ±20, ±10.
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
            // Seventeen rim vertices cover i = 0..16. The last one, at 2π, repeats the first and
            // closes the fan into 16 slices of 22.5°; 0.0625 is 1/16.
            for (int i = 0; i <= 16; ++i) {
                const float a = static_cast<float>(i) * 6.2831853f * 0.0625f;
                glVertex2f(std::cos(a) * command.radius, std::sin(a) * command.radius);
            }
            glEnd();
            break;
        case kgl_DrawCommand::POLYGON:
            glBegin(GL_POLYGON);
            // GL_POLYGON expects a convex outline; the points are relative to the command's
            // position.
            for (const kv_vec2& v : command.vertices) glVertex2f(v.x, v.y);
            glEnd();
            break;
        // TEXT draws nothing here, and LINE never reaches this switch, since add_to_pass files
        // lines separately.
        default: break;
    }
    glPopMatrix();
}

void kgl_VideoDriver_OpenGL::_bind(uint32_t id) {
    // A cache hit also skips enabling GL_TEXTURE_2D. That is why _draw_pass clears the cache
    // whenever it turns texturing off.
    if (id == _last_bound) return;
    glBindTexture(GL_TEXTURE_2D, id);
    glEnable(GL_TEXTURE_2D);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    // Counts only the binds that really happen; end_frame sets the count back to 0.
    ++_binds_this_frame;
    _last_bound = id;
}

void kgl_VideoDriver_OpenGL::draw_texture(const kgl_Texture& texture, kgl_Color tint) {
    // The params are taken and reset before any early return, so even a skipped draw uses them up.
    const kgl_DrawParams params = std::exchange(_draw_params, kgl_DrawParams());
    // Texture id 0 is skipped without a message, while kgl_draw_texture_rect checks it with
    // KV_FAIL_COND_NULL.
    if (texture.id == 0) return;
    KGL_REQUIRE_CONTEXT();
    _bind(texture.id);
    set_color(tint);

    // The quad is the texture's size in pixels, centred on the current origin.
    draw_quad(texture.width * 0.5f, texture.height * 0.5f, kgl_texture_range(params, texture));
}

void kgl_VideoDriver_OpenGL::kgl_draw_texture_rect(const kgl_Texture& p_tex, kgl_Color tint, kv_vec2 size,
                                                   int32_t wrap_mode) {
    const kgl_DrawParams params = std::exchange(_draw_params, kgl_DrawParams());
    KV_FAIL_COND_NULL(p_tex.id);
    KGL_REQUIRE_CONTEXT();
    _bind(p_tex.id);
    // The wrap mode is set on the bound texture on every draw and stays on that texture
    // afterwards.
    apply_wrap_mode(wrap_mode);
    set_color(tint);

    draw_quad(size.x * 0.5f, size.y * 0.5f, kgl_tiled_range(params, p_tex, size));
}

kgl_Texture kgl_VideoDriver_OpenGL::kgl_create_texture(const kv_str& path, int32_t wrap_mode) {
    kgl_Image image;
    // The file is decoded before the context check. Without a context, the decoded image is thrown
    // away and an empty texture with id 0 comes back.
    const uint8_t* pxl_data = kgl_load_image(path, image) ? image.rgba.data() : nullptr;
    KV_FAIL_COND_NULL_V(pxl_data, kgl_Texture());
    if (!kgl_context_alive()) return kgl_Texture();

    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    // Texels are sampled nearest, not blended.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    apply_wrap_mode(wrap_mode);
    // RGBA rows are always a multiple of 4 bytes, so alignment 4 never pads.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pxl_data);
    // The new texture is bound now, so the bind cache no longer tells the truth.
    _last_bound = 0;
    // The sum uses the file's channel count, so a 64×64 RGB file adds 12288 bytes.
    _texture_memory += static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height) *
                       static_cast<uint64_t>(image.channels);
    return {image.width, image.height, id};
}

void kgl_VideoDriver_OpenGL::kgl_delete_texture(const kgl_Texture& p_texture) {
    KV_FAIL_COND_NULL(p_texture.id);
    KGL_REQUIRE_CONTEXT();
    glDeleteTextures(1, &p_texture.id);
    // Clearing the cache makes sure a later texture that reuses this id gets bound.
    if (_last_bound == p_texture.id) _last_bound = 0;
}
