#include "kavel/kv_input.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "kavel/kv_button_queue.h"
#include "kavel/kv_msg.h"

namespace {

// The codes are GLFW's key tokens; this module stays free of the GLFW headers.
std::vector<std::pair<kv_str, int32_t>> build_key_table() {
    std::vector<std::pair<kv_str, int32_t>> t = {
        {"KEY_SPACE", 32},      {"KEY_APOSTROPHE", 39}, {"KEY_COMMA", 44},
        {"KEY_MINUS", 45},      {"KEY_PERIOD", 46},     {"KEY_SLASH", 47},
    };
    for (int i = 0; i <= 9; ++i) t.emplace_back("KEY_" + std::to_string(i), 48 + i);
    t.emplace_back("KEY_SEMICOLON", 59);
    t.emplace_back("KEY_EQUAL", 61);
    for (char c = 'A'; c <= 'Z'; ++c) t.emplace_back(kv_str("KEY_") + c, static_cast<int32_t>(c));
    const std::pair<const char*, int32_t> named[] = {
        {"KEY_LEFT_BRACKET", 91}, {"KEY_BACKSLASH", 92}, {"KEY_RIGHT_BRACKET", 93}, {"KEY_GRAVE_ACCENT", 96},
        {"KEY_WORLD_1", 161},     {"KEY_WORLD_2", 162},  {"KEY_ESCAPE", 256},       {"KEY_ENTER", 257},
        {"KEY_TAB", 258},         {"KEY_BACKSPACE", 259}, {"KEY_INSERT", 260},      {"KEY_DELETE", 261},
        {"KEY_RIGHT", 262},       {"KEY_LEFT", 263},     {"KEY_DOWN", 264},         {"KEY_UP", 265},
        {"KEY_PAGE_UP", 266},     {"KEY_PAGE_DOWN", 267}, {"KEY_HOME", 268},        {"KEY_END", 269},
        {"KEY_CAPS_LOCK", 280},   {"KEY_SCROLL_LOCK", 281}, {"KEY_NUM_LOCK", 282},  {"KEY_PRINT_SCREEN", 283},
        {"KEY_PAUSE", 284},
    };
    for (const auto& [name, code] : named) t.emplace_back(name, code);
    for (int i = 1; i <= 25; ++i) t.emplace_back("KEY_F" + std::to_string(i), 289 + i);
    for (int i = 0; i <= 9; ++i) t.emplace_back("KEY_KP_" + std::to_string(i), 320 + i);
    const std::pair<const char*, int32_t> tail[] = {
        {"KEY_KP_DECIMAL", 330},    {"KEY_KP_DIVIDE", 331},     {"KEY_KP_MULTIPLY", 332}, {"KEY_KP_SUBTRACT", 333},
        {"KEY_KP_ADD", 334},        {"KEY_KP_ENTER", 335},      {"KEY_KP_EQUAL", 336},    {"KEY_LEFT_SHIFT", 340},
        {"KEY_LEFT_CONTROL", 341},  {"KEY_LEFT_ALT", 342},      {"KEY_LEFT_SUPER", 343},  {"KEY_RIGHT_SHIFT", 344},
        {"KEY_RIGHT_CONTROL", 345}, {"KEY_RIGHT_ALT", 346},     {"KEY_RIGHT_SUPER", 347}, {"KEY_MENU", 348},
    };
    for (const auto& [name, code] : tail) t.emplace_back(name, code);
    return t;
}

// A key or mouse button: its changes pass one per frame (see kv_ButtonQueue), so that a tap
// between two frames is pressed and down in the next frame and released in the one after.
struct Button {
    kv_ButtonQueue changes;
    bool changed_this_frame = false;
};

// Codes outside the window's key range have no name to be asked by; their events are dropped,
// which also bounds the number of keys kept.
constexpr int32_t KEY_CODE_END = 512;
constexpr int32_t MOUSE_BUTTON_END = MOUSE_BUTTON_MIDDLE + 1;

struct InputState {
    std::unordered_map<kv_str, int32_t> key_map;
    std::unordered_map<int32_t, Button> keys;  // by code, from the first event of each
    std::vector<int32_t> pressed;   // codes, this frame
    std::vector<int32_t> released;  // codes, this frame
    Button mouse_buttons[MOUSE_BUTTON_END];
    std::unordered_map<int32_t, bool> mouse;  // set for this frame only
    kv_GamepadState gamepads[KV_GAMEPAD_COUNT];
};
InputState g_input;

// Passes the button's next change unless one was passed in this frame already; true when one was.
bool pass_change(Button& b) {
    if (b.changed_this_frame) return false;
    const std::optional<kv_ButtonQueue::Change> change = b.changes.pass_next();
    b.changed_this_frame = change.has_value();
    return b.changed_this_frame;
}

// A passed change of a key is also this frame's press or release.
void pass_key_change(int32_t code, Button& key) {
    if (pass_change(key)) (key.changes.down() ? g_input.pressed : g_input.released).push_back(code);
}

void on_key_change(int32_t code, bool pressed) {
    if (!KV_IN_RANGE(code, 0, KEY_CODE_END - 1)) return;
    Button& key = g_input.keys[code];
    key.changes.push(pressed, 0.0);
    pass_key_change(code, key);
}

const Button* key_named(const kv_str& name) {
    const auto code = g_input.key_map.find(name);
    if (code == g_input.key_map.end()) return nullptr;
    const auto key = g_input.keys.find(code->second);
    return key == g_input.keys.end() ? nullptr : &key->second;
}

bool listed(const std::vector<int32_t>& list, const kv_str& name) {
    auto it = g_input.key_map.find(name);
    if (it == g_input.key_map.end()) return false;
    return std::find(list.begin(), list.end(), it->second) != list.end();
}

}  // namespace

const std::vector<std::pair<kv_str, int32_t>>& kv_input_key_table() {
    static const std::vector<std::pair<kv_str, int32_t>> table = build_key_table();
    return table;
}

int32_t kv_input_key_code(const kv_str& name) {
    auto it = g_input.key_map.find(name);
    return it == g_input.key_map.end() ? -1 : it->second;
}

void kv_input_init() {
    g_input.key_map.clear();
    for (const auto& [name, code] : kv_input_key_table()) g_input.key_map.emplace(name, code);
    g_input.keys.clear();
    g_input.pressed.clear();
    g_input.released.clear();
    for (Button& b : g_input.mouse_buttons) b = Button{};
    for (int32_t b = MOUSE_BUTTON_LEFT; b <= MOUSE_WHEEL_DOWN; ++b) g_input.mouse[b] = false;
}

void kv_input_on_key_press(int32_t code) { on_key_change(code, true); }
void kv_input_on_key_release(int32_t code) { on_key_change(code, false); }

void kv_input_on_mouse_button(int32_t p_button, bool p_pressed) {
    if (!KV_IN_RANGE(p_button, MOUSE_BUTTON_LEFT, MOUSE_BUTTON_END - 1)) return;
    Button& button = g_input.mouse_buttons[p_button];
    button.changes.push(p_pressed, 0.0);
    pass_change(button);
}

void _msig_input_set_mouse_press(int32_t p_button, bool state) {
    KV_FAIL_COND_TRUE(!KV_IN_RANGE(p_button, MOUSE_BUTTON_LEFT, MOUSE_INPUT_END_));
    g_input.mouse[p_button] = state;
}

bool kv_input_mouse_button_pressed(int32_t p_button) {
    KV_FAIL_COND_TRUE_V(!KV_IN_RANGE(p_button, MOUSE_BUTTON_LEFT, MOUSE_INPUT_END_), false);
    if (p_button < MOUSE_BUTTON_END && g_input.mouse_buttons[p_button].changes.down()) return true;
    auto it = g_input.mouse.find(p_button);
    return it != g_input.mouse.end() && it->second;
}

bool kv_input_key_down(const kv_str& name) {
    const Button* key = key_named(name);
    return key && key->changes.down();
}
bool kv_input_key_pressed(const kv_str& name) { return listed(g_input.pressed, name); }
bool kv_input_key_released(const kv_str& name) { return listed(g_input.released, name); }

void kv_input_end_frame() {
    g_input.pressed.clear();
    g_input.released.clear();
    for (int32_t b = MOUSE_BUTTON_LEFT; b <= MOUSE_WHEEL_DOWN; ++b) g_input.mouse[b] = false;
    // The changes held back by this frame are the next frame's.
    for (auto& [code, key] : g_input.keys) {
        key.changed_this_frame = false;
        pass_key_change(code, key);
    }
    for (Button& button : g_input.mouse_buttons) {
        button.changed_this_frame = false;
        pass_change(button);
    }
}

kv_GamepadState kv_input_gamepad(int32_t index) {
    KV_FAIL_COND_TRUE_V(!KV_IN_RANGE(index, 0, KV_GAMEPAD_COUNT - 1), kv_GamepadState());
    return g_input.gamepads[index];
}

void kv_input_set_gamepad_absent(int32_t index) {
    KV_FAIL_COND_TRUE(!KV_IN_RANGE(index, 0, KV_GAMEPAD_COUNT - 1));
    g_input.gamepads[index].connected = false;
}

void kv_input_set_gamepad(int32_t index, const kv_GamepadState& state) {
    KV_FAIL_COND_TRUE(!KV_IN_RANGE(index, 0, KV_GAMEPAD_COUNT - 1));
    g_input.gamepads[index] = state;
}
