// The window manager: the display interface, the one display and video driver of the
// process, and thin wrappers that the rest of the engine and the game call.
#pragma once

#include "kavel/kgl/kgl_video.h"
#include "kavel/kv_types.h"

class kv_Display {
public:
    virtual void open_window() = 0;
    virtual void close_window() = 0;
    virtual void begin_frame() = 0;
    virtual void present() = 0;
    virtual bool should_close() = 0;
    virtual double get_time() = 0;  // seconds, monotonic
    virtual void set_window_size(int32_t width, int32_t height) = 0;
    virtual void set_maximized(bool maximized) = 0;
    virtual void set_fullscreen(bool fullscreen) = 0;
    virtual void set_vsync(bool vsync) = 0;
    virtual kv_vec2 get_window_size() = 0;
    virtual kv_vec2 get_monitor_size() = 0;
    virtual kv_vec2 get_cursor_pos() = 0;
    virtual kv_vec2 get_cursor_pos_pixels() = 0;
    virtual kv_vec2 get_cursor_view_pos() = 0;
    virtual kv_vec2 get_cursor_view_pos_pixels() = 0;
    virtual ~kv_Display() = default;
};

// Registers the display as the current one (owned from now on); a null display is reported.
void kv_wmgr_instantiate_display(kv_Display* p_instance);
kv_Display* kv_wmgr_get_display();

// Registers the video driver as the current one (owned by the start-up code).
void kv_wmgr_set_video_driver(kgl_VideoDriver* driver);

// Wrappers over the current display; each does nothing without one.
void kv_wmgr_open_window();
void kv_wmgr_close_window();  // also destroys the display object
void kv_wmgr_set_vsync(bool vsync);
void kv_wmgr_set_fullscreen(bool fullscreen);
void kv_wmgr_set_maximized(bool maximized);
kv_vec2 kv_wmgr_get_window_size();
kv_vec2 kv_wmgr_get_cursor_pos_pixels();
kv_vec2 kv_wmgr_get_cursor_view_pos_pixels();
