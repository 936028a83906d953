// A display driven by a script of clock readings, for loop tests: frame i reads times[i]
// as its clock, and the window "closes" once the script is used up.
#pragma once

#include <functional>
#include <vector>

#include "kavel/kv_wmgr.h"

class kd_ScriptedDisplay : public kv_Display {
public:
    // Clock value read when the window opens, then one value per frame.
    double open_time = 0.0;
    std::vector<double> frame_times;
    // Called at fixed points so that tests can record the order or request stalls.
    std::function<void(const char* event)> on_event;

    void open_window() override { emit("open_window"); }
    void close_window() override { emit("close_window"); }
    void begin_frame() override { emit("begin_frame"); }
    void present() override { emit("present"); }
    bool should_close() override;
    double get_time() override;
    void set_window_size(int32_t, int32_t) override {}
    void set_maximized(bool) override {}
    void set_fullscreen(bool) override {}
    void set_vsync(bool) override {}
    kv_vec2 get_window_size() override { return {1920, 1080}; }
    kv_vec2 get_monitor_size() override { return {1920, 1080}; }
    kv_vec2 get_cursor_pos() override { return {0, 0}; }
    kv_vec2 get_cursor_pos_pixels() override { return {0, 0}; }
    kv_vec2 get_cursor_view_pos() override { return {0, 0}; }
    kv_vec2 get_cursor_view_pos_pixels() override { return {0, 0}; }

private:
    void emit(const char* event) {
        if (on_event) on_event(event);
    }
    bool _opened = false;
    size_t _next_frame = 0;
};
