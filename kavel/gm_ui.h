// Screen-space UI nodes: the overlay base gm_iNode, three small widgets drawn straight on the
// UI's draw layers, and UI_SubWindow, the base of every game window. The frame update runs
// them after the world, inside the UI frame, in tree order.
#pragma once

#include "kavel/gm_object.h"
#include "kavel/kgl/kgl_video.h"
#include "kavel/kv_imgui.h"

// For widgets the object's position is an anchor in fractions of the window size
// ((0.5, 0.5) is the centre); for windows it is a pixel position.
class gm_iNode : public gm_OverlayObject {
public:
    gm_iNode() { name = "gm_iNode"; }

    kv_vec2 size{0, 0};

    // The anchor in window pixels.
    kv_vec2 anchor_point() const;
};

class gm_iLabel : public gm_iNode {
public:
    gm_iLabel() { name = "gm_iLabel"; }

    kv_str text;
    kv_ui_font font = nullptr;  // null: the current default font

    // White text centred on the anchor, on the background layer.
    void _update() override;
};

class gm_iTexture : public gm_iNode {
public:
    gm_iTexture() { name = "gm_iTexture"; }

    kgl_Texture texture;
    kgl_Color tint{1, 1, 1, 1};  // kept for callers; the image is drawn in white

    // The texture centred on the anchor at its size times the object's scale.
    void _update() override;
};

class gm_iProgress : public gm_iNode {
public:
    gm_iProgress() {
        name = "gm_iProgress";
        size = {50, 10};
    }

    float value = 1.0f;  // filled fraction, not clamped
    float outline_gap = 2.0f;
    kgl_Color background_colour{0, 0, 0, 0.3f};
    kgl_Color fill_colour{1, 1, 1, 1};
    kgl_Color outline_colour{1, 1, 1, 1};

    void _update() override;
};

class UI_SubWindow : public gm_iNode {
public:
    // Immediate-mode UI conditions and flags.
    static constexpr int32_t COND_ALWAYS = 1;
    static constexpr int32_t COND_ONCE = 2;
    static constexpr int32_t COND_FIRST_USE_EVER = 4;
    static constexpr int32_t COND_APPEARING = 8;
    static constexpr int32_t FLAGS_NO_SAVED_SETTINGS = 256;
    static constexpr int32_t FLAGS_NO_BRING_TO_FRONT_ON_FOCUS = 8192;

    UI_SubWindow() {
        name = "UI_SubWindow";
        size = {200, 120};
    }

    bool focused = false;
    bool hovered = false;
    bool hovered_with_children = false;
    kv_str title = "Window";  // title and identity; empty hides the window
    kv_vec2 pivot{0.5f, 0.5f};
    bool open = true;
    bool closable = true;
    bool reposition_once = false;
    // The next drawing applies `size` whatever the size condition (a window laid out anew).
    bool resize_once = false;
    int32_t size_condition = COND_FIRST_USE_EVER;
    int32_t position_condition = COND_FIRST_USE_EVER;
    int32_t window_flags = FLAGS_NO_SAVED_SETTINGS;
    // A backdrop (a menu dock): behind every other window, and never brought in front of them
    // by a click, so that it cannot cover a dialog opened over it.
    bool stays_behind = false;

    // One window per frame with the content inside it.
    void _update() override;
    // Each window draws its widgets here.
    virtual void content() {}
    // State from the last frame in which the window was drawn (false in any other frame).
    virtual bool is_focused() const { return focused; }
    virtual bool is_hovered() const { return hovered; }
    virtual bool is_hovered_with_children() const { return hovered_with_children; }
};
