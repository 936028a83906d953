/*
 * Draws UI nodes through the immediate-mode wrapper: widgets draw at anchor_point, and
 * UI_SubWindow opens one window, runs content inside it and records focus and hover.
 */
#include "kavel/gm_ui.h"

#include "kavel/kv_wmgr.h"

namespace {
constexpr int32_t HOVERED_CHILD_WINDOWS = 3;  // this window or one of its children
}

kv_vec2 gm_iNode::anchor_point() const {
    const kv_vec2 window = kv_wmgr_get_window_size();
    // With a 1280x720 window, an anchor of (0.5, 0.25) gives (640, 180).
    return {position.x * window.x, position.y * window.y};
}

void gm_iLabel::_update() {
    if (!visible) return;
    if (font) kv_imgui_push_font(font);
    const kv_vec2 text_size = kv_imgui_text_size(text);
    // Subtracting half the measured size centres the text; the font is pushed before measuring so
    // the size matches what is drawn.
    kv_imgui_draw_text(KV_UI_BACKGROUND, anchor_point() - text_size * 0.5f, kgl_Color{1, 1, 1, 1}, text);
    if (font) kv_imgui_pop_font();
}

void gm_iTexture::_update() { kv_imgui_draw_texture(anchor_point(), texture, scale); }

void gm_iProgress::_update() {
    kv_imgui_draw_progress(anchor_point(), size, value, outline_gap, background_colour, fill_colour, outline_colour);
}

void UI_SubWindow::_update() {
    // Cleared first so that a skipped or hidden window reports false this frame.
    focused = false;
    hovered = false;
    hovered_with_children = false;
    if (!open) return;
    if ((size.x != 0.0f && size.x < 0.0f) || (size.x == 0.0f && size.y < 0.0f)) return;
    if (title.empty()) return;

    kv_imgui_set_next_window_size(size, resize_once ? COND_ALWAYS : size_condition);
    resize_once = false;
    if (reposition_once) {
        reposition_once = false;
        kv_imgui_set_next_window_pos(position, COND_ALWAYS, pivot);
    } else {
        kv_imgui_set_next_window_pos(position, position_condition, pivot);
    }
    const int32_t flags = stays_behind ? window_flags | FLAGS_NO_BRING_TO_FRONT_ON_FOCUS : window_flags;
    // With closable, the close button writes false into open, which stops drawing from the next
    // frame.
    if (kv_imgui_begin_window(title, closable ? &open : nullptr, flags)) {
        if (stays_behind) kv_imgui_keep_window_behind();
        content();
        focused = kv_imgui_window_focused(0);
        hovered = kv_imgui_window_hovered(0);
        hovered_with_children = kv_imgui_window_hovered(HOVERED_CHILD_WINDOWS);
    }
    kv_imgui_end_window();
}
