// 10,000 sprites sharing one texture drawn through the object tree and the GL driver, beside a
// raw OpenGL loop drawing the same textured quads, and the ratio of the two. Needs an X display
// (run under xvfb-run); glFinish ends each frame so that the rasteriser's work is counted, not
// just queued.
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <cstdio>
#include <map>
#include <string>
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

// One window and GL context for the whole program, closed at exit. Closing it between the
// benchmarks would drop the program's only connection to the X server, and Xvfb as xvfb-run
// starts it resets when its last client leaves: the next window then often failed to open.
struct GlWindow {
    kgl_VideoDriver_OpenGL driver;
    kgl_Texture texture;
    bool ok = false;

    GlWindow() {
        kv_wmgr_set_video_driver(&driver);
        kv_wmgr_instantiate_display(new kv_Display_GLFW());
        kv_wmgr_open_window();
        ok = kgl_context_alive();
        if (!ok) return;
        kv_wmgr_set_vsync(false);
        texture = {TEXTURE_SIZE, TEXTURE_SIZE, make_texture()};
    }
    ~GlWindow() {
        kv_wmgr_close_window();
        kv_wmgr_set_video_driver(nullptr);
    }
};

GlWindow& gl_window() {
    static GlWindow window;
    return window;
}

// The object tree of one benchmark run: SPRITE_COUNT sprites sharing the window's texture.
struct SpriteTree {
    explicit SpriteTree(const kgl_Texture& texture) {
        wtree_init();
        for (int i = 0; i < SPRITE_COUNT; ++i) {
            auto* s = new gm_Sprite();
            s->set_texture(texture);
            s->position = sprite_position(i);
            wtree_get_root()->add_child(s);
        }
    }
    ~SpriteTree() { wtree_teardown(); }
};

void BM_TreeSprites(benchmark::State& state) {
    const GlWindow& window = gl_window();
    if (!window.ok) {
        state.SkipWithError("no X display: run under xvfb-run");
        return;
    }
    const SpriteTree tree(window.texture);
    for (auto _ : state) {
        wtree_frame_update();
        glFinish();
    }
    state.SetItemsProcessed(state.iterations() * SPRITE_COUNT);
}
BENCHMARK(BM_TreeSprites)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the same quads with one bind, one glBegin/glEnd pair and a colour per quad.
void BM_RawGlQuads(benchmark::State& state) {
    const GlWindow& window = gl_window();
    if (!window.ok) {
        state.SkipWithError("no X display: run under xvfb-run");
        return;
    }
    const float h = TEXTURE_SIZE * 0.5f;
    for (auto _ : state) {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glLoadIdentity();
        glBindTexture(GL_TEXTURE_2D, window.texture.id);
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

// The console table, plus the mean real time per frame of each benchmark for the ratio line.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            Mean& mean = _means[run.run_name.function_name];
            mean.sum += run.GetAdjustedRealTime();
            ++mean.count;
        }
    }

    // Milliseconds per frame, or a negative value when the benchmark never ran.
    double mean_ms(const std::string& name) const {
        const auto it = _means.find(name);
        return it == _means.end() ? -1.0 : it->second.sum / it->second.count;
    }

private:
    struct Mean {
        double sum = 0.0;
        int count = 0;
    };
    std::map<std::string, Mean> _means;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double tree = reporter.mean_ms("BM_TreeSprites");
    const double raw = reporter.mean_ms("BM_RawGlQuads");
    if (tree < 0.0 || raw <= 0.0)
        std::printf("%d sprites: ratio not measured (the %s half did not run)\n", SPRITE_COUNT,
                    tree < 0.0 ? "tree" : "raw GL");
    else
        std::printf("%d sprites: tree %.1f ms, raw GL %.1f ms per frame, ratio %.2fx (goal <= 1.5x)\n", SPRITE_COUNT,
                    tree, raw, tree / raw);
    return 0;
}
