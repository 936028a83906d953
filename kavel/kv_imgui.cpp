/*
 * Wraps the Dear ImGui library behind kv_ functions that share one global UIState: the context,
 * which back-ends started, the font table, the console buffer, window visibility and one queue per
 * mouse button. kv_imgui_setup creates the context and fonts, and kv_imgui_init_backends starts
 * the GLFW and OpenGL back-ends. Each frame then runs kv_imgui_backends_new_frame,
 * kv_imgui_begin_frame, the widget and drawing calls, ui_frame and kv_imgui_render_draw_data, in
 * that order. Every widget and drawing call checks frame_open first, so outside the open frame
 * they return without touching the library. kv_imgui_shutdown undoes setup and resets the state so
 * that setup can run again.
 */
#include "kavel/kv_imgui.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <backends/imgui_impl_glfw.h>

// The native window's context runs the fixed-function back-end; WebGL 2 has only shaders, which
// the OpenGL 3 back-end speaks in its ES 3 form.
#ifdef __EMSCRIPTEN__
#include <backends/imgui_impl_opengl3.h>
// KV_IMGUI_GL pastes the call name onto the back-end prefix, so KV_IMGUI_GL(NewFrame) here becomes
// ImGui_ImplOpenGL3_NewFrame and the shared code names each back-end call only once.
#define KV_IMGUI_GL_INIT() ImGui_ImplOpenGL3_Init("#version 300 es")
#define KV_IMGUI_GL(call) ImGui_ImplOpenGL3_##call
#else
#include <backends/imgui_impl_opengl2.h>
#define KV_IMGUI_GL_INIT() ImGui_ImplOpenGL2_Init()
#define KV_IMGUI_GL(call) ImGui_ImplOpenGL2_##call
#endif

#include <cinttypes>
#include <cstdio>
#include <map>
#include <optional>

#include "kavel/kv_button_queue.h"
#include "kavel/kv_input.h"
#include "kavel/kv_main.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_pfstat.h"

namespace {

// One font file and the pixel sizes it is loaded at; each size becomes its own ImFont entry in the
// font table.
struct FontFile {
    const char* family;
    const char* path;
    std::vector<int32_t> sizes;
};

// The family strings are the keys for kv_imgui_get_font, and only the listed sizes exist:
// "Arial-Bold" at 48 is loaded, but "Arial" at 48 returns null.
const FontFile FONT_FILES[] = {
    {"Arial", "assets/font_data/Arial.ttf", {12, 18, 24, 32}},
    {"Arial-Bold", "assets/font_data/Arial-Bold.ttf", {12, 18, 24, 32, 48}},
    {"Arial-Black", "assets/font_data/Arial-Black.ttf", {12, 18, 24, 32}},
    {"uni_sans_heavy", "assets/font_data/uni_sans_heavy.otf", {12, 18, 24, 32, 48, 64}},
    {"SpaceMono-Regular", "assets/font_data/SpaceMono-Regular.ttf", {12, 18, 24, 32}},
    {"SpaceMono-Bold", "assets/font_data/SpaceMono-Bold.ttf", {12, 18, 24, 32}},
};

// The library uses a window's title as its id, so this string also names the window's saved
// position and size within the session.
constexpr const char* PERF_WINDOW_TITLE = "Performance Stats (kv_pfstat)";

// The base double-click interval, written into the library's settings every frame before
// pass_mouse_buttons stretches it.
constexpr float DOUBLE_CLICK_SECONDS = 0.30f;

// One mouse button's changes from the window, waiting to be passed to the library.
struct MouseButtonQueue {
    kv_ButtonQueue changes;
    double last_press_seconds = -1.0;  // when the last passed press arrived; negative before the first
    double last_press_ui_time = 0.0;   // the library's clock in the frame that carried it
};

// The single UI state. kv_imgui_shutdown resets everything except the console lines, the command
// buffer, the scroll flag and the two visibility flags, which persist until the next setup.
struct UIState {
    ImGuiContext* context = nullptr;
    // Each back-end flag records whether that back-end's init succeeded; per-frame calls and
    // shutdown only touch back-ends whose flag is set.
    bool glfw_backend = false;
    bool gl_backend = false;
    // True from NewFrame in kv_imgui_begin_frame until Render in ui_frame; every helper below does
    // nothing while it is false.
    bool frame_open = false;
    // Keyed by family and pixel size. Only fonts the library actually loaded are stored here; the
    // default font is not.
    std::map<std::pair<kv_str, int32_t>, ImFont*> fonts;
    // Counts the default font plus every loaded size, so with the table above it is one more than
    // fonts.size().
    int32_t font_count = 0;

    // Each entry holds the text of one console_add_text call and may contain embedded newlines.
    std::deque<kv_str> console_lines;
    char command[KV_CONSOLE_COMMAND_SIZE] = {};
    // Set when a line is added and cleared once the output child has scrolled to it, so the view
    // jumps only when new output arrives.
    bool scroll_to_bottom = false;
    bool console_visible = false;
    bool perf_visible = false;

    MouseButtonQueue mouse_buttons[ImGuiMouseButton_COUNT];
};
UIState g_ui;

ImVec2 to_im(kv_vec2 v) { return {v.x, v.y}; }

// The library asserts on a condition that is not a single flag; such a value means "always".
ImGuiCond checked_condition(int32_t condition) {
    // A valid condition is zero or a single bit: 4 gives 4 & 3 == 0 and passes, while 3 gives 3 &
    // 2 == 2 and is replaced.
    KV_FAIL_COND_TRUE_V(condition < 0 || (condition & (condition - 1)) != 0, ImGuiCond_Always);
    return condition;
}

// Opening and closing the file is only a test that it exists and is readable; the library reopens
// it itself.
bool file_readable(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// The default font is added first, so font_count starts at 1. A missing file is reported and
// skipped, while a size the library fails to load is skipped without any report.
void build_font_table() {
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->AddFontDefault();
    g_ui.font_count = 1;
    for (const FontFile& file : FONT_FILES) {
        // The library asserts on a file it cannot open, so a missing one is reported here instead.
        if (!file_readable(file.path)) {
            KV_ERROR_AT(kv_str("Font file not found: ") + file.path);
            continue;
        }
        for (int32_t size : file.sizes) {
            ImFont* font = io.Fonts->AddFontFromFileTTF(file.path, static_cast<float>(size));
            if (!font) continue;
            g_ui.fonts[{file.family, size}] = font;
            ++g_ui.font_count;
        }
    }
}

// Hands a console line to the installed command hook.
void execute(const kv_str& line) {
    KV_FAIL_COND_NULL(kv_Interface::get_console_handoff_func());
    kv_Interface::get_console_handoff_func()(line);
}

// Both texts go on the background draw list, behind every window. The version text's bottom edge
// sits 5 pixels above the display's bottom, so a 30-pixel-high text on a 480-pixel display starts
// at y 445.
void draw_overlays() {
    ImDrawList* list = ImGui::GetBackgroundDrawList();
    const ImU32 white = IM_COL32(255, 255, 255, 255);
    const kv_str version = kv_imgui_version_text();
    const ImVec2 version_size = ImGui::CalcTextSize(version.c_str());
    const float height = ImGui::GetIO().DisplaySize.y;
    list->AddText(ImVec2(5.0f, height - version_size.y - 5.0f), white, version.c_str());
    const kv_str fps = kv_imgui_fps_text();
    list->AddText(ImVec2(5.0f, 5.0f), white, fps.c_str());
}

void draw_console() {
    ImGui::SetNextWindowSize(ImVec2(600, 400), ImGuiCond_FirstUseEver);
    // The close button writes false into console_visible, which hides the window from the next
    // frame.
    if (ImGui::Begin("console", &g_ui.console_visible)) {
        const float footer = ImGui::GetFrameHeightWithSpacing();
        // A negative height leaves one framed line at the bottom of the window free for the
        // command input.
        ImGui::BeginChild("output", ImVec2(0, -footer), true, ImGuiWindowFlags_HorizontalScrollbar);
        for (const kv_str& line : g_ui.console_lines) ImGui::TextUnformatted(line.c_str(), line.c_str() + line.size());
        if (g_ui.scroll_to_bottom) {
            ImGui::SetScrollHereY(1.0f);
            g_ui.scroll_to_bottom = false;
        }
        ImGui::EndChild();

        ImGui::PushItemWidth(-1.0f);
        // With EnterReturnsTrue, InputText returns true only when Enter is pressed, not on each
        // edit.
        if (ImGui::InputText("##command", g_ui.command, sizeof(g_ui.command), ImGuiInputTextFlags_EnterReturnsTrue)) {
            // Pressing Enter on an empty command adds a blank "> " line instead of running
            // anything.
            if (g_ui.command[0] != '\0')
                execute(g_ui.command);
            else
                console_add_text("");
            // The buffer is cleared and focus returns to the input, with -1 meaning the previous
            // item, so the user can type the next command at once.
            g_ui.command[0] = '\0';
            ImGui::SetKeyboardFocusHere(-1);
        }
        ImGui::PopItemWidth();
        // When the console is first shown, keyboard focus goes straight to the command input.
        if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere(-1);
    }
    ImGui::End();
}

void draw_perf_window() {
    if (ImGui::Begin(PERF_WINDOW_TITLE, &g_ui.perf_visible)) {
        const kv_str text = kv_pfstat_window_text();
        ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
    }
    ImGui::End();
}

// The library sees a button only as down or up in each frame, so a click that starts and ends
// between two frames, or the two clicks of a double click, would be lost when frames are slow.
// Each frame passes at most one change per button, and the double-click time is stretched by the
// frames that held the press back, so that two clicks count as one double click by when they
// arrived rather than by the frames that carried them.
void pass_mouse_buttons() {
    // Worked example: two presses arrive at 1.00 and 1.20 seconds, but the frames that carry them
    // run at library time 5.00 and 5.50. The double-click time becomes 0.30 + (0.50 - 0.20) =
    // 0.60, so the library's 0.50-second gap still counts as a double click.
    ImGuiIO& io = ImGui::GetIO();
    // The library advances its clock by this frame's step before it reads the buttons.
    const double ui_time = ImGui::GetTime() + io.DeltaTime;
    // This is reset every frame, so a stretched interval lasts only for the frame that passes the
    // second press.
    io.MouseDoubleClickTime = DOUBLE_CLICK_SECONDS;
    for (int b = 0; b < ImGuiMouseButton_COUNT; ++b) {
        MouseButtonQueue& q = g_ui.mouse_buttons[b];
        const std::optional<kv_ButtonQueue::Change> change = q.changes.pass_next();
        if (change && change->pressed) {
            // One time serves every button; two buttons pressed in one frame is a rare case.
            if (q.last_press_seconds >= 0.0)
                io.MouseDoubleClickTime = DOUBLE_CLICK_SECONDS +
                                          static_cast<float>((ui_time - q.last_press_ui_time) -
                                                             (change->seconds - q.last_press_seconds));
            // A press is recorded only when it reaches the library, so the next stretch compares
            // presses that the library actually saw.
            q.last_press_seconds = change->seconds;
            q.last_press_ui_time = ui_time;
        }
        // MouseDown is written on every frame and for every button, from the queue's state after
        // this frame's change.
        io.MouseDown[b] = q.changes.down();
    }
}

// Any layer other than KV_UI_BACKGROUND draws on the foreground list, in front of every window.
ImDrawList* layer_list(kv_UILayer layer) {
    return layer == KV_UI_BACKGROUND ? ImGui::GetBackgroundDrawList() : ImGui::GetForegroundDrawList();
}

}  // namespace

// Calling this again while a context exists does nothing, so the font table is built only once per
// context.
void kv_imgui_setup() {
    if (g_ui.context) return;
    IMGUI_CHECKVERSION();
    g_ui.context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // Window layouts are not written to the working directory (the repository root).
    io.IniFilename = nullptr;
    ImGui::StyleColorsClassic();
    build_font_table();
}

void kv_imgui_init_backends(GLFWwindow* window) {
    if (!g_ui.context) return;
    // The second argument installs the back-end's GLFW callbacks. Both results are kept so that
    // frames and shutdown skip any back-end that failed to start.
    g_ui.glfw_backend = ImGui_ImplGlfw_InitForOpenGL(window, true);
    g_ui.gl_backend = KV_IMGUI_GL_INIT();
}

void kv_imgui_shutdown() {
    if (!g_ui.context) return;
    // A frame still open is ended before the back-ends and the context are destroyed.
    if (g_ui.frame_open) ImGui::EndFrame();
    // The back-ends shut down in the reverse order of their init: OpenGL first, then GLFW.
    if (g_ui.gl_backend) KV_IMGUI_GL(Shutdown)();
    if (g_ui.glfw_backend) ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(g_ui.context);
    g_ui.context = nullptr;
    g_ui.glfw_backend = false;
    g_ui.gl_backend = false;
    g_ui.frame_open = false;
    g_ui.fonts.clear();
    g_ui.font_count = 0;
    // Buffered button changes and press times are dropped, so a later setup starts with no stale
    // clicks.
    for (MouseButtonQueue& q : g_ui.mouse_buttons) q = MouseButtonQueue{};
}

bool kv_imgui_active() { return g_ui.context != nullptr; }

void kv_imgui_mouse_button_event(int32_t button, bool pressed, double seconds) {
    // Events that arrive before setup or name a button outside the library's range are dropped.
    if (!g_ui.context || !KV_IN_RANGE(button, 0, ImGuiMouseButton_COUNT - 1)) return;
    g_ui.mouse_buttons[button].changes.push(pressed, seconds);
}

void kv_imgui_backends_new_frame() {
    if (!g_ui.context) return;
    // The GLFW back-end's NewFrame sets the display size and DeltaTime, which pass_mouse_buttons
    // reads, so the buttons must be passed after it.
    if (g_ui.gl_backend) KV_IMGUI_GL(NewFrame)();
    if (g_ui.glfw_backend) ImGui_ImplGlfw_NewFrame();
    pass_mouse_buttons();
}

void kv_imgui_render_draw_data() {
    // Nothing is drawn without the GL back-end; GetDrawData is null until the first Render.
    if (!g_ui.gl_backend) return;
    if (ImDrawData* data = ImGui::GetDrawData()) KV_IMGUI_GL(RenderDrawData)(data);
}

void kv_imgui_begin_frame() {
    if (!g_ui.context) return;
    const ImGuiIO& io = ImGui::GetIO();
    // Before the first back-end frame the display size is unknown, and the library refuses it.
    if (io.DisplaySize.x < 0.0f || io.DisplaySize.y < 0.0f) return;
    // A frame that ui_frame never closed is ended first, because NewFrame cannot be called while
    // the previous frame is still open.
    if (g_ui.frame_open) ImGui::EndFrame();
    ImGui::NewFrame();
    g_ui.frame_open = true;
}

// Key presses toggle the console and the performance window before they are drawn, so a toggle
// shows its effect in the same frame. After Render the frame is closed, and later helper calls do
// nothing until the next kv_imgui_begin_frame.
void ui_frame() {
    if (!g_ui.frame_open) return;
    draw_overlays();
    if (kv_input_key_pressed("KEY_GRAVE_ACCENT")) g_ui.console_visible = !g_ui.console_visible;
    if (kv_input_key_pressed("KEY_F8")) g_ui.perf_visible = !g_ui.perf_visible;
    if (g_ui.console_visible) draw_console();
    if (g_ui.perf_visible) draw_perf_window();
    ImGui::Render();
    g_ui.frame_open = false;
}

// An exact family and size match is required; a size that is not in the table returns null rather
// than the nearest size.
kv_ui_font kv_imgui_get_font(const kv_str& family, int32_t size) {
    auto it = g_ui.fonts.find({family, size});
    return it == g_ui.fonts.end() ? nullptr : it->second;
}

int32_t kv_imgui_font_count() { return g_ui.font_count; }

// Every line of the text gets a "> " prefix, so "a\nb" is stored as "> a\n> b" and a trailing
// newline leaves a final bare "> ".
void console_add_text(const kv_str& text) {
    kv_str line = "> ";
    line.reserve(text.size() + 2);
    for (char c : text) {
        line += c;
        if (c == '\n') line += "> ";
    }
    g_ui.console_lines.push_back(std::move(line));
    while (g_ui.console_lines.size() > KV_CONSOLE_MAX_LINES) g_ui.console_lines.pop_front();
    g_ui.scroll_to_bottom = true;
}

const std::deque<kv_str>& kv_imgui_console_lines() { return g_ui.console_lines; }
void kv_imgui_console_clear() { g_ui.console_lines.clear(); }
bool kv_imgui_console_visible() { return g_ui.console_visible; }
void kv_imgui_set_console_visible(bool visible) { g_ui.console_visible = visible; }
bool kv_imgui_perf_window_visible() { return g_ui.perf_visible; }
void kv_imgui_set_perf_window_visible(bool visible) { g_ui.perf_visible = visible; }

kv_str kv_imgui_version_text() {
    char hash[32];
    // The hash is printed in lowercase hexadecimal without leading zeros, after the fixed "0x"
    // prefix.
    std::snprintf(hash, sizeof(hash), "%" PRIx64, KV_VERSION_HASH);
    return kv_str(KV_VERSION_TEXT) + "\nversion hash: 0x" + hash;
}

kv_str kv_imgui_fps_text() {
    return std::to_string(kv_get_fps()) + " fps\n" + kv_pfstat_get_fps_label() + ": " +
           std::to_string(kv_pfstat_get_fps_value()) + " ms";
}

uint32_t kv_imgui_pack_color(kgl_Color c) { return ImGui::ColorConvertFloat4ToU32(ImVec4(c.r, c.g, c.b, c.a)); }

bool kv_imgui_frame_open() { return g_ui.frame_open; }

// A push and its pop must fall in the same open frame, because each one is skipped whenever
// frame_open is false.
void kv_imgui_push_font(kv_ui_font font) {
    if (g_ui.frame_open) ImGui::PushFont(font);
}

void kv_imgui_pop_font() {
    if (g_ui.frame_open) ImGui::PopFont();
}

kv_vec2 kv_imgui_text_size(const kv_str& text) {
    if (!g_ui.frame_open) return {};
    const ImVec2 s = ImGui::CalcTextSize(text.c_str(), text.c_str() + text.size());
    return {s.x, s.y};
}

void kv_imgui_draw_text(kv_UILayer layer, kv_vec2 position, kgl_Color color, const kv_str& text) {
    if (!g_ui.frame_open) return;
    layer_list(layer)->AddText(to_im(position), kv_imgui_pack_color(color), text.c_str(), text.c_str() + text.size());
}

void kv_imgui_draw_progress(kv_vec2 centre, kv_vec2 size, float fraction, float border, kgl_Color background,
                            kgl_Color fill, kgl_Color outline) {
    if (!g_ui.frame_open) return;
    ImDrawList* list = ImGui::GetForegroundDrawList();
    // t is the bar's top-left corner: centre (100, 50) and size (40, 10) give t (80, 45), with the
    // fill ending at x 80 + fraction * 40.
    const kv_vec2 t = centre - size * 0.5f;
    list->AddRectFilled(to_im(t), to_im(t + size), kv_imgui_pack_color(background));
    // fraction is used as given, so values outside 0..1 draw the fill past the background or short
    // of its left edge.
    list->AddRectFilled(to_im(t), ImVec2(t.x + fraction * size.x, t.y + size.y), kv_imgui_pack_color(fill));
    // The outline lies border pixels outside the bar on every side and is always drawn 1 pixel
    // thick.
    if (border > 0.0f)
        list->AddRect(ImVec2(t.x - border, t.y - border), ImVec2(t.x + size.x + border, t.y + size.y + border),
                      kv_imgui_pack_color(outline), 0.0f, 0, 1.0f);
}

void kv_imgui_draw_texture(kv_vec2 centre, const kgl_Texture& texture, kv_vec2 scale) {
    // A texture id of 0 counts as no texture, and nothing is drawn.
    if (!g_ui.frame_open || texture.id == 0) return;
    // The drawn size is the texture's size times scale, so a 64x32 texture at scale (2, 1) covers
    // 128x32, centred on centre.
    const kv_vec2 size{static_cast<float>(texture.width) * scale.x, static_cast<float>(texture.height) * scale.y};
    const kv_vec2 t = centre - size * 0.5f;
    // Textures are stored bottom row first, so the image is drawn with v flipped.
    ImGui::GetForegroundDrawList()->AddImage(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(texture.id)),
                                             to_im(t), to_im(t + size), ImVec2(0, 1), ImVec2(1, 0),
                                             IM_COL32(255, 255, 255, 255));
}

void kv_imgui_set_next_window_size(kv_vec2 size, int32_t condition) {
    if (g_ui.frame_open) ImGui::SetNextWindowSize(to_im(size), checked_condition(condition));
}

void kv_imgui_set_next_window_pos(kv_vec2 position, int32_t condition, kv_vec2 pivot) {
    if (g_ui.frame_open) ImGui::SetNextWindowPos(to_im(position), checked_condition(condition), to_im(pivot));
}

bool kv_imgui_begin_window(const kv_str& title, bool* open, int32_t flags) {
    if (!g_ui.frame_open) return false;
    return ImGui::Begin(title.c_str(), open, flags);
}

void kv_imgui_end_window() {
    if (g_ui.frame_open) ImGui::End();
}

bool kv_imgui_window_focused(int32_t flags) { return g_ui.frame_open && ImGui::IsWindowFocused(flags); }
bool kv_imgui_window_hovered(int32_t flags) { return g_ui.frame_open && ImGui::IsWindowHovered(flags); }

void kv_imgui_keep_window_behind() {
    if (!g_ui.frame_open || !ImGui::IsWindowAppearing()) return;
    ImGui::BringWindowToDisplayBack(ImGui::GetCurrentWindow());
}

void kv_imgui_push_color(kv_UIColorSlot slot, kgl_Color color) {
    // The slot range is checked before the frame state, so a bad slot is reported even outside a
    // frame; SLOTS is indexed in the enum's order.
    KV_FAIL_COND_TRUE(slot < KV_UI_COL_TEXT || slot > KV_UI_COL_SEPARATOR);
    if (!g_ui.frame_open) return;
    static constexpr ImGuiCol SLOTS[] = {ImGuiCol_Text, ImGuiCol_Button, ImGuiCol_Separator};
    ImGui::PushStyleColor(SLOTS[slot], ImVec4(color.r, color.g, color.b, color.a));
}

void kv_imgui_pop_color(int32_t count) {
    if (g_ui.frame_open) ImGui::PopStyleColor(count);
}

void kv_imgui_text(const kv_str& text) {
    if (g_ui.frame_open) ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
}

void kv_imgui_text_wrapped(const kv_str& text) {
    if (!g_ui.frame_open) return;
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
    ImGui::PopTextWrapPos();
}

void kv_imgui_separator() {
    if (g_ui.frame_open) ImGui::Separator();
}

void kv_imgui_separator_text(const kv_str& text) {
    if (!g_ui.frame_open) return;
    kv_imgui_text(text);
    ImGui::SameLine();
    // The separator starts where the text ends and runs at half the line height to the window's
    // content edge; it is skipped when the text already reaches that edge.
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float y = start.y + ImGui::GetTextLineHeight() * 0.5f;
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    if (right > start.x)
        ImGui::GetWindowDrawList()->AddLine(ImVec2(start.x, y), ImVec2(right, y),
                                            ImGui::GetColorU32(ImGuiCol_Separator));
    // NewLine ends the line that SameLine kept open, so the next item starts below.
    ImGui::NewLine();
}

bool kv_imgui_button(const kv_str& label) { return g_ui.frame_open && ImGui::Button(label.c_str()); }

bool kv_imgui_input_text(const kv_str& label, char* buffer, size_t size, bool password) {
    // A null or zero-sized buffer returns false before the library sees it.
    if (!g_ui.frame_open || !buffer || size == 0) return false;
    return ImGui::InputText(label.c_str(), buffer, size, password ? ImGuiInputTextFlags_Password : 0);
}

bool kv_imgui_selectable(const kv_str& text, int32_t flags, bool selected, bool* hovered) {
    if (!g_ui.frame_open) return false;
    // An empty label keeps "#" in the text from changing the id or hiding characters; the text
    // is drawn over the selectable (which allows overlap) from the same start.
    const float start_x = ImGui::GetCursorPosX();
    const bool pressed = ImGui::Selectable("##kv_selectable", selected, flags | ImGuiSelectableFlags_AllowItemOverlap);
    if (hovered) *hovered = ImGui::IsItemHovered();
    // A selected row takes the default focus, so keyboard navigation starts from it when the
    // window appears.
    if (selected) ImGui::SetItemDefaultFocus();
    ImGui::SameLine();
    ImGui::SetCursorPosX(start_x);
    kv_imgui_text(text);
    return pressed;
}

void kv_imgui_image(const kgl_Texture& texture, kv_vec2 size) {
    if (!g_ui.frame_open || texture.id == 0) return;
    // UVs (0, 1) and (1, 0) flip v, in the same way as kv_imgui_draw_texture.
    ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(texture.id)), to_im(size), ImVec2(0, 1),
                 ImVec2(1, 0));
}

float kv_imgui_content_width() { return g_ui.frame_open ? ImGui::GetContentRegionAvail().x : 0.0f; }

void kv_imgui_push_id(int32_t id) {
    if (g_ui.frame_open) ImGui::PushID(id);
}

void kv_imgui_pop_id() {
    if (g_ui.frame_open) ImGui::PopID();
}

bool kv_imgui_enter_pressed() {
    if (!g_ui.frame_open) return false;
    // Passing true lets key repeat count, so a held Enter returns true on repeat frames too.
    return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), true) ||
           ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), true);
}

bool kv_imgui_tree_node(const kv_str& label, int32_t flags) {
    // Every node uses the same fixed id, so nodes in one id scope share their open state unless
    // kv_imgui_push_id separates them; the label goes through "%s" and is never read as a format.
    return g_ui.frame_open && ImGui::TreeNodeEx("##kv_tree_node", flags, "%s", label.c_str());
}

void kv_imgui_tree_pop() {
    if (g_ui.frame_open) ImGui::TreePop();
}

bool kv_imgui_drag_float(const kv_str& label, float* value, float speed, const char* format) {
    // Passing 0 for both min and max leaves the drag unbounded.
    return g_ui.frame_open && value && ImGui::DragFloat(label.c_str(), value, speed, 0.0f, 0.0f, format);
}

bool kv_imgui_drag_float2(const kv_str& label, float* values, float speed, const char* format) {
    return g_ui.frame_open && values && ImGui::DragFloat2(label.c_str(), values, speed, 0.0f, 0.0f, format);
}

bool kv_imgui_checkbox(const kv_str& label, bool* value) {
    return g_ui.frame_open && value && ImGui::Checkbox(label.c_str(), value);
}

bool kv_imgui_begin_list_box(const kv_str& label, kv_vec2 size) {
    return g_ui.frame_open && ImGui::BeginListBox(label.c_str(), to_im(size));
}

void kv_imgui_end_list_box() {
    if (g_ui.frame_open) ImGui::EndListBox();
}

bool kv_imgui_item_clicked() { return g_ui.frame_open && ImGui::IsItemClicked(ImGuiMouseButton_Left); }
bool kv_imgui_any_item_active() { return g_ui.frame_open && ImGui::IsAnyItemActive(); }

bool kv_imgui_mouse_clicked(int32_t button) {
    return g_ui.frame_open && KV_IN_RANGE(button, 0, ImGuiMouseButton_COUNT - 1) && ImGui::IsMouseClicked(button);
}

bool kv_imgui_mouse_double_clicked(int32_t button) {
    return g_ui.frame_open && KV_IN_RANGE(button, 0, ImGuiMouseButton_COUNT - 1) &&
           ImGui::IsMouseDoubleClicked(button);
}

bool kv_imgui_begin_table(const kv_str& id, int32_t columns, int32_t flags) {
    // A column count of zero or less returns false without calling the library.
    return g_ui.frame_open && columns > 0 && ImGui::BeginTable(id.c_str(), columns, flags);
}

void kv_imgui_table_setup_column(const kv_str& label, int32_t flags, float weight) {
    if (!g_ui.frame_open) return;
    // The library asserts on a weight that no sizing policy of the column or table gives a meaning.
    const ImGuiTable* table = ImGui::GetCurrentTable();
    KV_FAIL_COND_NULL(table);
    // The weight is dropped only when both the column and the table leave sizing to the defaults;
    // a width flag on the column keeps it.
    if (weight > 0.0f && (flags & ImGuiTableColumnFlags_WidthMask_) == 0 && table->IsDefaultSizingPolicy) {
        KV_ERROR_AT("Column \"" + label + "\" has a weight but no sizing policy; the weight is ignored.");
        weight = 0.0f;
    }
    ImGui::TableSetupColumn(label.c_str(), flags, weight);
}

void kv_imgui_table_headers_row() {
    if (g_ui.frame_open) ImGui::TableHeadersRow();
}

void kv_imgui_table_next_row() {
    if (g_ui.frame_open) ImGui::TableNextRow();
}

void kv_imgui_table_next_column() {
    if (g_ui.frame_open) ImGui::TableNextColumn();
}

void kv_imgui_end_table() {
    if (g_ui.frame_open) ImGui::EndTable();
}
