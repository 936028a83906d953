// The UI library without back-ends, as the UI tests run it: the engine's context and font table
// on a display of the given size, keys mapped one to one onto the first key slots (as a back-end
// maps its own codes), 60 frames a second, and the font atlas built so that frames can start.
#pragma once

#include <cstdint>

#include "kavel/kv_types.h"

class UI_SubWindow;

void kd_headless_ui_setup(kv_vec2 display_size);

// A window's settings as its constructor leaves them.
struct kd_WindowSettings {
    UI_SubWindow* window;
    const char* title;
    kv_vec2 size, pivot;
    bool closable;
    int32_t size_condition, position_condition, flags;
    kv_vec2 position;
};
// Expects each field of the window to be the listed one (a GoogleTest failure per field).
void kd_expect_window_settings(const kd_WindowSettings& expected);
