// A display without a window, for dedicated servers, CI and benchmarks. Its clock is
// monotonic and present() sleeps so that the loop runs 60 frames a second.
#pragma once

#include "kavel/kv_wmgr.h"

class kv_Display_Headless : public kv_Display {
public:
    void open_window() override;
    void close_window() override {}
    void begin_frame() override {}
    void present() override;
    bool should_close() override { return false; }
    double get_time() override;
    void set_window_size(int32_t, int32_t) override {}
    void set_maximized(bool) override {}
    void set_fullscreen(bool) override {}
    void set_vsync(bool) override {}
    kv_vec2 get_window_size() override { return {0, 0}; }
    kv_vec2 get_monitor_size() override { return {0, 0}; }
    kv_vec2 get_cursor_pos() override { return {0, 0}; }
    kv_vec2 get_cursor_pos_pixels() override { return {1, 1}; }
    kv_vec2 get_cursor_view_pos() override { return {0, 0}; }
    kv_vec2 get_cursor_view_pos_pixels() override { return {1, 1}; }

    static constexpr double FRAME_PERIOD = 1.0 / 60.0;

private:
    double _epoch = 0.0;       // monotonic seconds at open_window
    double _next_frame = 0.0;  // display time at which the next frame may start
};
