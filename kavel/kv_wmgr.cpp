/*
 * Holds the current display, the current video driver and a context-alive flag as plain globals
 * behind setters and getters. The window wrappers forward to the display when one is registered;
 * otherwise they do nothing or return a zero vector. Closing the window also deletes the display.
 */
#include "kavel/kv_wmgr.h"

#include "kavel/kv_msg.h"

namespace {
kv_Display* g_display = nullptr;
kgl_VideoDriver* g_video_driver = nullptr;
bool g_context_alive = false;
}  // namespace

void kv_wmgr_instantiate_display(kv_Display* p_instance) {
    // A null instance is reported and the current display stays registered.
    KV_FAIL_COND_NULL(p_instance);
    g_display = p_instance;
}

kv_Display* kv_wmgr_get_display() { return g_display; }

void kv_wmgr_set_video_driver(kgl_VideoDriver* driver) { g_video_driver = driver; }
kgl_VideoDriver* kgl_get_video_driver() { return g_video_driver; }
void kgl_set_context_alive(bool alive) { g_context_alive = alive; }
bool kgl_context_alive() { return g_context_alive; }

void kv_wmgr_open_window() {
    if (g_display) g_display->open_window();
}

void kv_wmgr_close_window() {
    if (!g_display) return;
    g_display->close_window();
    // Deleted and then cleared, so later wrappers are no-ops until another display is registered.
    delete g_display;
    g_display = nullptr;
}

void kv_wmgr_set_vsync(bool vsync) {
    if (g_display) g_display->set_vsync(vsync);
}

void kv_wmgr_set_fullscreen(bool fullscreen) {
    if (g_display) g_display->set_fullscreen(fullscreen);
}

void kv_wmgr_set_maximized(bool maximized) {
    if (g_display) g_display->set_maximized(maximized);
}

kv_vec2 kv_wmgr_get_window_size() { return g_display ? g_display->get_window_size() : kv_vec2{}; }
kv_vec2 kv_wmgr_get_cursor_pos_pixels() { return g_display ? g_display->get_cursor_pos_pixels() : kv_vec2{}; }
kv_vec2 kv_wmgr_get_cursor_view_pos_pixels() {
    return g_display ? g_display->get_cursor_view_pos_pixels() : kv_vec2{};
}
