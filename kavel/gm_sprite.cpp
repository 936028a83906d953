#include "kavel/gm_sprite.h"

#include <algorithm>
#include <cmath>

#include "kavel/gm_camera.h"
#include "kavel/gm_timer.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_random.h"
#include "kavel/kv_texcache.h"
#include "kavel/kv_wtree.h"

namespace {

float max_abs(kv_vec2 v) { return std::max(std::fabs(v.x), std::fabs(v.y)); }

}  // namespace

_gm_Sprite_C::_gm_Sprite_C() {
    name = "_gm_Sprite_C";
    subclass_flag_a = true;
}

_gm_Sprite_C::~_gm_Sprite_C() { _release_cached_texture(); }

void _gm_Sprite_C::set_texture(const kgl_Texture& p_texture) {
    _release_cached_texture();
    texture = p_texture;
    on_texture_set();
}

void _gm_Sprite_C::set_texture_path(const kv_str& path, int32_t wrap_mode) {
    // The new use is taken before the old one goes, so that setting the same path again
    // never deletes the texture in between.
    const kgl_Texture loaded = path.empty() ? kgl_Texture() : kgl_load_texture_cached(path, wrap_mode);
    _release_cached_texture();
    texture = loaded;
    _holds_cached_texture = loaded.id != 0;
    on_texture_set();
}

void _gm_Sprite_C::_release_cached_texture() {
    if (_holds_cached_texture) kgl_unload_texture_cached(texture.id);
    _holds_cached_texture = false;
}

void _gm_Sprite_C::on_texture_set() { not_drawn = texture.id == 0; }

void _gm_Sprite_C::_draw_textured() {
    if (!sprite_visible) return;
    kgl_VideoDriver* vd = kgl_get_video_driver();
    if (!vd) return;
    vd->set_draw_params(draw_options);
    vd->draw_texture(texture, colour);
}

bool gm_Sprite::is_outside_view() const {
    const gm_Camera* camera = gm_Camera::get_current();
    if (!camera) return false;
    // The test runs in world units with the zoom the camera really applied, and the sprite's
    // box is widened to its rotated extent, so a sprite that shows on screen is never culled.
    const kv_vec2 z = camera->get_applied_zoom();
    if (z.x <= 0.0f || z.y <= 0.0f) return false;
    const float view_left = camera->view_left / z.x;
    const float view_top = camera->view_top / z.y;
    const kv_mat4& w = world_matrix;
    const float world_scale = std::max(std::hypot(w[0], w[4]), std::hypot(w[1], w[5]));
    const float extent = std::max(world_scale, 1.0f) * std::max(max_abs(node_scale), 1.0f);
    const float radius = 0.5f * std::hypot(static_cast<float>(texture.width), static_cast<float>(texture.height)) *
                             extent +
                         std::hypot(draw_offset.x, draw_offset.y) * std::max(world_scale, 1.0f);
    const float x = w[3], y = w[7];
    return x - radius >= view_left + camera->view_width || y - radius >= view_top + camera->view_height ||
           view_left >= x + radius || view_top >= y + radius;
}

void gm_Sprite::_update() {
    if (follow_target) {
        gm_Object* re_target = target;
        KV_FAIL_COND_TRUE(!wtree_has_object_pointer(re_target));
        position = re_target->position;
    }
    if (cull && is_outside_view()) return;
    _draw_textured();
}

void gm_SpriteRect::_update() {
    if (!sprite_visible) return;
    kgl_VideoDriver* vd = kgl_get_video_driver();
    if (!vd) return;
    vd->set_draw_params(draw_options);
    vd->kgl_draw_texture_rect(texture, colour, rect_size, wrap_mode);
}

void gm_SpriteRect::on_texture_set() {
    _gm_Sprite_C::on_texture_set();
    rect_size = {static_cast<float>(texture.width), static_cast<float>(texture.height)};
}

gm_SpriteParticle::gm_SpriteParticle() {
    name = "gm_SpriteParticle";
    quiet_removal = true;
    lifetime_timer = new gm_Timer();
    lifetime_timer->quiet_removal = true;
    lifetime_timer->mode = gm_Timer::MODE_FIXED;
    lifetime_timer->duration = 1.0f;
    add_child(lifetime_timer);
}

void gm_SpriteParticle::start_particle(float lifetime) {
    rotation = randf01() * rotation_range * 360.0f;
    if (scale_range > 0.0f) {
        const float s = randf01() * scale_range + scale_base;
        scale = {s, s};
    }
    lifetime_timer->duration = lifetime;
    lifetime_timer->start(lifetime_timer->duration);
    _started = true;
}

void gm_SpriteParticle::_update() { _draw_textured(); }

void gm_SpriteParticle::_fixed_post_physics(float) {
    const float duration = lifetime_timer->duration;
    colour.a = duration > 0.0f ? lifetime_timer->remaining / duration : 0.0f;
    // The timer stops when its remaining time reaches zero, which it may hit exactly; a test
    // for below zero would keep such a particle for good.
    if (_started && !lifetime_timer->is_running()) queue_free();
}
