/*
 * Window, input and frame pacing over GLFW, with a browser branch under emscripten. open_window
 * creates the window and context and installs the key, scroll and mouse callbacks. It then starts
 * the video driver, the UI back-ends and the input state, in that order. Each frame, begin_frame
 * starts a UI frame; present ends the driver's frame, renders the UI, refreshes the gamepads, ends
 * the input frame, swaps buffers and polls events. The platform helpers in the anonymous namespace
 * differ per build, and every public method does nothing or returns a default when no window is
 * open.
 */
#include "kavel/kv_display_glfw.h"

#include <GLFW/glfw3.h>
#ifdef __EMSCRIPTEN__
#include <emscripten/emscripten.h>
#include <emscripten/html5.h>

#include <cstring>
#endif

#include <time.h>

#include "kavel/kgl/kgl_video.h"
#include "kavel/kv_imgui.h"
#include "kavel/kv_input.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_wtree.h"

namespace {

void on_key(GLFWwindow*, int key, int, int action, int) {
    // Repeats are left out: a held key is one press and one release.
    if (action == GLFW_PRESS)
        kv_input_on_key_press(key);
    else if (action == GLFW_RELEASE)
        kv_input_on_key_release(key);
}

void on_mouse_button(GLFWwindow*, int button, int action, int) {
    // The UI is given a timestamp from glfwGetTime, while the game's input is given only the new
    // state; any action other than a press counts as a release.
    kv_imgui_mouse_button_event(button, action == GLFW_PRESS, glfwGetTime());
    kv_input_on_mouse_button(button, action == GLFW_PRESS);
}

// Only the sign of the vertical offset counts: an upward scroll marks wheel-up pressed and a
// downward scroll marks wheel-down. A zero offset sets nothing, and no release is sent from here.
void on_scroll(GLFWwindow*, double, double y_offset) {
    if (y_offset > 0.0)
        _msig_input_set_mouse_press(MOUSE_WHEEL_UP, true);
    else if (y_offset < 0.0)
        _msig_input_set_mouse_press(MOUSE_WHEEL_DOWN, true);
}

void on_framebuffer_size(GLFWwindow*, int width, int height) {
    // GLFW can report a zero size, for example while the window is iconified on some platforms.
    // Such sizes are skipped so the driver and the tree keep their last size.
    if (width <= 0 || height <= 0) return;
    if (kgl_VideoDriver* vd = kgl_get_video_driver()) vd->resize(width, height);
    // The widget tree hears of the new size only after the driver has it.
    wtree_raise_window_resized();
}

#ifdef __EMSCRIPTEN__
// The browser's GLFW has no gamepad mapping; its Gamepad API gives pads with the "standard"
// mapping in a fixed button order, which is rearranged into ours.
void sample_gamepads() { emscripten_sample_gamepad_data(); }

void refresh_gamepad(int index) {
    EmscriptenGamepadEvent pad;
    // A failed status read and a disconnected pad both mark the slot absent.
    if (emscripten_get_gamepad_status(index, &pad) != EMSCRIPTEN_RESULT_SUCCESS || !pad.connected) {
        kv_input_set_gamepad_absent(index);
        return;
    }
    // A connected pad without the standard mapping, or with too few buttons or axes, leaves the
    // slot's last state unchanged rather than clearing it.
    if (std::strcmp(pad.mapping, "standard") != 0 || pad.numButtons < 16 || pad.numAxes < 4) return;
    // Our order: A, B, X, Y, D-pad up, down, left, right, bumpers, two unused, back, start, thumbs.
    static constexpr int BUTTON_ORDER[16] = {0, 1, 2, 3, 12, 13, 14, 15, 4, 5, -1, -1, 8, 9, 10, 11};
    kv_GamepadState state;
    state.connected = true;
    // Slots 10 and 11 map to -1 and stay false. Every other slot reads the standard index, for
    // example our slot 4 (D-pad up) reads standard button 12.
    for (int i = 0; i < 16; ++i) state.buttons[i] = BUTTON_ORDER[i] >= 0 && pad.digitalButton[BUTTON_ORDER[i]];
    // The standard mapping's first four axes are left x, left y, right x and right y, the same
    // order as ours.
    for (int i = 0; i < 4; ++i) state.axes[i] = static_cast<float>(pad.axis[i]);
    kv_input_set_gamepad(index, state);
}

// The page is the window: the canvas takes the browser's view and follows its size. GLFW's
// canvas resize passes the new size to the framebuffer callback.
void fit_to_page() { EM_ASM(Module.setCanvasSize(window.innerWidth, window.innerHeight)); }

EM_BOOL on_page_resize(int, const EmscriptenUiEvent*, void*) {
    fit_to_page();
    // Returning EM_FALSE lets the browser go on handling the resize event.
    return EM_FALSE;
}

void follow_page_size() {
    fit_to_page();
    emscripten_set_resize_callback(EMSCRIPTEN_EVENT_TARGET_WINDOW, nullptr, EM_FALSE, on_page_resize);
}

// The browser sizes the page; only its full-screen mode can be asked for, and it grants that
// from a click or key handler only.
void resize_window(GLFWwindow*, int32_t, int32_t) {}
void maximize_window(GLFWwindow*) { fit_to_page(); }
void set_full_screen(GLFWwindow*, bool full_screen) {
    // With deferral off, a request made outside a click or key handler is refused rather than
    // queued; the result is not checked.
    if (full_screen)
        emscripten_request_fullscreen("#canvas", EM_FALSE);
    else
        emscripten_exit_fullscreen();
}
// The browser paces frames by its own animation frames.
void set_swap_interval(int) {}
#else
void sample_gamepads() {}

void refresh_gamepad(int index) {
    // Our gamepad index 0 is GLFW's first joystick slot, index 1 the second, and so on.
    const int joystick = GLFW_JOYSTICK_1 + index;
    if (!glfwJoystickPresent(joystick)) {
        kv_input_set_gamepad_absent(index);
        return;
    }
    GLFWgamepadstate gs;
    // A present joystick with no gamepad mapping, or a failed state read, keeps the slot's last
    // state.
    if (!glfwJoystickIsGamepad(joystick) || !glfwGetGamepadState(joystick, &gs)) return;
    // Our order: A, B, X, Y, D-pad up, down, left, right, bumpers, two unused, back, start, thumbs.
    static constexpr int BUTTON_ORDER[16] = {
        GLFW_GAMEPAD_BUTTON_A,           GLFW_GAMEPAD_BUTTON_B,          GLFW_GAMEPAD_BUTTON_X,
        GLFW_GAMEPAD_BUTTON_Y,           GLFW_GAMEPAD_BUTTON_DPAD_UP,    GLFW_GAMEPAD_BUTTON_DPAD_DOWN,
        GLFW_GAMEPAD_BUTTON_DPAD_LEFT,   GLFW_GAMEPAD_BUTTON_DPAD_RIGHT, GLFW_GAMEPAD_BUTTON_LEFT_BUMPER,
        GLFW_GAMEPAD_BUTTON_RIGHT_BUMPER, -1,                            -1,
        GLFW_GAMEPAD_BUTTON_BACK,        GLFW_GAMEPAD_BUTTON_START,      GLFW_GAMEPAD_BUTTON_LEFT_THUMB,
        GLFW_GAMEPAD_BUTTON_RIGHT_THUMB,
    };
    kv_GamepadState state;
    state.connected = true;
    // The two unused slots stay false; every other slot is true only when GLFW reports GLFW_PRESS
    // for it.
    for (int i = 0; i < 16; ++i) state.buttons[i] = BUTTON_ORDER[i] >= 0 && gs.buttons[BUTTON_ORDER[i]] == GLFW_PRESS;
    state.axes[0] = gs.axes[GLFW_GAMEPAD_AXIS_LEFT_X];
    state.axes[1] = gs.axes[GLFW_GAMEPAD_AXIS_LEFT_Y];
    state.axes[2] = gs.axes[GLFW_GAMEPAD_AXIS_RIGHT_X];
    state.axes[3] = gs.axes[GLFW_GAMEPAD_AXIS_RIGHT_Y];
    kv_input_set_gamepad(index, state);
}

void follow_page_size() {}
void resize_window(GLFWwindow* window, int32_t width, int32_t height) { glfwSetWindowSize(window, width, height); }
void maximize_window(GLFWwindow* window) { glfwMaximizeWindow(window); }

void set_full_screen(GLFWwindow* window, bool full_screen) {
    if (!full_screen) {
        // Leaving full screen restores the border and maximizes the window; the size and position
        // from before full screen are not brought back.
        glfwSetWindowAttrib(window, GLFW_DECORATED, GLFW_TRUE);
        glfwMaximizeWindow(window);
        return;
    }
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
    // Without a primary monitor or its video mode, the window stays as it was.
    if (!mode) return;
    // Borderless window over the primary monitor, not an exclusive mode.
    glfwSetWindowAttrib(window, GLFW_DECORATED, GLFW_FALSE);
    // The window is placed at the origin and sized to the monitor's current mode, in screen
    // coordinates.
    glfwSetWindowPos(window, 0, 0);
    glfwSetWindowSize(window, mode->width, mode->height);
}

void set_swap_interval(int interval) { glfwSwapInterval(interval); }
#endif

kv_vec2 view_origin() {
    kgl_VideoDriver* vd = kgl_get_video_driver();
    return vd ? vd->get_view_origin() : kv_vec2{};
}

}  // namespace

void kv_Display_GLFW::open_window() {
    if (!glfwInit()) {
        kv_stall(-1, "Could not initialize windowing library!");
        return;
    }
    _window = glfwCreateWindow(INITIAL_WIDTH, INITIAL_HEIGHT, WINDOW_TITLE, nullptr, nullptr);
    if (!_window) {
        glfwTerminate();
        kv_stall(-1, "Could not create OS window!");
        return;
    }
    // Installed before the UI's back-end, which chains to them: the UI and the game both see keys.
    glfwSetKeyCallback(_window, on_key);
    glfwSetScrollCallback(_window, on_scroll);
    glfwSetMouseButtonCallback(_window, on_mouse_button);

    // The GL context must be current before the swap interval is set and the driver initialises.
    glfwMakeContextCurrent(_window);
    set_swap_interval(1);
    kgl_set_context_alive(true);

    kgl_VideoDriver* vd = kgl_get_video_driver();
    if (vd) vd->kgl_init();

    kv_imgui_setup();
    kv_imgui_init_backends(_window);

    // No framebuffer callback fires for the size the window was created with, so that size is
    // pushed to the driver and the tree by hand.
    glfwSetFramebufferSizeCallback(_window, on_framebuffer_size);
    if (vd) vd->resize(INITIAL_WIDTH, INITIAL_HEIGHT);
    wtree_raise_window_resized();
    // In the browser this fits the canvas to the page now and on every later page resize; natively
    // it does nothing.
    follow_page_size();

    kv_input_init();
}

void kv_Display_GLFW::close_window() {
    if (!_window) return;
    // The UI shuts down while the context still exists, and the context is marked dead before the
    // window that owns it is destroyed.
    kv_imgui_shutdown();
    kgl_set_context_alive(false);
    glfwDestroyWindow(_window);
    _window = nullptr;
    glfwTerminate();
}

void kv_Display_GLFW::begin_frame() {
    if (!_window) return;
    if (glfwGetWindowAttrib(_window, GLFW_ICONIFIED)) {
        // Keeps an iconified client from spinning; no UI frame is started.
        const timespec ts{0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
        return;
    }
    kv_imgui_backends_new_frame();
}

void kv_Display_GLFW::present() {
    if (!_window) return;
    if (kgl_VideoDriver* vd = kgl_get_video_driver()) vd->end_frame();
    kv_imgui_render_draw_data();
    sample_gamepads();
    for (int j = 0; j < KV_GAMEPAD_COUNT; ++j) refresh_gamepad(j);
    // The input frame ends before events are polled, so the callbacks fired by glfwPollEvents
    // count toward the next frame.
    kv_input_end_frame();
    glfwSwapBuffers(_window);
    glfwPollEvents();
}

// A missing window counts as closing, so a failed open_window makes this return true from the
// start.
bool kv_Display_GLFW::should_close() { return !_window || glfwWindowShouldClose(_window); }

double kv_Display_GLFW::get_time() { return glfwGetTime(); }

void kv_Display_GLFW::set_window_size(int32_t width, int32_t height) {
    if (_window) resize_window(_window, width, height);
}

void kv_Display_GLFW::set_maximized(bool maximized) {
    // Only maximizing is offered: passing false does nothing, and in the browser maximizing refits
    // the canvas to the page.
    if (_window && maximized) maximize_window(_window);
}

void kv_Display_GLFW::set_fullscreen(bool fullscreen) {
    if (_window) set_full_screen(_window, fullscreen);
}

void kv_Display_GLFW::set_vsync(bool vsync) {
    // An interval of 1 waits one vertical blank per swap and 0 waits none; in the browser this
    // does nothing.
    if (_window) set_swap_interval(vsync ? 1 : 0);
}

kv_vec2 kv_Display_GLFW::get_window_size() {
    if (!_window) return {};
    int w = 0, h = 0;
    // Screen coordinates, which can differ from the framebuffer's pixel size.
    glfwGetWindowSize(_window, &w, &h);
    return {static_cast<float>(w), static_cast<float>(h)};
}

kv_vec2 kv_Display_GLFW::get_monitor_size() {
    if (!_window) return {};
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
    if (!mode) return {};
    return {static_cast<float>(mode->width), static_cast<float>(mode->height)};
}

kv_vec2 kv_Display_GLFW::get_cursor_pos() {
    if (!_window) return {};
    double x = 0, y = 0;
    glfwGetCursorPos(_window, &x, &y);
    return {static_cast<float>(x), static_cast<float>(y)};
}

kv_vec2 kv_Display_GLFW::get_cursor_pos_pixels() {
    // Returns (1, 1) when there is no window or the window size is zero, which also avoids
    // dividing by zero below.
    if (!_window) return {1, 1};
    int w = 0, h = 0, fw = 0, fh = 0;
    glfwGetWindowSize(_window, &w, &h);
    glfwGetFramebufferSize(_window, &fw, &fh);
    if (w <= 0 || h <= 0) return {1, 1};
    const kv_vec2 c = get_cursor_pos();
    // Scales screen coordinates to framebuffer pixels: a cursor at (100, 50) in an 800 by 600
    // window with a 1600 by 1200 framebuffer gives (200, 100).
    return {c.x * static_cast<float>(fw) / static_cast<float>(w), c.y * static_cast<float>(fh) / static_cast<float>(h)};
}

// Adds the driver's view origin, or nothing when there is no driver; the view zoom is not applied.
kv_vec2 kv_Display_GLFW::get_cursor_view_pos() { return get_cursor_pos() + view_origin(); }

kv_vec2 kv_Display_GLFW::get_cursor_view_pos_pixels() { return get_cursor_pos_pixels() + view_origin(); }

// Safe to reach after an explicit close, because close_window returns at once when _window is
// null.
kv_Display_GLFW::~kv_Display_GLFW() { close_window(); }
