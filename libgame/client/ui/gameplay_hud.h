// The in-match overlay: a heart whose picture shows how hurt the player is, the health, the
// held weapon with its ammunition, a bar that counts down reloads and weapon switches, and
// while the player watches another, whom and when the next round starts.
#pragma once

#include <array>

#include "kavel/gm_ui.h"

class gm_Timer;

class Gameplay_HUD : public gm_iNode {
public:
    // Unhurt first, empty last.
    static constexpr std::array<const char*, 7> HEART_PATHS = {
        "assets/hud/heart_full.png", "assets/hud/heart_1.png", "assets/hud/heart_2.png", "assets/hud/heart_3.png",
        "assets/hud/heart_4.png",    "assets/hud/heart_5.png", "assets/hud/heart_empty.png",
    };

    Gameplay_HUD();
    ~Gameplay_HUD() override;

    void set_health(float p_health);
    // 0 hides the bar at once; any other value shows it full and lets it run down over that many seconds.
    void set_cooldown(float p_seconds);
    void set_weapon_info(const kv_str& p_name, int32_t p_rounds, int32_t p_magazine_size);
    // An empty name hides the line. The time counts down here (0: no round is due; not `exact`:
    // at the latest then).
    void set_watching(const kv_str& p_name, float p_next_round_seconds, bool p_exact);
    // The line as shown, for example "Watching Ana - next round in 4 s".
    static kv_str watching_text(const kv_str& name, float next_round_seconds, bool exact);

    // The bar follows the timer every frame.
    void _process(float dt) override;
    // Runs in the UI frame before the widgets draw: moves the labels just enough to keep them
    // inside the window, the health clear of the heart and the ammunition above the engine's
    // version text at the bottom-left.
    void _update() override;

    // Index into HEART_PATHS of the picture for that health.
    static size_t heart_index(float health);

    gm_iTexture* get_heart_icon() const { return _heart_icon; }
    gm_iLabel* get_health_label() const { return _health_label; }
    gm_iLabel* get_ammo_label() const { return _ammo_label; }
    gm_iLabel* get_watching_label() const { return _watching_label; }
    gm_iProgress* get_cooldown_bar() const { return _cooldown_bar; }
    gm_Timer* get_cooldown_timer() const { return _cooldown_timer; }
    const std::array<kgl_Texture, 7>& get_heart_textures() const { return _hearts; }

private:
    std::array<kgl_Texture, 7> _hearts;
    gm_iTexture* _heart_icon = nullptr;
    gm_iLabel* _health_label = nullptr;
    gm_iLabel* _ammo_label = nullptr;
    gm_iProgress* _cooldown_bar = nullptr;
    gm_Timer* _cooldown_timer = nullptr;
    gm_iLabel* _watching_label = nullptr;
    kv_str _watched_name;
    float _next_round_seconds = 0.0f;
    bool _next_round_exact = false;
};
