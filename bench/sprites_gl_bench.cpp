// 10,000 sprites sharing one texture drawn through the object tree and the GL driver, beside a
// raw OpenGL loop drawing the same textured quads. Needs an X display (run under xvfb-run);
// glFinish ends each frame so that the rasteriser's work is counted, not just queued.
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <vector>

#include "kavel/gm_sprite.h"
#include "kavel/kgl/kgl_video_gl.h"
#include "kavel/kv_display_glfw.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_wmgr.h"
#include "kavel/kv_wtree.h"

namespace {

constexpr int SPRITE_COUNT = 10000;
constexpr int TEXTURE_SIZE = 16;

kv_vec2 sprite_position(int i) {
    return {static_cast<float>((i * 37) % 624 + 8), static_cast<float>((i * 53) % 464 + 8)};
}

uint32_t make_texture() {
    std::vector<unsigned char> pixels(TEXTURE_SIZE * TEXTURE_SIZE * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7);
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, TEXTURE_SIZE, TEXTURE_SIZE, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return id;
}

// The window, driver and tree for one benchmark run; null display when there is no X server.
struct Scene {
    kgl_VideoDriver_OpenGL* driver = nullptr;
    kgl_Texture texture;
    bool ok = false;

    explicit Scene(bool with_tree) {
        driver = new kgl_VideoDriver_OpenGL();
        kv_wmgr_set_video_driver(driver);
        kv_wmgr_instantiate_display(new kv_Display_GLFW());
        kv_wmgr_open_window();
        ok = kgl_context_alive();
        if (!ok) return;
        kv_wmgr_set_vsync(false);
        texture = {TEXTURE_SIZE, TEXTURE_SIZE, make_texture()};
        if (!with_tree) return;
        wtree_init();
        for (int i = 0; i < SPRITE_COUNT; ++i) {
            auto* s = new gm_Sprite();
            s->set_texture(texture);
            s->position = sprite_position(i);
            wtree_get_root()->add_child(s);
        }
    }
    ~Scene() {
        if (wtree_get_root()) wtree_teardown();
        kv_wmgr_close_window();
        delete driver;
        kv_wmgr_set_video_driver(nullptr);
    }
};

void BM_TreeSprites(benchmark::State& state) {
    Scene scene(true);
    if (!scene.ok) {
        state.SkipWithError("no X display: run under xvfb-run");
        return;
    }
    for (auto _ : state) {
        wtree_frame_update();
        glFinish();
    }
    state.SetItemsProcessed(state.iterations() * SPRITE_COUNT);
}
BENCHMARK(BM_TreeSprites)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the same quads with one bind, one glBegin/glEnd pair and a colour per quad.
void BM_RawGlQuads(benchmark::State& state) {
    Scene scene(false);
    if (!scene.ok) {
        state.SkipWithError("no X display: run under xvfb-run");
        return;
    }
    const float h = TEXTURE_SIZE * 0.5f;
    for (auto _ : state) {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glLoadIdentity();
        glBindTexture(GL_TEXTURE_2D, scene.texture.id);
        glEnable(GL_TEXTURE_2D);
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        for (int i = 0; i < SPRITE_COUNT; ++i) {
            const kv_vec2 p = sprite_position(i);
            glColor4f(1, 1, 1, 1);
            glBegin(GL_QUADS);
            glTexCoord2f(0, 1);
            glVertex2f(p.x - h, p.y - h);
            glTexCoord2f(0, 0);
            glVertex2f(p.x - h, p.y + h);
            glTexCoord2f(1, 0);
            glVertex2f(p.x + h, p.y + h);
            glTexCoord2f(1, 1);
            glVertex2f(p.x + h, p.y - h);
            glEnd();
        }
        glFinish();
    }
    state.SetItemsProcessed(state.iterations() * SPRITE_COUNT);
}
BENCHMARK(BM_RawGlQuads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
