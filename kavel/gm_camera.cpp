/*
 * Keeps one current camera in a file-wide pointer and, each frame, turns the current camera's zoom
 * and world position into the video driver's view origin and zoom and the audio listener position.
 * set_current and the destructor keep the pointer and the active flags in step.
 */
#include "kavel/gm_camera.h"

#include <algorithm>

#include "kavel/kgl/kgl_video.h"
#include "kavel/kv_aux.h"
#include "kavel/kv_wmgr.h"

namespace {
gm_Camera* g_current_camera = nullptr;

constexpr float REFERENCE_WIDTH = 1920.0f;
constexpr float REFERENCE_HEIGHT = 1080.0f;
constexpr float REFERENCE_ASPECT = 1.7777778f;  // 16/9 as a float
}  // namespace

gm_Camera::~gm_Camera() {
    if (g_current_camera == this) g_current_camera = nullptr;
}

void gm_Camera::set_current(gm_Camera* camera, bool on) {
    if (!camera) return;
    if (on) {
        // Switching on turns the previous current camera off, so calling this twice for the same
        // camera leaves it active and current.
        if (g_current_camera && g_current_camera != camera) g_current_camera->active = 0;
        camera->active = 1;
        g_current_camera = camera;
        return;
    }
    camera->active = 0;
    if (g_current_camera == camera) g_current_camera = nullptr;
}

gm_Camera* gm_Camera::get_current() { return g_current_camera; }

float gm_Camera::fit_factor(kv_vec2 window_size) {
    // A window without size (iconified, headless) leaves the zoom as it is.
    if (window_size.x <= 0.0f || window_size.y <= 0.0f) return 1.0f;
    const float aspect = window_size.x / window_size.y;
    // For 2560 x 1080, s is 1 and the wider branch gives 1.78 / 2.37 = 0.75; for 1440 x 1080, s is
    // 4/3 and the narrower branch gives 4/3 * 4/3 * 0.5625 = 1.
    const float s = std::max(REFERENCE_WIDTH / window_size.x, REFERENCE_HEIGHT / window_size.y);
    if (aspect < REFERENCE_ASPECT) return s * aspect * 0.5625f;
    return s * REFERENCE_ASPECT / aspect;
}

void gm_Camera::_process(float) {
    const kv_vec2 window = kv_wmgr_get_window_size();
    const float k = fit_window ? fit_factor(window) : 1.0f;
    // The zoom is divided by k, so k = 0.75 enlarges it by a third; inactive cameras still record
    // it for get_applied_zoom.
    const kv_vec2 z{(zoom.x + zoom_offset.x) / k, (zoom.y + zoom_offset.y) / k};
    _applied_zoom = z;
    if (!active) return;
    const float x = world_matrix[3];
    const float y = world_matrix[7];
    view_left = z.x * x - window.x * 0.5f;
    view_top = z.y * y - window.y * 0.5f;
    view_width = window.x / z.x;
    view_height = window.y / z.y;
    if (kgl_VideoDriver* vd = kgl_get_video_driver()) {
        vd->set_view_origin({view_left, view_top});
        vd->set_view_zoom(z);
    }
    // Positional sounds are heard from where the player looks.
    kv_aux_set_listener_position({x, y});
}
