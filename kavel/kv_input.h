// Keyboard, mouse and gamepad state asked by key name ("KEY_W") each frame. The display feeds
// it: key, mouse button and scroll events during its event poll, gamepads and the end of the
// frame in present. Each key and button changes at most once a frame, the later changes held
// back for the frames after, so that a tap shorter than a frame is still pressed and down in
// one frame and released in the next.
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
// Buttons left, right and middle; others are ignored.
void kv_input_on_mouse_button(int32_t p_button, bool p_pressed);
// Sets a mouse entry for this frame only: the wheel's, or a button held in this frame.
void _msig_input_set_mouse_press(int32_t p_button, bool state);

bool kv_input_mouse_button_pressed(int32_t p_button);  // level: true while held
bool kv_input_key_down(const kv_str& name);
bool kv_input_key_pressed(const kv_str& name);  // went down in this frame
bool kv_input_key_released(const kv_str& name);

// Ends the frame: empties the pressed and released lists, clears the mouse entries set for the
// frame, and passes each key's and button's next held-back change, which the next frame sees.
void kv_input_end_frame();

kv_GamepadState kv_input_gamepad(int32_t index);
// The display's refresh of one gamepad: not present clears connected only; present with a
// mapping copies the whole record; present without a mapping changes nothing.
void kv_input_set_gamepad_absent(int32_t index);
void kv_input_set_gamepad(int32_t index, const kv_GamepadState& state);
