// The windowed display over GLFW: one window with its OpenGL context, vertical sync, the frame
// clock and the cursor. Opening the window also starts the video driver, the UI and the input
// state, and GLFW's key, mouse button, scroll and framebuffer events are forwarded to them.
#pragma once

#include "kavel/kv_wmgr.h"

struct GLFWwindow;

class kv_Display_GLFW : public kv_Display {
public:
    static constexpr int32_t INITIAL_WIDTH = 640;
    static constexpr int32_t INITIAL_HEIGHT = 480;
    static constexpr const char* WINDOW_TITLE = "Keldrift Client (native)";

    void open_window() override;
    void close_window() override;
    void begin_frame() override;
    void present() override;
    bool should_close() override;
    double get_time() override;
    void set_window_size(int32_t width, int32_t height) override;
    void set_maximized(bool maximized) override;
    void set_fullscreen(bool fullscreen) override;
    void set_vsync(bool vsync) override;
    kv_vec2 get_window_size() override;
    kv_vec2 get_monitor_size() override;
    kv_vec2 get_cursor_pos() override;
    kv_vec2 get_cursor_pos_pixels() override;
    kv_vec2 get_cursor_view_pos() override;
    kv_vec2 get_cursor_view_pos_pixels() override;
    ~kv_Display_GLFW() override;

    // The native window, for tests that drive it; null before open_window and after close_window.
    GLFWwindow* get_window_handle() const { return _window; }

private:
    GLFWwindow* _window = nullptr;
};
