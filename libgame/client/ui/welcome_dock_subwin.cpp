#include "libgame/client/ui/welcome_dock_subwin.h"

#include <algorithm>

#include "kavel/kv_main.h"
#include "kavel/kv_texcache.h"
#include "kavel/kv_wmgr.h"

Welcome_Dock_SubWindow::Welcome_Dock_SubWindow() {
    name = "Welcome_Dock_SubWindow";
    title = "Welcome_Dock_SubWindow";
    size = {270, 0};
    pivot = {1, 0};
    closable = false;
    size_condition = COND_ALWAYS;
    position_condition = COND_ALWAYS;
    window_flags = 267;  // no title bar, resize or scroll bar
    _picture = kgl_load_texture_cached(PICTURE_PATH, 0);
}

Welcome_Dock_SubWindow::~Welcome_Dock_SubWindow() { kgl_unload_texture_cached(_picture.id); }

void Welcome_Dock_SubWindow::on_window_resized() {
    const kv_vec2 window = kv_wmgr_get_window_size();
    position = {window.x, 0};
    size = {std::clamp(window.x * 0.25f, 128.0f, 256.0f), window.y};
}

void Welcome_Dock_SubWindow::content() {
    kv_imgui_push_font(kv_imgui_get_font("Arial-Bold", 48));
    kv_imgui_text_wrapped("\n\nWelcome\n\n");
    kv_imgui_pop_font();

    // Three quarters of its size, made smaller when the dock is narrower, so that none of it is cut off.
    kv_vec2 picture{static_cast<float>(_picture.width) * 0.75f, static_cast<float>(_picture.height) * 0.75f};
    const float room = kv_imgui_content_width();
    if (picture.x > room && picture.x > 0.0f) picture = picture * (room / picture.x);
    kv_imgui_image(_picture, picture);

    kv_imgui_push_font(kv_imgui_get_font("Arial-Bold", 32));
    kv_imgui_text_wrapped("News\n");
    kv_imgui_pop_font();
    kv_imgui_push_font(kv_imgui_get_font("Arial", 18));
    kv_imgui_text_wrapped("Blah blah blah (coming soon)\n\n\n\n");
    kv_imgui_pop_font();

    kv_imgui_separator();

    kv_imgui_push_font(kv_imgui_get_font("Arial-Bold", 32));
    kv_imgui_text_wrapped("\nPatch Notes");
    kv_imgui_pop_font();
    kv_imgui_push_font(kv_imgui_get_font("Arial-Bold", 12));
    kv_imgui_text_wrapped(kv_str("\n") + KV_VERSION_STRING);
    kv_imgui_pop_font();
    kv_imgui_push_font(kv_imgui_get_font("Arial", 18));
    kv_imgui_text_wrapped("- Added basic home menu");
    kv_imgui_pop_font();
}
