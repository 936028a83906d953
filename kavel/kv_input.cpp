#include "kavel/kv_input.h"

#include <algorithm>
#include <unordered_map>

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

struct InputState {
    std::unordered_map<kv_str, int32_t> key_map;
    std::vector<int32_t> held;
    std::vector<int32_t> pressed;
    std::vector<int32_t> released;
    std::unordered_map<int32_t, bool> mouse;
    kv_GamepadState gamepads[KV_GAMEPAD_COUNT];
};
InputState g_input;

// Key events arrive from outside; without a bound a stuck event source could grow the lists
// for as long as no frame ends.
constexpr size_t MAX_EVENTS_PER_FRAME = 1024;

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
    g_input.held.clear();
    g_input.pressed.clear();
    g_input.released.clear();
    for (int32_t b = MOUSE_BUTTON_LEFT; b <= MOUSE_WHEEL_DOWN; ++b) g_input.mouse[b] = false;
}

void kv_input_on_key_press(int32_t code) {
    if (g_input.pressed.size() < MAX_EVENTS_PER_FRAME) g_input.pressed.push_back(code);
    if (g_input.held.size() < MAX_EVENTS_PER_FRAME) g_input.held.push_back(code);
}

void kv_input_on_key_release(int32_t code) {
    if (g_input.released.size() < MAX_EVENTS_PER_FRAME) g_input.released.push_back(code);
    std::erase(g_input.held, code);
}

void _msig_input_set_mouse_press(int32_t p_button, bool state) {
    KV_FAIL_COND_TRUE(!KV_IN_RANGE(p_button, MOUSE_BUTTON_LEFT, MOUSE_INPUT_END_));
    g_input.mouse[p_button] = state;
}

bool kv_input_mouse_button_pressed(int32_t p_button) {
    KV_FAIL_COND_TRUE_V(!KV_IN_RANGE(p_button, MOUSE_BUTTON_LEFT, MOUSE_INPUT_END_), false);
    auto it = g_input.mouse.find(p_button);
    return it != g_input.mouse.end() && it->second;
}

bool kv_input_key_down(const kv_str& name) { return listed(g_input.held, name); }
bool kv_input_key_pressed(const kv_str& name) { return listed(g_input.pressed, name); }
bool kv_input_key_released(const kv_str& name) { return listed(g_input.released, name); }

void kv_input_end_frame() {
    g_input.pressed.clear();
    g_input.released.clear();
    for (int32_t b = MOUSE_BUTTON_LEFT; b <= MOUSE_WHEEL_DOWN; ++b) g_input.mouse[b] = false;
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
