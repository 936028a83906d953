// The immediate-mode UI: context, font table, the per-frame UI step with the overlays, the
// developer console and the performance window, and the thin drawing layer that UI nodes use.
// The display sets it up when the window opens; without a window every call does nothing.
#pragma once

#include <cstdint>
#include <deque>

#include "kavel/kgl/kgl_video.h"
#include "kavel/kv_types.h"

struct GLFWwindow;
struct ImFont;

using kv_ui_font = ImFont*;  // null: the default font

// Oldest lines are dropped beyond this, so a chatty print hook cannot grow the console forever.
inline constexpr size_t KV_CONSOLE_MAX_LINES = 2000;
inline constexpr size_t KV_CONSOLE_COMMAND_SIZE = 256;

// Context, keyboard navigation, classic style and the font table. Called by the display
// before the back-ends, and by tests that run the UI without back-ends.
void kv_imgui_setup();
// GLFW back-end (installing its callbacks, which chain to the ones already set) and the
// OpenGL 2 back-end for the window.
void kv_imgui_init_backends(GLFWwindow* window);
// Back-ends (those that were started) and the context.
void kv_imgui_shutdown();
bool kv_imgui_active();

// A mouse button went down or up, from the window's events read at `seconds` (any steady clock).
// The changes reach the library one per frame and button, so none is lost to a slow frame.
void kv_imgui_mouse_button_event(int32_t button, bool pressed, double seconds);
// The back-ends' frame start, from the display's begin_frame; it also passes the mouse buttons.
void kv_imgui_backends_new_frame();
// Renders the finished frame's draw data, from the display's present.
void kv_imgui_render_draw_data();

// The tree's frame update: opens the UI frame before the overlay objects run...
void kv_imgui_begin_frame();
// ...and closes it: overlays, console, performance window, then the library's render step.
void ui_frame();

// Font of a family ("Arial", "Arial-Bold", "Arial-Black", "uni_sans_heavy",
// "SpaceMono-Regular", "SpaceMono-Bold") at one of its sizes; null when not loaded.
kv_ui_font kv_imgui_get_font(const kv_str& family, int32_t size);
// Every entry of the font table, the library's default font first.
int32_t kv_imgui_font_count();

// Developer console.
void console_add_text(const kv_str& text);
const std::deque<kv_str>& kv_imgui_console_lines();
void kv_imgui_console_clear();
bool kv_imgui_console_visible();
void kv_imgui_set_console_visible(bool visible);
bool kv_imgui_perf_window_visible();
void kv_imgui_set_perf_window_visible(bool visible);

// Overlay texts (bottom-left version, top-left frame rate).
kv_str kv_imgui_version_text();
kv_str kv_imgui_fps_text();

// Drawing helpers; each needs an open UI frame and does nothing otherwise.
enum kv_UILayer : int32_t { KV_UI_BACKGROUND = 0, KV_UI_FOREGROUND = 1 };
uint32_t kv_imgui_pack_color(kgl_Color color);  // red in the lowest byte, alpha in the highest
void kv_imgui_push_font(kv_ui_font font);
void kv_imgui_pop_font();
kv_vec2 kv_imgui_text_size(const kv_str& text);
void kv_imgui_draw_text(kv_UILayer layer, kv_vec2 position, kgl_Color color, const kv_str& text);
void kv_imgui_draw_progress(kv_vec2 centre, kv_vec2 size, float fraction, float border, kgl_Color background,
                            kgl_Color fill, kgl_Color outline);
void kv_imgui_draw_texture(kv_vec2 centre, const kgl_Texture& texture, kv_vec2 scale);

// Window calls for UI_SubWindow; conditions and flags are the library's own values.
bool kv_imgui_frame_open();
void kv_imgui_set_next_window_size(kv_vec2 size, int32_t condition);
void kv_imgui_set_next_window_pos(kv_vec2 position, int32_t condition, kv_vec2 pivot);
// Returns whether the content is to be drawn; kv_imgui_end_window must follow either way.
bool kv_imgui_begin_window(const kv_str& title, bool* open, int32_t flags);
void kv_imgui_end_window();
bool kv_imgui_window_focused(int32_t flags);
bool kv_imgui_window_hovered(int32_t flags);
// Puts the current window behind every other one when it first appears (a backdrop).
void kv_imgui_keep_window_behind();

// Widgets for window contents (UI_SubWindow::content); each needs an open UI frame and does
// nothing (returning false) otherwise. Texts are shown as given, never as format strings.
enum kv_UIColorSlot : int32_t { KV_UI_COL_TEXT = 0, KV_UI_COL_BUTTON = 1, KV_UI_COL_SEPARATOR = 2 };
void kv_imgui_push_color(kv_UIColorSlot slot, kgl_Color color);
void kv_imgui_pop_color(int32_t count);
void kv_imgui_text(const kv_str& text);
// Wrapped at the window's right edge.
void kv_imgui_text_wrapped(const kv_str& text);
void kv_imgui_separator();
// The text, then a separator line to the right edge.
void kv_imgui_separator_text(const kv_str& text);
bool kv_imgui_button(const kv_str& label);
// A text input on a caller's buffer of `size` bytes; password hides the characters.
bool kv_imgui_input_text(const kv_str& label, char* buffer, size_t size, bool password);
// A full-row selectable showing `text`; the text never acts as an id or format, so any string is
// safe. A selected one is highlighted and takes the default keyboard focus; `hovered` (when given)
// tells whether the mouse is over the row.
bool kv_imgui_selectable(const kv_str& text, int32_t flags, bool selected = false, bool* hovered = nullptr);
// The texture at `size`, with v flipped as textures are stored.
void kv_imgui_image(const kgl_Texture& texture, kv_vec2 size);
// Width left for items on the current line of the current window.
float kv_imgui_content_width();
void kv_imgui_push_id(int32_t id);
void kv_imgui_pop_id();
// Enter (or keypad Enter) went down this frame, key repeat included, whichever window has focus.
bool kv_imgui_enter_pressed();
// A tree node showing `label` as given (the library's tree-node flags); true when it is open.
// kv_imgui_tree_pop follows an open node unless its flags say it pushes no tree level.
bool kv_imgui_tree_node(const kv_str& label, int32_t flags);
void kv_imgui_tree_pop();
// Drags of one or two numbers, shown with `format` (a constant of the caller's, never outside text);
// true when the value changed.
bool kv_imgui_drag_float(const kv_str& label, float* value, float speed, const char* format);
bool kv_imgui_drag_float2(const kv_str& label, float* values, float speed, const char* format);
bool kv_imgui_checkbox(const kv_str& label, bool* value);
// A framed, scrolling list; end_list_box only after begin_list_box returned true.
bool kv_imgui_begin_list_box(const kv_str& label, kv_vec2 size);
void kv_imgui_end_list_box();
// State of the last item drawn, and of the mouse and items in this frame.
bool kv_imgui_item_clicked();
bool kv_imgui_any_item_active();
bool kv_imgui_mouse_clicked(int32_t button);
bool kv_imgui_mouse_double_clicked(int32_t button);
// Tables: end_table only after begin_table returned true.
bool kv_imgui_begin_table(const kv_str& id, int32_t columns, int32_t flags);
// weight: the share of a stretched column, or the width of a fixed one (0: the library's default).
void kv_imgui_table_setup_column(const kv_str& label, int32_t flags, float weight = 0.0f);
void kv_imgui_table_headers_row();
void kv_imgui_table_next_row();
void kv_imgui_table_next_column();
void kv_imgui_end_table();
