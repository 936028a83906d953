// Textured sprites of the object tree: the plain sprite (which can follow another object and
// be culled against the current camera), the tiled rectangle and the short-lived particle.
// The frame update calls _update with the sprite's draw transform applied.
#pragma once

#include "kavel/gm_object.h"
#include "kavel/kgl/kgl_video.h"

class gm_Timer;

class _gm_Sprite_C : public gm_Object {
public:
    _gm_Sprite_C();
    ~_gm_Sprite_C() override;

    kgl_Texture texture;
    bool sprite_visible = true;  // _update draws only while set (the tree's `visible` hides the subtree)
    kgl_Color colour{1, 1, 1, 1};
    kgl_DrawParams draw_options;
    uint64_t reserved = 0;
    bool cull = false;

    // A texture the caller owns; gives back the cache use that set_texture_path took, if any.
    void set_texture(const kgl_Texture& p_texture);
    // Through the texture cache (clamped unless told), holding one use of the texture until the
    // texture changes or the sprite is destroyed. An empty path means no texture, without
    // asking the driver (which would report a failed load).
    void set_texture_path(const kv_str& path, int32_t wrap_mode = 0);

    // After every texture change; a sprite without texture is never queued for drawing.
    virtual void on_texture_set();

protected:
    void _draw_textured();

private:
    void _release_cached_texture();

    bool _holds_cached_texture = false;
};

class gm_Sprite : public _gm_Sprite_C {
public:
    gm_Sprite() { name = "gm_Sprite"; }

    bool follow_target = false;
    gm_Object* target = nullptr;

    void _update() override;

    // True when the sprite's box cannot overlap the current camera's view.
    bool is_outside_view() const;
};

class gm_SpriteRect : public _gm_Sprite_C {
public:
    gm_SpriteRect() { name = "gm_SpriteRect"; }

    int32_t wrap_mode = 0;  // 0 clamp, 1 repeat (the texture tiles); others keep the texture's
    kv_vec2 rect_size{0, 0};

    void _update() override;
    void on_texture_set() override;
};

class gm_SpriteParticle : public _gm_Sprite_C {
public:
    gm_SpriteParticle();

    gm_Timer* lifetime_timer = nullptr;  // own child, fixed mode
    float rotation_range = 0.0f;         // turns
    float scale_base = 1.0f;
    float scale_range = 0.0f;

    // Random rotation and scale within the ranges, then the timer runs for the lifetime.
    void start_particle(float lifetime);

    void _update() override;
    // Fades with the remaining lifetime and frees itself once the started timer ran out.
    void _fixed_post_physics(float dt) override;

private:
    bool _started = false;
};
