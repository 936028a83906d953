// The 2-D camera: the current camera sets the video driver's view origin and zoom every
// frame in its process hook, fitting the zoom to the window against a 1920 x 1080 reference,
// and moves the audio listener to its world position.
#pragma once

#include "kavel/gm_object.h"

class gm_Camera : public gm_Object {
public:
    gm_Camera() { name = "gm_Camera"; }
    ~gm_Camera() override;

    int32_t active = 0;
    float view_left = 0.0f;  // in zoomed units, as the video driver's view origin
    float view_top = 0.0f;
    float view_width = 0.0f;  // in world units
    float view_height = 0.0f;
    kv_vec2 zoom{1, 1};
    kv_vec2 zoom_offset{0, 0};
    bool fit_window = true;

    // on: the previous current camera is switched off and this one becomes current.
    static void set_current(gm_Camera* camera, bool on);
    static gm_Camera* get_current();

    // The window-fit factor k for a window of this size (1 for 1920 x 1080).
    static float fit_factor(kv_vec2 window_size);

    // The zoom applied in the last frame: (zoom + offset) / k.
    kv_vec2 get_applied_zoom() const { return _applied_zoom; }

    void _process(float dt) override;

private:
    kv_vec2 _applied_zoom{1, 1};
};
