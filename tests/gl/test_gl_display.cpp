// The real window, GL driver and UI under an X server (Xvfb with Mesa in the test script):
// scenes are drawn through the object tree and read back pixel by pixel.
// GoogleTest comes before Xlib, whose macros (None, Bool) would break its templates.
#include <gtest/gtest.h>

#include <epoxy/gl.h>
#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>


#include <filesystem>

#include "kavel/gm_sprite.h"
#include "kavel/kgl/kgl_video_gl.h"
#include "kavel/kv_display_glfw.h"
#include "kavel/kv_imgui.h"
#include "kavel/kv_input.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_wmgr.h"
#include "kavel/kv_wtree.h"
#include "tests/support/gl_window.h"
#include "tests/support/test_env.h"

// GLFW's native-access functions; its glfw3native.h would also need the XRandR headers.
extern "C" {
// Both are resolved at link time from the GLFW library, and with C linkage nothing checks that
// these signatures match its own, so they must be kept identical by hand.
Display* glfwGetX11Display(void);
Window glfwGetX11Window(GLFWwindow* window);
}

namespace {

// Writes a w x h image whose pixel colour comes from fn(x, y) (y = 0 is the top row).
template <typename Fn>
std::string write_image(const std::string& path, int w, int h, int channels, Fn fn) {
    // One byte per channel, rows stored top first with no padding, so the stride handed to the PNG
    // writer is w * channels.
    std::vector<unsigned char> data(static_cast<size_t>(w * h * channels));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const kd_Rgb c = fn(x, y);
            // The pixel (x, y) starts at (y * w + x) * channels; for w = 16 and four channels, (3,
            // 2) starts at byte (2 * 16 + 3) * 4 = 140.
            unsigned char* p = &data[static_cast<size_t>((y * w + x) * channels)];
            p[0] = static_cast<unsigned char>(c.r);
            p[1] = static_cast<unsigned char>(c.g);
            p[2] = static_cast<unsigned char>(c.b);
            // Four-channel images get a fully opaque alpha, so blending leaves the written colour
            // as it is; three-channel ones have no alpha byte at all.
            if (channels == 4) p[3] = 255;
        }
    // The stb writers return non-zero on success; ok stays 0 for any extension other than these
    // three, and the expectation then fails with the path.
    int ok = 0;
    if (path.ends_with(".png")) ok = stbi_write_png(path.c_str(), w, h, channels, data.data(), w * channels);
    if (path.ends_with(".bmp")) ok = stbi_write_bmp(path.c_str(), w, h, channels, data.data());
    // 100 is the top of the quality range stb accepts.
    if (path.ends_with(".jpg")) ok = stbi_write_jpg(path.c_str(), w, h, channels, data.data(), 100);
    EXPECT_NE(ok, 0) << path;
    return path;
}

// Builds on kd_GLWindowTest, whose display, driver and pixel() the tests use; each test gets a
// fresh fixture, so the images it writes go to its own temporary directory.
class GlDisplayTest : public kd_GLWindowTest {
protected:
    // One whole frame in the game's order: begin_frame before the tree update draws into it, then
    // present, which swaps and runs the event poll. Tests that read pixels stop before present.
    void frame() {
        display->begin_frame();
        wtree_frame_update();
        display->present();
    }
    // The sprite goes under the root when no parent is given; the raw pointer is returned so the
    // test can change its fields after adding it.
    gm_Sprite* sprite(const kgl_Texture& t, kv_vec2 at, gm_Object* parent = nullptr) {
        auto* s = new gm_Sprite();
        s->set_texture(t);
        s->position = at;
        (parent ? parent : wtree_get_root())->add_child(s);
        return s;
    }

    kd_TempDir dir;
};

// BLACK is what the scene test expects wherever nothing is drawn.
const kd_Rgb BLACK{0, 0, 0}, RED{255, 0, 0}, GREEN{0, 255, 0}, BLUE{0, 0, 255}, YELLOW{255, 255, 0}, WHITE{255, 255, 255},
    MAGENTA{255, 0, 255}, CYAN{0, 255, 255};

}  // namespace

TEST_F(GlDisplayTest, WindowOpensWithItsTitleSizeAndCompleteOffscreenTarget) {
    Display* x = glfwGetX11Display();
    char* title = nullptr;
    // XFetchName returns zero when the window has no name, so the assertion stops before title is
    // read; the string it fills must be freed with XFree.
    ASSERT_NE(XFetchName(x, glfwGetX11Window(display->get_window_handle()), &title), 0);
    EXPECT_STREQ(title, "Keldrift Client (native)");
    XFree(title);
    EXPECT_EQ(display->get_window_size(), (kv_vec2{640, 480}));
    EXPECT_EQ(driver->get_viewport_size(), (kv_vec2{640, 480}));
    EXPECT_GT(display->get_monitor_size().x, 0.0f);
    EXPECT_TRUE(kv_imgui_active());
    // 96 is the code of the grave accent character, which GLFW also uses as the key code of that
    // key.
    EXPECT_EQ(kv_input_key_code("KEY_GRAVE_ACCENT"), 96);

    ASSERT_NE(driver->get_offscreen_framebuffer(), 0u);
    ASSERT_NE(driver->get_offscreen_texture(), 0u);
    glBindFramebuffer(GL_FRAMEBUFFER, driver->get_offscreen_framebuffer());
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    GLint width = 0;
    glBindTexture(GL_TEXTURE_2D, driver->get_offscreen_texture());
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    // The offscreen texture is 1920 wide while the window is 640, so its size does not follow the
    // window.
    EXPECT_EQ(width, 1920);
    // Binds the window's framebuffer again so later drawing does not land in the offscreen target.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);

    // A zero size (iconified) keeps the last viewport.
    driver->resize(0, 0);
    EXPECT_EQ(driver->get_viewport_size(), (kv_vec2{640, 480}));
}

TEST_F(GlDisplayTest, TexturesLoadFromEachFormatAndCountTheirMemory) {
    const auto solid = [](kd_Rgb c) { return [c](int, int) { return c; }; };
    const kgl_Texture png = driver->kgl_create_texture(write_image(dir.path() + "/a.png", 16, 8, 4, solid(RED)), 0);
    const kgl_Texture bmp = driver->kgl_create_texture(write_image(dir.path() + "/b.bmp", 4, 4, 3, solid(GREEN)), 1);
    const kgl_Texture jpg = driver->kgl_create_texture(write_image(dir.path() + "/c.jpg", 8, 8, 3, solid(BLUE)), 0);
    EXPECT_EQ(png.width, 16);
    EXPECT_EQ(png.height, 8);
    EXPECT_NE(png.id, 0u);
    EXPECT_NE(bmp.id, 0u);
    EXPECT_NE(jpg.id, 0u);
    // Memory is width * height * channels per file: 16 * 8 * 4 = 512, 4 * 4 * 3 = 48 and 8 * 8 * 3
    // = 192, 752 bytes in all.
    EXPECT_EQ(driver->get_texture_memory(), 16u * 8 * 4 + 4u * 4 * 3 + 8u * 8 * 3);

    // The driver reports failures on stdout, so capturing it is how the messages are checked.
    kd_StdoutCapture cap;
    cap.start();
    const kgl_Texture missing = driver->kgl_create_texture(dir.path() + "/none.png", 0);
    // Deleting the empty texture is reported rather than done, so the memory count below stays at
    // 752.
    driver->kgl_delete_texture(missing);
    const std::string out = cap.stop();
    EXPECT_EQ(missing.id, 0u);
    EXPECT_NE(out.find("kgl_create_texture(): Function failed! [COND_NULL: pxl_data]"), std::string::npos) << out;
    EXPECT_NE(out.find("(Returning 'kgl_Texture()')"), std::string::npos);
    EXPECT_NE(out.find("kgl_delete_texture(): Function failed! [COND_NULL: p_texture.id]"), std::string::npos);
    EXPECT_EQ(driver->get_texture_memory(), 16u * 8 * 4 + 4u * 4 * 3 + 8u * 8 * 3);

    // The bind cache: one bind for two draws of one texture, again after a flush.
    driver->end_frame();
    driver->draw_texture(png, {});
    driver->draw_texture(png, {});
    EXPECT_EQ(driver->get_binds_this_frame(), 1);
    // The flush drops the cached binding, so the next draw of the same texture binds it again and
    // the count reaches 2.
    driver->flush();
    driver->draw_texture(png, {});
    EXPECT_EQ(driver->get_binds_this_frame(), 2);
}

TEST_F(GlDisplayTest, SceneIsDrawnWithTransformsTilingShapesAndOnTopLayer) {
    const auto solid = [](kd_Rgb c) { return [c](int, int) { return c; }; };
    const kgl_Texture red = driver->kgl_create_texture(write_image(dir.path() + "/red.png", 16, 16, 4, solid(RED)), 0);
    const kgl_Texture green =
        driver->kgl_create_texture(write_image(dir.path() + "/green.png", 20, 10, 4, solid(GREEN)), 0);
    // Top half blue, bottom half yellow: shows which way up the texture is drawn.
    const kgl_Texture halves = driver->kgl_create_texture(
        write_image(dir.path() + "/halves.bmp", 8, 8, 3, [](int, int y) { return y < 4 ? BLUE : YELLOW; }), 0);
    // Left half blue, right half white, tiled across a wider rectangle.
    const kgl_Texture stripes = driver->kgl_create_texture(
        write_image(dir.path() + "/stripes.png", 8, 8, 4, [](int x, int) { return x < 4 ? BLUE : WHITE; }), 1);

    sprite(red, {100, 100});
    gm_Sprite* faded = sprite(red, {100, 200});
    faded->colour = {1, 1, 1, 0.5f};
    gm_Sprite* parent = sprite(red, {300, 100});
    parent->rotation = 90.0f;
    sprite(green, {50, 0}, parent);  // lands at (300, 150), turned upright: 10 wide, 20 tall
    gm_Sprite* upright = sprite(halves, {400, 100});
    // Scale 2 makes the 8 x 8 picture 16 x 16 around (400, 100), spanning 392 to 408, which the
    // points at 393 and 406 check.
    upright->node_scale = {2, 2};
    auto* tiles = new gm_SpriteRect();
    tiles->set_texture(stripes);
    // Wrap mode 1 repeats the 8 px picture across the 32 px rectangle: four tiles from x 184 to
    // 216, so tile 1 is blue at 184 to 188 and white at 188 to 192, and tile 4 blue at 208 to 212.
    tiles->wrap_mode = 1;
    tiles->rect_size = {32, 8};
    tiles->position = {200, 300};
    wtree_get_root()->add_child(tiles);

    // Shapes queued before the frame lie beneath the sprites; an on-top one above them.
    driver->queue_rect({300, 100}, {40, 40}, {1, 0, 1, 1}, 45.0f, {1, 1});  // rotation is not applied
    driver->queue_circle({500, 200}, 20.0f, {0, 1, 1, 1}, {1, 1});
    driver->set_next_on_top();
    // The 6 x 6 rect covers 97 to 103 around (100, 100), so x 106 still shows the red sprite,
    // which spans 92 to 108.
    driver->queue_rect({100, 100}, {6, 6}, {1, 1, 1, 1}, 0.0f, {1, 1});
    // An on-top triangle queued before a normal square: each draws its own points.
    driver->set_next_on_top();
    driver->queue_polygon({{560, 380}, {600, 380}, {560, 420}}, {1, 1, 0, 1}, {0, 0}, 0.0f, {1, 1});
    driver->queue_polygon({{500, 300}, {540, 300}, {540, 340}, {500, 340}}, {0, 1, 0, 1}, {0, 0}, 0.0f, {1, 1});
    driver->queue_line({20, 450}, {200, 450}, 1.0f, {0, 0, 1, 1}, {1, 1});
    // All six calls count, the two on-top ones included.
    EXPECT_EQ(driver->get_queued_count(), 6u);

    // The frame is drawn but not presented, so pixel() reads what it rendered.
    display->begin_frame();
    wtree_frame_update();
    // The tint's expected red is 255 * 0.5 over the black background, about 128.
    const struct {
        int x, y;
        kd_Rgb expected;
        const char* what;
    } points[] = {
        {100, 100, WHITE, "on-top rect over the sprite"},
        {106, 100, RED, "sprite beside the on-top rect"},
        {110, 100, BLACK, "outside the 16 px sprite"},
        {100, 200, {128, 0, 0}, "half-transparent tint"},
        {300, 100, RED, "parent sprite over the queued rect"},
        {315, 100, MAGENTA, "queued rect around the parent, axis-aligned"},
        {318, 118, MAGENTA, "corner of the queued rect (a turned one would miss it)"},
        {300, 150, GREEN, "rotated child"},
        {300, 158, GREEN, "rotated child, turned upright"},
        {308, 150, BLACK, "rotated child is 10 wide"},
        {400, 96, BLUE, "top half of the image at the top"},
        {400, 104, YELLOW, "bottom half at the bottom"},
        {393, 93, BLUE, "node scale 2 doubles the size"},
        {406, 106, YELLOW, "node scale 2 doubles the size"},
        {186, 300, BLUE, "tile 1 left"},
        {190, 300, WHITE, "tile 1 right"},
        {210, 300, BLUE, "tile 4 left"},
        {214, 300, WHITE, "tile 4 right"},
        {500, 200, CYAN, "circle"},
        {520, 320, GREEN, "normal polygon"},
        {565, 385, YELLOW, "on-top polygon"},
        {595, 415, BLACK, "outside the on-top triangle"},
        {100, 450, BLUE, "line, 5 px wide"},
        {100, 452, BLUE, "line, 5 px wide"},
        {100, 460, BLACK, "below the line"},
    };
    // When kd_near rejects a colour, EXPECT_PRED2 prints both colours, and the streamed text names
    // the point.
    for (const auto& p : points) EXPECT_PRED2(kd_near, pixel(p.x, p.y), p.expected) << p.what << " at " << p.x << "," << p.y;
    display->present();
    // Presenting empties both queues, so no shape carries over into the next frame.
    EXPECT_EQ(driver->get_queued_count(), 0u);
    EXPECT_EQ(driver->get_on_top_count(), 0u);
}

TEST_F(GlDisplayTest, GraveKeyReachesTheInputStateAndTogglesTheConsole) {
    Display* x = glfwGetX11Display();
    const Window window = glfwGetX11Window(display->get_window_handle());
    // Sends a synthetic grave key event straight to the window; XSync waits until the server has
    // handled it, so the next event poll sees it. The times put each press before its release.
    const auto send = [&](int type, unsigned long time) {
        XKeyEvent ev{};
        ev.type = type;
        ev.display = x;
        ev.window = window;
        ev.root = DefaultRootWindow(x);
        ev.time = time;
        ev.same_screen = True;
        ev.keycode = XKeysymToKeycode(x, XK_grave);
        XSendEvent(x, window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, reinterpret_cast<XEvent*>(&ev));
        XSync(x, False);
    };

    frame();
    EXPECT_FALSE(kv_imgui_console_visible());
    send(KeyPress, 1000);
    send(KeyRelease, 1010);
    display->present();  // the event poll runs the key callback
    // A tap within one poll is down for the frame that sees it, and released in the next.
    EXPECT_TRUE(kv_input_key_pressed("KEY_GRAVE_ACCENT"));
    EXPECT_TRUE(kv_input_key_down("KEY_GRAVE_ACCENT"));
    // The console toggles in the tree update of the frame after the tap, not in the key callback.
    display->begin_frame();
    wtree_frame_update();
    EXPECT_TRUE(kv_imgui_console_visible());
    display->present();
    // After the next poll the key is no longer newly pressed, and it counts as released for this
    // frame.
    EXPECT_FALSE(kv_input_key_pressed("KEY_GRAVE_ACCENT"));
    EXPECT_TRUE(kv_input_key_released("KEY_GRAVE_ACCENT"));

    console_add_text("console line\nsecond line");
    kv_imgui_set_perf_window_visible(true);
    for (int i = 0; i < 3; ++i) frame();

    // A frame with the overlays and the console, rendered and read back before the swap.
    display->begin_frame();
    wtree_frame_update();
    // The UI is rendered into the back buffer before the read, since present would swap it away.
    kv_imgui_render_draw_data();
    const int w = 640, h = 480;
    std::vector<unsigned char> pixels(static_cast<size_t>(w * h * 4));
    // glReadPixels returns rows bottom first, so rows h - 20 to h - 1 are the window's top 20
    // rows.
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    display->present();
    int bright_top_left = 0;
    for (int y = h - 20; y < h; ++y)
        for (int x0 = 0; x0 < 60; ++x0)
            if (pixels[static_cast<size_t>((y * w + x0) * 4)] > 200) ++bright_top_left;
    EXPECT_GT(bright_top_left, 10) << "frame-rate overlay text in the top-left corner";

    const std::filesystem::path out = std::filesystem::path(KD_BINARY_DIR) / "artifacts" / "console_overlays.png";
    std::filesystem::create_directories(out.parent_path());
    // Flipping makes the bottom-first rows come out upright in the saved picture.
    stbi_flip_vertically_on_write(1);
    const int written = stbi_write_png(out.c_str(), w, h, 4, pixels.data(), w * 4);
    stbi_flip_vertically_on_write(0);  // process-wide: the test images of later tests are written upright
    ASSERT_NE(written, 0);
    int iw = 0, ih = 0, ic = 0;
    // stbi_info reads only the header, enough to check that the saved file has the window's size.
    ASSERT_EQ(stbi_info(out.c_str(), &iw, &ih, &ic), 1);
    EXPECT_EQ(iw, w);
    EXPECT_EQ(ih, h);

    // Later timestamps than the first tap; this second tap hides the console in the next frame
    // update.
    send(KeyPress, 2000);
    send(KeyRelease, 2010);
    display->present();
    frame();
    EXPECT_FALSE(kv_imgui_console_visible());
}

TEST_F(GlDisplayTest, NoGlCallAfterTheWindowClosed) {
    const kgl_Texture t = driver->kgl_create_texture(
        write_image(dir.path() + "/t.png", 4, 4, 4, [](int, int) { return RED; }), 0);
    // Closing the window destroys the context while the driver object stays, so each call below
    // meets a driver with no context.
    kv_wmgr_close_window();
    EXPECT_FALSE(kgl_context_alive());
    // With no context these would crash inside the GL library; they must return quietly.
    driver->kgl_delete_texture(t);
    driver->clear_frame();
    driver->flush();
    driver->draw_texture(t, {});
    driver->resize(10, 10);
    // With no context, the modelview read gives a default kv_mat4.
    EXPECT_EQ(driver->get_modelview_matrix(), kv_mat4());
    // Loading fails with id 0 even though the file is still there.
    EXPECT_EQ(driver->kgl_create_texture(dir.path() + "/t.png", 0).id, 0u);
}

namespace {

// Counts resize hooks and updates so the test can tell how often, and in which frame, the tree
// calls each.
class ResizeProbe : public gm_OverlayObject {
public:
    int resized = 0;
    int updates = 0;
    void on_window_resized() override { ++resized; }
    void _update() override { ++updates; }
};

}  // namespace

TEST_F(GlDisplayTest, ResizingReachesTheViewportAndTheOverlaysOnce) {
    auto* probe = new ResizeProbe();
    wtree_get_root()->add_child(probe);
    frame();
    EXPECT_EQ(probe->resized, 1);  // the window's creation counts as a resize
    frame();
    EXPECT_EQ(probe->resized, 1);

    display->set_window_size(800, 600);
    // The new size arrives through the X server after some delay, so up to 50 frames are allowed
    // for the viewport to follow.
    for (int i = 0; i < 50 && driver->get_viewport_size() != kv_vec2{800, 600}; ++i) frame();
    EXPECT_EQ(driver->get_viewport_size(), (kv_vec2{800, 600}));
    EXPECT_EQ(display->get_window_size(), (kv_vec2{800, 600}));
    EXPECT_EQ(probe->resized, 1);  // the size arrived in the last event poll...
    frame();
    EXPECT_EQ(probe->resized, 2);  // ...and the hook runs in the next frame update, once
    frame();
    EXPECT_EQ(probe->resized, 2);
    // More than three updates show that _update ran in every frame while the resize hook ran only
    // twice.
    EXPECT_GT(probe->updates, 3);

    // Borderless full screen covers the monitor; leaving it restores the decoration.
    display->set_fullscreen(true);
    for (int i = 0; i < 50 && display->get_window_size() != display->get_monitor_size(); ++i) frame();
    EXPECT_EQ(display->get_window_size(), display->get_monitor_size());
    EXPECT_EQ(glfwGetWindowAttrib(display->get_window_handle(), GLFW_DECORATED), GLFW_FALSE);
    display->set_fullscreen(false);
    // Leaving full screen restores the decoration at once, with no frame in between.
    EXPECT_EQ(glfwGetWindowAttrib(display->get_window_handle(), GLFW_DECORATED), GLFW_TRUE);
}

TEST_F(GlDisplayTest, WheelNotchesAreButtonsForOneFrame) {
    Display* x = glfwGetX11Display();
    const Window window = glfwGetX11Window(display->get_window_handle());
    // X11 reports each wheel notch as a press of button 4 (up) or 5 (down); only the press is sent
    // here.
    const auto notch = [&](unsigned int button) {
        XButtonEvent ev{};
        ev.type = ButtonPress;
        ev.display = x;
        ev.window = window;
        ev.root = DefaultRootWindow(x);
        ev.button = button;
        ev.same_screen = True;
        XSendEvent(x, window, True, ButtonPressMask, reinterpret_cast<XEvent*>(&ev));
        XSync(x, False);
    };
    frame();
    notch(Button4);  // X11's wheel up
    notch(Button4);
    notch(Button5);  // and down, in the same poll
    // Both directions polled together are each marked as pressed; the second up notch changes
    // nothing.
    display->present();
    EXPECT_TRUE(kv_input_mouse_button_pressed(MOUSE_WHEEL_UP));
    EXPECT_TRUE(kv_input_mouse_button_pressed(MOUSE_WHEEL_DOWN));
    // One frame later both are clear, so a notch lasts a single frame with no release event.
    frame();
    EXPECT_FALSE(kv_input_mouse_button_pressed(MOUSE_WHEEL_UP));
    EXPECT_FALSE(kv_input_mouse_button_pressed(MOUSE_WHEEL_DOWN));
}
