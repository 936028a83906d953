/*
 * Draws the in-match HUD: a heart picture and health figure, the weapon name with its ammo count,
 * a timer-driven cooldown bar, and a line naming the watched player with a countdown to the next
 * round. Setters update the texts at once; _process runs the countdown and the bar, and _update
 * keeps the ammo and health labels inside a small window. The constructor loads the heart textures
 * and the destructor unloads them.
 */
#include "libgame/client/ui/gameplay_hud.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "kavel/gm_timer.h"
#include "kavel/kv_texcache.h"
#include "kavel/kv_wmgr.h"

namespace {
// Health below each bound shows the next picture; at or below EMPTY_AT the heart is empty.
constexpr float HURT_BOUNDS[] = {100.0f, 72.0f, 54.0f, 36.0f, 18.0f};
constexpr float EMPTY_AT = 10.0f;
constexpr int32_t HUD_FONT_SIZE = 24;
constexpr kv_vec2 HEART_ANCHOR{0.98f, 0.945f};
constexpr kv_vec2 HEALTH_ANCHOR{0.93f, 0.945f};
constexpr kv_vec2 AMMO_ANCHOR{0.03f, 0.945f};
// Under the status text, which also tells how the match stands; smaller than the HUD's figures.
constexpr kv_vec2 WATCHING_ANCHOR{0.5f, 0.36f};
constexpr int32_t WATCHING_FONT_SIZE = 18;
constexpr float MARGIN = 6.0f;  // pixels between a label and what it must not touch

// Measures the text in the label's own font, pushing and popping it so the current font is left as
// it was.
kv_vec2 label_size(const gm_iLabel& label) {
    if (label.font) kv_imgui_push_font(label.font);
    const kv_vec2 size = kv_imgui_text_size(label.text);
    if (label.font) kv_imgui_pop_font();
    return size;
}
}  // namespace

Gameplay_HUD::Gameplay_HUD() {
    name = "Gameplay_HUD";
    // Each texture loaded here is unloaded by its id in the destructor.
    for (size_t i = 0; i < HEART_PATHS.size(); ++i) _hearts[i] = kgl_load_texture_cached(HEART_PATHS[i], 0);
    const kv_ui_font font = kv_imgui_get_font("SpaceMono-Bold", HUD_FONT_SIZE);

    _heart_icon = new gm_iTexture();
    _heart_icon->position = HEART_ANCHOR;
    _heart_icon->scale = {0.5f, 0.5f};
    _heart_icon->texture = _hearts[0];
    add_child(_heart_icon);

    _health_label = new gm_iLabel();
    _health_label->position = HEALTH_ANCHOR;
    _health_label->font = font;
    add_child(_health_label);

    _ammo_label = new gm_iLabel();
    _ammo_label->position = AMMO_ANCHOR;
    _ammo_label->font = font;
    add_child(_ammo_label);

    _cooldown_bar = new gm_iProgress();
    _cooldown_bar->position = {0.5f, 0.64f};
    _cooldown_bar->size = {75, 12};
    _cooldown_bar->value = 0.5f;
    _cooldown_bar->outline_gap = 1.0f;
    _cooldown_bar->background_colour.a = 0.1f;
    _cooldown_bar->outline_colour.a = 0.7f;
    _cooldown_bar->visible = false;
    add_child(_cooldown_bar);

    _cooldown_timer = new gm_Timer();
    add_child(_cooldown_timer);

    _watching_label = new gm_iLabel();
    _watching_label->position = WATCHING_ANCHOR;
    _watching_label->font = kv_imgui_get_font("SpaceMono-Bold", WATCHING_FONT_SIZE);
    _watching_label->visible = false;
    add_child(_watching_label);

    // Starts with a full heart, "100.0 HP", and an ammo text of an empty name over "0 / 0".
    set_health(100.0f);
    set_weapon_info("", 0, 0);
}

Gameplay_HUD::~Gameplay_HUD() {
    for (const kgl_Texture& heart : _hearts) kgl_unload_texture_cached(heart.id);
}

size_t Gameplay_HUD::heart_index(float health) {
    // Counts the bounds the health is below: 100 gives 0, 60 gives 2 (below 100 and 72), 15 gives
    // 5; at 10 or less the last picture is used.
    if (health <= EMPTY_AT) return HEART_PATHS.size() - 1;
    size_t index = 0;
    for (float bound : HURT_BOUNDS)
        if (health < bound) ++index;
    return index;
}

void Gameplay_HUD::set_health(float p_health) {
    char text[64];
    // Negative health shows as 0.0 HP, while the heart index gets the raw value and shows the
    // empty heart.
    std::snprintf(text, sizeof(text), "%.1f HP", p_health < 0.0f ? 0.0f : p_health);
    _health_label->text = text;
    _heart_icon->texture = _hearts[heart_index(p_health)];
}

void Gameplay_HUD::set_cooldown(float p_seconds) {
    // The bar is emptied and the timer stopped before any new start.
    _cooldown_bar->value = 0.0f;
    _cooldown_timer->stop();
    // A negative start would restart the timer's previous duration, so only a real count-down shows.
    if (std::isfinite(p_seconds) && p_seconds > 0.0f) {
        _cooldown_bar->visible = true;
        _cooldown_timer->start(p_seconds);
    } else {
        _cooldown_bar->visible = false;
    }
}

void Gameplay_HUD::set_weapon_info(const kv_str& p_name, int32_t p_rounds, int32_t p_magazine_size) {
    _ammo_label->text = p_name + "\n" + std::to_string(p_rounds) + " / " + std::to_string(p_magazine_size);
}

void Gameplay_HUD::set_watching(const kv_str& p_name, float p_next_round_seconds, bool p_exact) {
    _watched_name = p_name;
    // NaN, infinite and negative values become 0, which drops the countdown from the text.
    _next_round_seconds = std::isfinite(p_next_round_seconds) ? std::max(0.0f, p_next_round_seconds) : 0.0f;
    _next_round_exact = p_exact;
    // An empty name hides the line.
    _watching_label->visible = !p_name.empty();
    _watching_label->text = watching_text(_watched_name, _next_round_seconds, _next_round_exact);
}

kv_str Gameplay_HUD::watching_text(const kv_str& name, float next_round_seconds, bool exact) {
    // Rounded up, so 4.2 s reads "in 5 s"; when not exact, 75 s reads "within 1:15".
    const auto seconds = static_cast<int32_t>(std::ceil(next_round_seconds));
    if (seconds <= 0) return "Watching " + name;
    char when[32];
    if (exact)
        std::snprintf(when, sizeof(when), "in %d s", seconds);
    else
        std::snprintf(when, sizeof(when), "within %d:%02d", seconds / 60, seconds % 60);
    return "Watching " + name + " - next round " + when;
}

void Gameplay_HUD::_process(float dt) {
    if (_watching_label->visible && _next_round_seconds > 0.0f) {
        // From 3.01 s, a 0.02 s step lands at 2.99, the rounded value drops from 4 to 3, and the
        // text is rewritten.
        const float before = std::ceil(_next_round_seconds);
        _next_round_seconds = std::max(0.0f, _next_round_seconds - dt);
        // The line shows whole seconds: it is written again only when the second changes.
        if (std::ceil(_next_round_seconds) != before)
            _watching_label->text = watching_text(_watched_name, _next_round_seconds, _next_round_exact);
    }
    if (_cooldown_timer->is_running()) {
        _cooldown_bar->visible = true;
        // The bar shows the remaining share, so 1.5 s left of 3 s gives 0.5, falling to 0; a zero
        // duration gives 0.
        _cooldown_bar->value =
            _cooldown_timer->duration > 0.0f ? _cooldown_timer->remaining / _cooldown_timer->duration : 0.0f;
    } else if (_cooldown_timer->is_timed_out()) {
        _cooldown_bar->visible = false;
    }
}

void Gameplay_HUD::_update() {
    const kv_vec2 window = kv_wmgr_get_window_size();
    // An empty window is skipped, because positions are divided by its size below.
    if (window.x <= 0.0f || window.y <= 0.0f) return;
    // On a small window the fixed anchors would push the texts over the edge or into their neighbours.
    const float version_top = window.y - kv_imgui_text_size(kv_imgui_version_text()).y - 5.0f;
    const kv_vec2 ammo = label_size(*_ammo_label);
    kv_vec2 ammo_at{AMMO_ANCHOR.x * window.x, AMMO_ANCHOR.y * window.y};
    // Positions are label centres: the ammo label's left edge stays at least MARGIN from the
    // window's left and its bottom above the version text. A 200 px wide label in an 800 px window
    // moves from x 24 to 106.
    ammo_at.x = std::max(ammo_at.x, MARGIN + ammo.x * 0.5f);
    ammo_at.y = std::min(ammo_at.y, version_top - MARGIN - ammo.y * 0.5f);
    _ammo_label->position = {ammo_at.x / window.x, ammo_at.y / window.y};

    const kv_vec2 health = label_size(*_health_label);
    // Left edge of the heart icon, half its scaled width left of its anchor: a 128 px texture at
    // scale 0.5 reaches 32 px to the left.
    const float heart_left =
        HEART_ANCHOR.x * window.x - static_cast<float>(_heart_icon->texture.width) * _heart_icon->scale.x * 0.5f;
    kv_vec2 health_at{HEALTH_ANCHOR.x * window.x, HEALTH_ANCHOR.y * window.y};
    // The health label is kept left of the heart and above the bottom edge, each by MARGIN.
    health_at.x = std::min(health_at.x, heart_left - MARGIN - health.x * 0.5f);
    health_at.y = std::min(health_at.y, window.y - MARGIN - health.y * 0.5f);
    _health_label->position = {health_at.x / window.x, health_at.y / window.y};
}
