// Keyboard, mouse and gamepad state asked by key name ("KEY_W") each frame. The display feeds
// it: key and scroll events during its event poll, mouse buttons in begin_frame, gamepads and
// the end-of-frame reset in present.
#pragma once

#include <cstdint>
#include <vector>

#include "kavel/kv_types.h"

enum kv_MouseButton : int32_t {
    MOUSE_BUTTON_LEFT = 0,
    MOUSE_BUTTON_RIGHT = 1,
    MOUSE_BUTTON_MIDDLE = 2,
    MOUSE_WHEEL_UP = 3,
    MOUSE_WHEEL_DOWN = 4,
    MOUSE_INPUT_END_ = 5,
};

struct kv_GamepadState {
    bool connected = false;
    // A, B, X, Y, D-pad up, down, left, right, left bumper, right bumper, two unused slots,
    // back, start, left thumb, right thumb.
    bool buttons[16] = {};
    // Left stick x, y, right stick x, y.
    float axes[4] = {};
};

// Number of gamepads the display refreshes (GLFW joysticks 0 to 3).
inline constexpr int KV_GAMEPAD_COUNT = 4;

// Builds the key-name map and clears the mouse entries; called when the window opens.
void kv_input_init();

// The key-name table in its fixed order, and the code of one name (-1 when unknown).
const std::vector<std::pair<kv_str, int32_t>>& kv_input_key_table();
int32_t kv_input_key_code(const kv_str& name);

void kv_input_on_key_press(int32_t code);
void kv_input_on_key_release(int32_t code);
void _msig_input_set_mouse_press(int32_t p_button, bool state);

bool kv_input_mouse_button_pressed(int32_t p_button);  // level: true while held
bool kv_input_key_down(const kv_str& name);
bool kv_input_key_pressed(const kv_str& name);  // went down since the last end of frame
bool kv_input_key_released(const kv_str& name);

// Empties the pressed and released lists and clears mouse entries 0 to 4.
void kv_input_end_frame();

kv_GamepadState kv_input_gamepad(int32_t index);
// The display's refresh of one gamepad: not present clears connected only; present with a
// mapping copies the whole record; present without a mapping changes nothing.
void kv_input_set_gamepad_absent(int32_t index);
void kv_input_set_gamepad(int32_t index, const kv_GamepadState& state);
