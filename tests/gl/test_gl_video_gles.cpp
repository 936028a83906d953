// The ES 3.0 driver against the fixed-function one in one real window (Xvfb with Mesa): the same
// frames through the object tree, the display and the UI, read back and compared pixel by pixel;
// the software matrix stack against GL's; batching; and no GL call once the context is gone.
#include <gtest/gtest.h>

#include <epoxy/gl.h>
#include <GLFW/glfw3.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "kavel/gm_object.h"
#include "kavel/kgl/kgl_video_gl.h"
#include "kavel/kgl/kgl_video_gles.h"
#include "kavel/kv_display_glfw.h"
#include "kavel/kv_imgui.h"
#include "kavel/kv_wmgr.h"
#include "kavel/kv_wtree.h"
#include "tests/support/gl_window.h"
#include "tests/support/test_env.h"

namespace {

constexpr int WIDTH = kv_Display_GLFW::INITIAL_WIDTH, HEIGHT = kv_Display_GLFW::INITIAL_HEIGHT;

const kd_Rgb RED{255, 0, 0}, GREEN{0, 255, 0}, BLUE{0, 0, 255}, YELLOW{255, 255, 0}, WHITE{255, 255, 255},
    CYAN{0, 255, 255}, ORANGE{255, 128, 0}, MAGENTA{255, 0, 255};

// Writes a w x h RGBA picture whose pixel (x, y), y = 0 the top row, is fn(x, y) with alpha.
template <typename Fn>
std::string write_png(const std::string& path, int w, int h, int alpha, Fn fn) {
    std::vector<unsigned char> data(static_cast<size_t>(w * h * 4));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const kd_Rgb c = fn(x, y);
            unsigned char* p = &data[static_cast<size_t>((y * w + x) * 4)];
            p[0] = static_cast<unsigned char>(c.r);
            p[1] = static_cast<unsigned char>(c.g);
            p[2] = static_cast<unsigned char>(c.b);
            p[3] = static_cast<unsigned char>(alpha);
        }
    EXPECT_NE(stbi_write_png(path.c_str(), w, h, 4, data.data(), w * 4), 0) << path;
    return path;
}

// The pictures of a scene, loaded by each driver for itself.
struct Textures {
    kgl_Texture quads;    // 16 x 16, a colour per quarter: shows turns and flips
    kgl_Texture stripes;  // 8 x 8 in four colours, tiled or clamped
    kgl_Texture glow;     // 8 x 8, half transparent
    std::string late_path;  // loaded during a frame
};

Textures load_textures(kgl_VideoDriver& vd, const std::string& dir) {
    const auto quarters = [](int x, int y) { return y < 8 ? (x < 8 ? RED : GREEN) : (x < 8 ? BLUE : YELLOW); };
    const auto cells = [](int x, int y) { return y < 4 ? (x < 4 ? BLUE : WHITE) : (x < 4 ? CYAN : ORANGE); };
    Textures t;
    t.quads = vd.kgl_create_texture(write_png(dir + "/quads.png", 16, 16, 255, quarters), 0);
    t.stripes = vd.kgl_create_texture(write_png(dir + "/stripes.png", 8, 8, 255, cells), 1);
    t.glow = vd.kgl_create_texture(write_png(dir + "/glow.png", 8, 8, 128, [](int, int) { return MAGENTA; }), 0);
    t.late_path = write_png(dir + "/late.png", 4, 4, 255, [](int x, int) { return x < 2 ? WHITE : BLUE; });
    return t;
}

void sprite(kgl_VideoDriver& vd, const kgl_Texture& t, kv_vec2 at, float angle, kv_vec2 scale,
            kgl_DrawParams params = {}, kgl_Color tint = {}, float depth = 0.0f) {
    vd.push_matrix();
    vd.apply_transform(at, angle, scale, depth);
    vd.set_draw_params(params);
    vd.draw_texture(t, tint);
    vd.pop_matrix();
}

void tiles(kgl_VideoDriver& vd, const kgl_Texture& t, kv_vec2 at, float angle, kv_vec2 size, int32_t wrap_mode,
           kgl_DrawParams params = {}) {
    vd.push_matrix();
    vd.apply_transform(at, angle, {1, 1}, 0.0f);
    vd.set_draw_params(params);
    vd.kgl_draw_texture_rect(t, {}, size, wrap_mode);
    vd.pop_matrix();
}

struct Scene {
    const char* name;
    kv_vec2 view_origin;
    kv_vec2 view_zoom;
    // Shapes queued before the frame, as the game's debug drawing queues them.
    void (*queue)(kgl_VideoDriver& vd);
    // Drawn by an object in the tree's draw pass, under the view.
    void (*draw)(kgl_VideoDriver& vd, const Textures& t);
};

void PrintTo(const Scene& scene, std::ostream* os) { *os << scene.name; }

void queue_nothing(kgl_VideoDriver&) {}

const Scene SCENES[] = {
    {"sprites", {-60, -40}, {1.5f, 1.25f}, queue_nothing,
     [](kgl_VideoDriver& vd, const Textures& t) {
         sprite(vd, t.quads, {60, 50}, 0.0f, {2, 2});
         sprite(vd, t.quads, {160, 60}, 30.0f, {3, 2}, {.flip_x = true});
         sprite(vd, t.quads, {260, 60}, 0.0f, {4, 4},
                {.flip_y = true, .region_enabled = true, .region = {4, 0, 12, 8}});
         sprite(vd, t.glow, {70, 60}, -15.0f, {5, 3}, {}, {1.0f, 0.5f, 0.5f, 0.75f});
         sprite(vd, t.quads, {120, 200}, 135.0f, {-2.5f, 1.5f}, {.flip_x = true, .flip_y = true}, {0.5f, 1, 1, 1});
     }},
    // One texture tiled, clamped, tiled again and left as it is, all in one batch: each quad
    // keeps the wrap mode of its own draw.
    {"tiles", {0, 0}, {1, 1}, queue_nothing,
     [](kgl_VideoDriver& vd, const Textures& t) {
         tiles(vd, t.stripes, {120, 100}, 0.0f, {100, 36}, 1);
         tiles(vd, t.stripes, {120, 200}, 0.0f, {60, 60}, 0);
         tiles(vd, t.stripes, {300, 100}, 20.0f, {52, 20}, 1, {.flip_x = true, .flip_y = true});
         tiles(vd, t.stripes, {300, 220}, 0.0f, {40, 40}, 2);
     }},
    // Lines stay LINE_WIDTH window pixels wide under the zoom; shapes are not turned.
    {"shapes", {20, 10}, {2, 2},
     [](kgl_VideoDriver& vd) {
         vd.queue_rect({80, 60}, {40, 30}, {1, 0, 1, 1}, 45.0f, {1, 1});
         vd.queue_circle({150, 60}, 25.0f, {0, 1, 1, 1}, {1, 1});
         vd.queue_circle({170, 80}, 20.0f, {1, 1, 0, 0.5f}, {1, 1});
         vd.queue_polygon({{0, -30}, {28, -9}, {18, 24}, {-18, 24}, {-28, -9}}, {0, 1, 0, 1}, {60, 150}, 0.0f, {1, 1});
         vd.queue_line({20, 120}, {200, 120}, 1.0f, {0, 0, 1, 1}, {1, 1});
         vd.queue_line({220, 20}, {220, 200}, 1.0f, {0, 1, 0, 1}, {1, 1});
         vd.queue_line({30, 30}, {200, 190}, 1.0f, {1, 0, 0, 1}, {1, 1});
         vd.queue_line({240, 20}, {260, 200}, 1.0f, {1, 1, 1, 1}, {1, 1});
         vd.set_next_on_top();
         vd.queue_rect({100, 100}, {16, 16}, {1, 1, 1, 1}, 0.0f, {1, 1});
         vd.set_next_on_top();
         vd.queue_line({10, 200}, {250, 210}, 1.0f, {1, 0.5f, 0, 1}, {1, 1});
     },
     [](kgl_VideoDriver& vd, const Textures& t) {
         sprite(vd, t.quads, {100, 100}, 0.0f, {3, 3});
         sprite(vd, t.glow, {150, 60}, 10.0f, {3, 3});
     }},
    // Nearer is larger z: a sprite in front keeps its place over later ones, one behind is
    // hidden by the shape flushed before it, and a loaded matrix replaces the view.
    {"depth", {0, 0}, {1, 1},
     [](kgl_VideoDriver& vd) { vd.queue_rect({320, 240}, {200, 120}, {0.5f, 0.5f, 0.5f, 1}, 0.0f, {1, 1}); },
     [](kgl_VideoDriver& vd, const Textures& t) {
         sprite(vd, t.quads, {260, 240}, 0.0f, {5, 5}, {}, {}, 4.0f);
         sprite(vd, t.stripes, {300, 240}, 0.0f, {8, 8});
         sprite(vd, t.quads, {400, 260}, 20.0f, {5, 5}, {}, {}, -4.0f);
         vd.push_matrix();
         vd.translate({120, 380});
         vd.translate_depth(2.0f);
         vd.rotate(-30.0f);
         vd.scale({4, 2});
         vd.draw_texture(t.quads, {});
         vd.pop_matrix();
         vd.push_matrix();
         kv_mat4 fixed;  // row-major: a shear at window pixel (560, 80)
         fixed.m[1] = 0.5f;
         fixed.m[3] = 560.0f;
         fixed.m[5] = 3.0f;
         fixed.m[7] = 80.0f;
         vd.load_matrix(fixed);
         vd.draw_texture(t.quads, {});
         vd.pop_matrix();
     }},
    // A texture loaded in the middle of a batch, drawn and deleted again within the frame.
    {"texture_life", {0, 0}, {1, 1}, queue_nothing,
     [](kgl_VideoDriver& vd, const Textures& t) {
         sprite(vd, t.quads, {100, 100}, 0.0f, {4, 4});
         const kgl_Texture late = vd.kgl_create_texture(t.late_path, 1);
         sprite(vd, late, {200, 100}, 0.0f, {10, 10});
         sprite(vd, t.quads, {300, 100}, 0.0f, {4, 4});
         sprite(vd, late, {400, 100}, 45.0f, {10, 10});
         vd.kgl_delete_texture(late);
         sprite(vd, t.quads, {500, 100}, 0.0f, {4, 4});
     }},
};

// Draws the scene in the tree's draw pass, under the view like any object.
class SceneNode : public gm_Object {
public:
    SceneNode() { not_drawn = false; }
    std::function<void()> draw;
    void _update() override {
        if (draw) draw();
    }
};

// A UI element over the frame. The UI renders after the driver's end of frame, in the GL state
// the driver hands back.
constexpr kv_vec2 UI_CENTRE{560, 440}, UI_SIZE{120, 40};
class UiBar : public gm_OverlayObject {
public:
    void _update() override {
        kv_imgui_draw_progress(UI_CENTRE, UI_SIZE, 0.5f, 2.0f, {0.1f, 0.1f, 0.1f, 1}, {1, 0.5f, 0, 1}, {1, 1, 1, 1});
    }
};

struct Frame {
    std::vector<unsigned char> rgba;  // top row first
    int32_t binds = 0;

    kd_Rgb at(int x, int y) const {
        const unsigned char* p = &rgba[static_cast<size_t>((y * WIDTH + x) * 4)];
        return {p[0], p[1], p[2]};
    }
};

class GlesTest : public kd_GLWindowTest {
protected:
    kgl_VideoDriver* create_driver() override { return new kgl_VideoDriver_GLES(); }
    kgl_VideoDriver_GLES* gles() const { return static_cast<kgl_VideoDriver_GLES*>(video); }
};

class GlesSceneTest : public GlesTest, public ::testing::WithParamInterface<Scene> {
protected:
    // One frame as the game draws it: the tree's pass with the view, the driver's end of frame
    // and the UI over it, read back before the swap.
    template <typename Driver>
    Frame render(Driver& vd, const Textures& t) {
        const Scene& scene = GetParam();
        kv_wmgr_set_video_driver(&vd);
        vd.set_view_origin(scene.view_origin);
        vd.set_view_zoom(scene.view_zoom);
        scene.queue(vd);
        node->draw = [&] { scene.draw(vd, t); };
        display->begin_frame();
        wtree_frame_update();
        Frame frame;
        frame.binds = vd.get_binds_this_frame();
        vd.end_frame();
        kv_imgui_render_draw_data();
        frame.rgba.resize(static_cast<size_t>(WIDTH * HEIGHT * 4));
        std::vector<unsigned char> rows(frame.rgba.size());
        glReadPixels(0, 0, WIDTH, HEIGHT, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
        const size_t row = static_cast<size_t>(WIDTH * 4);
        for (int y = 0; y < HEIGHT; ++y)
            std::copy_n(&rows[static_cast<size_t>(HEIGHT - 1 - y) * row], row,
                        &frame.rgba[static_cast<size_t>(y) * row]);
        display->present();
        node->draw = nullptr;
        kv_wmgr_set_video_driver(video);
        return frame;
    }

    void save(const Frame& frame, const std::string& driver_name) {
        const std::filesystem::path out = std::filesystem::path(KD_BINARY_DIR) / "artifacts" /
                                          (driver_name + "_scene_" + GetParam().name + ".png");
        std::filesystem::create_directories(out.parent_path());
        // The window shows no alpha. The first clear leaves it at 0 (clear_frame sets its colour
        // for the next clear), which a picture viewer would show as transparent.
        std::vector<unsigned char> opaque = frame.rgba;
        for (size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
        EXPECT_NE(stbi_write_png(out.c_str(), WIDTH, HEIGHT, 4, opaque.data(), WIDTH * 4), 0) << out;
    }

    SceneNode* node = nullptr;
    kd_TempDir dir;
};

}  // namespace

TEST_P(GlesSceneTest, DrawsTheFixedFunctionDriversPicture) {
    node = new SceneNode();
    wtree_get_root()->add_child(node);
    wtree_get_root()->add_child(new UiBar());

    kgl_VideoDriver_OpenGL reference;
    reference.kgl_init();
    reference.resize(WIDTH, HEIGHT);
    const Textures gles_textures = load_textures(*gles(), dir.path());
    const Textures reference_textures = load_textures(reference, dir.path());

    // The ES driver draws first, so that the fixed-function frame after it also shows that the
    // GL state was handed back in order.
    const Frame gles_frame = render(*gles(), gles_textures);
    const Frame fixed_frame = render(reference, reference_textures);
    save(gles_frame, "gles");
    save(fixed_frame, "fixed");

    EXPECT_EQ(gles_frame.binds, fixed_frame.binds);
    EXPECT_EQ(gles()->get_texture_memory(), reference.get_texture_memory());
    EXPECT_PRED2(kd_near, gles_frame.at(static_cast<int>(UI_CENTRE.x) - 30, static_cast<int>(UI_CENTRE.y)), ORANGE)
        << "the UI's bar over the frame";

    // The two pipelines round differently (vertices are transformed on the CPU here, by GL's
    // combined matrix there), so a pixel centre within rounding of an edge or of a texel boundary
    // may fall either way, though none does on llvmpipe today. A differing pixel must lie on an
    // edge of the expected picture, and few may differ.
    const auto differ = [](kd_Rgb a, kd_Rgb b) { return !kd_near(a, b); };
    int scene_pixels = 0, edge_differences = 0, inner_differences = 0;
    const kd_Rgb background = fixed_frame.at(0, 0);
    for (int y = 0; y < HEIGHT; ++y)
        for (int x = 0; x < WIDTH; ++x) {
            const kd_Rgb want = fixed_frame.at(x, y);
            if (differ(want, background)) ++scene_pixels;
            if (!differ(gles_frame.at(x, y), want)) continue;
            bool on_edge = false;
            for (int dy = -1; dy <= 1 && !on_edge; ++dy)
                for (int dx = -1; dx <= 1 && !on_edge; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    on_edge = nx >= 0 && ny >= 0 && nx < WIDTH && ny < HEIGHT && differ(fixed_frame.at(nx, ny), want);
                }
            if (on_edge) {
                ++edge_differences;
            } else {
                ++inner_differences;
                if (inner_differences <= 5)
                    ADD_FAILURE() << "at " << x << "," << y << ": " << gles_frame.at(x, y) << " instead of " << want;
            }
        }
    EXPECT_GT(scene_pixels, 3000) << "the scene must draw something to compare";
    EXPECT_EQ(inner_differences, 0);
    EXPECT_LE(edge_differences, scene_pixels / 1000) << "of " << scene_pixels << " scene pixels";

}

INSTANTIATE_TEST_SUITE_P(Scenes, GlesSceneTest, ::testing::ValuesIn(SCENES),
                         [](const ::testing::TestParamInfo<Scene>& info) { return std::string(info.param.name); });

TEST_F(GlesTest, MatrixStackFollowsTheFixedFunctionDriver) {
    kgl_VideoDriver_OpenGL reference;
    reference.kgl_init();
    reference.resize(WIDTH, HEIGHT);
    kv_mat4 loaded;  // row-major, with a projective row
    for (int i = 0; i < 16; ++i) loaded.m[i] = static_cast<float>(i % 5) - 1.5f;
    loaded.m[15] = 2.0f;

    const struct {
        const char* what;
        std::function<void(kgl_VideoDriver&)> apply;
    } steps[] = {
        {"after the window opened", [](kgl_VideoDriver&) {}},
        {"view",
         [](kgl_VideoDriver& vd) {
             vd.reset_modelview();
             vd.push_matrix();
             vd.set_view_origin({-35, 12.5f});
             vd.set_view_zoom({1.5f, 0.75f});
             vd.apply_view();
         }},
        {"transform with depth", [](kgl_VideoDriver& vd) { vd.apply_transform({40, -20}, 33.0f, {2, -0.5f}, 3.0f); }},
        {"translate", [](kgl_VideoDriver& vd) { vd.translate({7.25f, -3}); }},
        {"rotate", [](kgl_VideoDriver& vd) { vd.rotate(-121.0f); }},
        {"scale", [](kgl_VideoDriver& vd) { vd.scale({0.25f, 4}); }},
        {"depth", [](kgl_VideoDriver& vd) { vd.translate_depth(-2.5f); }},
        {"push and load",
         [&](kgl_VideoDriver& vd) {
             vd.push_matrix();
             vd.load_matrix(loaded);
         }},
        {"transform after the load", [](kgl_VideoDriver& vd) { vd.apply_transform({3, 4}, 90.0f, {1, 2}, 1.0f); }},
        {"pop to the depth step", [](kgl_VideoDriver& vd) { vd.pop_matrix(); }},
        {"pop to the start", [](kgl_VideoDriver& vd) { vd.pop_matrix(); }},
        {"pop on an empty stack keeps the matrix",
         [](kgl_VideoDriver& vd) {
             vd.translate({5, 6});
             vd.pop_matrix();
         }},
        {"resize starts over", [](kgl_VideoDriver& vd) { vd.resize(WIDTH, HEIGHT); }},
    };
    for (const auto& step : steps) {
        step.apply(reference);
        step.apply(*gles());
        const kv_mat4 want = reference.get_modelview_matrix();
        const kv_mat4 got = gles()->get_modelview_matrix();
        for (int i = 0; i < 16; ++i)
            EXPECT_NEAR(got.m[i], want.m[i], 1e-4f * std::max(1.0f, std::abs(want.m[i])))
                << step.what << ", element " << i;
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_STACK_UNDERFLOW)) << "the reference did pop an empty stack";
}

TEST_F(GlesTest, BatchesByTextureAndHandsTheGlStateBack) {
    kd_TempDir dir;
    const Textures t = load_textures(*gles(), dir.path());
    gles()->end_frame();
    gles()->clear_frame();
    gles()->queue_rect({10, 10}, {4, 4}, {}, 0.0f, {1, 1});
    gles()->queue_line({0, 0}, {10, 10}, 1.0f, {}, {1, 1});
    gles()->flush();
    EXPECT_EQ(gles()->get_draw_calls_this_frame(), 1) << "shapes and lines together";
    for (int i = 0; i < 300; ++i) sprite(*gles(), t.quads, {static_cast<float>(i), 20}, static_cast<float>(i), {1, 1});
    for (int i = 0; i < 300; ++i) tiles(*gles(), t.stripes, {static_cast<float>(i), 60}, 0.0f, {20, 10}, 1);
    for (int i = 0; i < 300; ++i) sprite(*gles(), t.glow, {static_cast<float>(i), 100}, 0.0f, {1, 1});
    gles()->flush_on_top();
    EXPECT_EQ(gles()->get_draw_calls_this_frame(), 4);
    EXPECT_EQ(gles()->get_binds_this_frame(), 3);
    // More quads than the first vertex store holds: it grows and they stay one draw, whose last
    // quad (the only one not tinted black) lands on top.
    for (int i = 0; i < 5000; ++i)
        sprite(*gles(), t.quads, {320, 300}, 0.0f, {1, 1}, {}, i < 4999 ? kgl_Color{0, 0, 0, 1} : kgl_Color{});
    gles()->flush_on_top();
    EXPECT_EQ(gles()->get_draw_calls_this_frame(), 5);
    EXPECT_EQ(pixel(316, 296), RED);
    gles()->end_frame();
    EXPECT_EQ(gles()->get_draw_calls_this_frame(), 0) << "counted per frame";
    GLint program = -1, vertex_array = -1, buffer = -1;
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertex_array);
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &buffer);
    EXPECT_EQ(program, 0);
    EXPECT_EQ(vertex_array, 0);
    EXPECT_EQ(buffer, 0);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GlesTest, NoGlCallOnceTheContextIsGone) {
    kd_TempDir dir;
    const Textures t = load_textures(*gles(), dir.path());
    // Left over when the window goes: a batch not yet drawn and queued shapes.
    gles()->draw_texture(t.quads, {});
    gles()->queue_rect({10, 10}, {4, 4}, {}, 0.0f, {1, 1});
    gles()->set_next_on_top();
    gles()->queue_circle({10, 10}, 4.0f, {}, {1, 1});
    kv_wmgr_close_window();
    ASSERT_FALSE(kgl_context_alive());

    // A context the driver does not know of: any GL call it made now would land here.
    ASSERT_TRUE(glfwInit());
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* bystander = glfwCreateWindow(64, 64, "bystander", nullptr, nullptr);
    ASSERT_NE(bystander, nullptr);
    glfwMakeContextCurrent(bystander);
    glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);

    kgl_VideoDriver& vd = *gles();
    vd.kgl_init();
    vd.resize(10, 10);
    vd.clear_frame();
    vd.flush();
    vd.push_matrix();
    vd.apply_view();
    vd.draw_texture(t.quads, {});
    vd.kgl_draw_texture_rect(t.stripes, {}, {30, 30}, 0);
    vd.flush_on_top();
    vd.pop_matrix();
    vd.end_frame();
    EXPECT_EQ(vd.get_modelview_matrix(), kv_mat4());
    EXPECT_EQ(vd.kgl_create_texture(t.late_path, 0).id, 0u);
    vd.kgl_delete_texture(t.glow);
    delete video;
    video = nullptr;
    kv_wmgr_set_video_driver(nullptr);

    GLfloat clear[4] = {};
    glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
    EXPECT_FLOAT_EQ(clear[0], 0.25f);
    EXPECT_FLOAT_EQ(clear[2], 0.75f);
    GLint viewport[4] = {}, program = -1, vertex_array = -1, buffer = -1, texture = -1;
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 64);
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertex_array);
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &buffer);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
    EXPECT_EQ(program, 0);
    EXPECT_EQ(vertex_array, 0);
    EXPECT_EQ(buffer, 0);
    EXPECT_EQ(texture, 0);
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
    EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
    EXPECT_FALSE(glIsTexture(t.quads.id));
    unsigned char p[4] = {};
    glReadPixels(32, 32, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
    EXPECT_EQ((kd_Rgb{p[0], p[1], p[2]}), (kd_Rgb{64, 128, 191}));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    glfwDestroyWindow(bystander);
    glfwTerminate();
}
