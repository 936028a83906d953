#include "libgame/client/ui/welcome_dock_subwin.h"

#include <algorithm>

#include "kavel/kv_main.h"
#include "kavel/kv_texcache.h"
#include "kavel/kv_wmgr.h"

namespace {

// A text wrapped at the dock's edge, in one font of the UI's font table.
void wrapped_text(const char* family, int32_t size, const kv_str& text) {
    kv_imgui_push_font(kv_imgui_get_font(family, size));
    kv_imgui_text_wrapped(text);
    kv_imgui_pop_font();
}

}  // namespace

Welcome_Dock_SubWindow::Welcome_Dock_SubWindow() {
    name = "Welcome_Dock_SubWindow";
    title = "Welcome_Dock_SubWindow";
    size = {270, 0};
    pivot = {1, 0};
    closable = false;
    size_condition = COND_ALWAYS;
    position_condition = COND_ALWAYS;
    window_flags = 267;  // no title bar, resize or scroll bar
    stays_behind = true;
    _picture = kgl_load_texture_cached(PICTURE_PATH, 0);
}

Welcome_Dock_SubWindow::~Welcome_Dock_SubWindow() { kgl_unload_texture_cached(_picture.id); }

void Welcome_Dock_SubWindow::on_window_resized() {
    const kv_vec2 window = kv_wmgr_get_window_size();
    position = {window.x, 0};
    size = {std::clamp(window.x * 0.25f, 128.0f, 256.0f), window.y};
}

void Welcome_Dock_SubWindow::content() {
    wrapped_text("Arial-Bold", 48, "\n\nWelcome\n\n");

    // Three quarters of its size, made smaller when the dock is narrower, so that none of it is cut off.
    kv_vec2 picture{static_cast<float>(_picture.width) * 0.75f, static_cast<float>(_picture.height) * 0.75f};
    const float room = kv_imgui_content_width();
    if (picture.x > room && picture.x > 0.0f) picture = picture * (room / picture.x);
    kv_imgui_image(_picture, picture);

    wrapped_text("Arial-Bold", 32, "News\n");
    wrapped_text("Arial", 18, "Blah blah blah (coming soon)\n\n\n\n");

    kv_imgui_separator();

    wrapped_text("Arial-Bold", 32, "\nPatch Notes");
    wrapped_text("Arial-Bold", 12, kv_str("\n") + KV_VERSION_STRING);
    wrapped_text("Arial", 18, "- Added basic home menu");
}
