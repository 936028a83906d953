// The client's view of the server's world: a bounded buffer of world-state snapshots, drawn
// every frame between two of them at a render time behind the estimated server clock, plus
// free weapons, bullets, shadows, proximity cues, effects and the HUD values the server sends.
// The client head builds one after the tree exists, calls frame_update first in every frame and
// feeds it the network client's messages (client_net_dispatch).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kavel/gm_sprite.h"
#include "kavel/kv_xcfg.h"
#include "libgame/client/s2_own_shots.h"
#include "libgame/client/s2_rendered_character.h"
#include "libgame/kd_map/kd_map_prefab.h"
#include "libgame/net/client/kelnet_client_clock.h"
#include "libgame/net/kelnet_effects.h"
#include "libgame/sim2/s2_weapon_config.h"

class gm_Camera;
class _Sim_WorldRenderer_CanvasDraw;

// Read once at set-up; the client head maps its game configuration onto them.
struct Sim_WorldRendererSettings {
    uint32_t exp_send_latency = 50;  // milliseconds the world is drawn behind the server clock
    bool use_past2future_interp = false;
};

// Where the effects that feed the user interface go. Every text is printable already.
class Sim_WorldRendererHud {
public:
    virtual ~Sim_WorldRendererHud() = default;
    // The parsed results document; every string in it was made printable.
    virtual void show_results(const kv_JsonValue& results) = 0;
    virtual void hide_results() = 0;
    virtual void show_status_text(const kv_str& text) = 0;
    virtual void hide_status_text() = 0;
    // 0 hides the progress bar.
    virtual void start_progress(float seconds) = 0;
    virtual void show_health(float health) = 0;
    // An empty title when the weapon's configuration is unknown.
    virtual void show_held_weapon(const kv_str& title, int32_t rounds, int32_t magazine_size) = 0;
    // Whom the player watches (a printable name) and when the next round starts (0: none is due;
    // not `exact`: at the latest then).
    virtual void show_watching(const kv_str& name, float next_round_seconds, bool exact) = 0;
    virtual void hide_watching() = 0;
};

struct RenderedBullet {
    uint8_t type = 0;
    kv_vec2 position{0, 0};
    float angle = 0.0f;
    kv_vec2 target_position{0, 0};
    float target_angle = 0.0f;
    bool has_target = false;
    uint32_t seen_stamp = 0;
};

// Bounds on what a server can make the client hold (besides a world state's lists,
// KELNET_WORLD_MAX_CHARACTERS and KELNET_WORLD_MAX_BULLETS).
inline constexpr size_t SIM_SNAPSHOT_BUFFER_MAX = 128;  // over 2 s of snapshots at 60 a second
inline constexpr size_t SIM_MAX_FREE_WEAPONS = 1024;
inline constexpr size_t SIM_MAX_CANVAS_POINTS = 256;  // heard positions and proximity cues each

// Also the map's view source: prefabs pop in and fade their roofs around the view target.
class Sim_WorldRenderer : public KD_MapViewSource {
public:
    // Builds the scene objects under the tree's root (the tree must exist), prints the method and
    // becomes the map's view source.
    explicit Sim_WorldRenderer(const Sim_WorldRendererSettings& p_settings);
    // Frees the scene objects when the tree still holds them.
    ~Sim_WorldRenderer() override;
    Sim_WorldRenderer(const Sim_WorldRenderer&) = delete;
    Sim_WorldRenderer& operator=(const Sim_WorldRenderer&) = delete;

    // Null: user-interface effects are dropped.
    void set_hud(Sim_WorldRendererHud* p_hud) { _hud = p_hud; }
    // The record that receives the local player's aim point and corrected aim angle (null: none).
    void set_input_record(InputRecord* p_input) { _link.input = p_input; }
    // The peer id the server gave us: the character of that sim id is the local player (one drawn
    // already is marked at once).
    void set_local_peer_id(uint16_t p_peer_id);
    // Where the local player's own character is drawn while its prediction has a place for it
    // (none: as the snapshots have it). The client head sets it before every frame update.
    void set_predicted_position(std::optional<kv_vec2> p_position) { _predicted_position = p_position; }
    // One fixed step's input of the local player that just went out, while its own character is
    // predicted (`alive`: the prediction has it alive), over a link of `round_trip_s`: a shot the
    // held weapon would fire shows at once (Sim_OwnShots), and the server's effect of it later
    // does not show it again.
    void own_input_sent(const InputRecord& p_input, float dt, bool alive, float round_trip_s);
    // The server time the last frame update drew the world at (0 before the first snapshots).
    int64_t get_render_time() const { return _render_time; }
    // The cursor's aim angle in degrees; the client head sets it every frame.
    void set_aim_angle(float p_degrees) { _link.aim_angle = p_degrees; }
    // What the local arm model adds to the aim angle (degrees).
    float get_aim_correction() const { return _link.aim_correction; }

    // Called first in every client frame, with the network client's clock: the frame advances
    // its estimate and consumes its pending correction.
    void frame_update(float dt, KelNet_ClientClock& clock);

    void decode_world_state(WorldStateRecord&& p_state);
    void decode_sub_serial_state(const SubSerialStateRecord& p_state);
    void decode_weapon_asset_map(const WeaponAssetMapRecord& p_map);
    void store_proximity_cues(const ProximityCueList& p_cues);
    void decode_effect_rpc(const EffectRecord& p_effect);

    // After the client reloaded its configuration assets.
    // The own shots forget the held weapon's document with the old cache.
    void reload_weapon_configurations() {
        _weapon_configs.reload();
        _own_shots.reset();
    }
    // The client left the server: forget every character, weapon, bullet and snapshot.
    void clear_world();

    gm_Object* get_world_container() const { return _world_container; }
    gm_Object* get_characters_container() const { return _characters_container; }
    gm_Sprite* get_marker() const { return _marker; }
    Sim_RenderedCharacter* get_view_target() const { return _view_target; }
    Sim_RenderedCharacter* find_character(int16_t p_sim_id) const;
    Sim_RenderedOrphanWeapon* find_free_weapon(int16_t p_weapon_id) const;
    const std::unordered_map<int16_t, Sim_RenderedCharacter*>& get_characters() const { return _characters; }
    const std::unordered_map<int64_t, RenderedBullet>& get_bullets() const { return _bullets; }
    const std::deque<WorldStateRecord>& get_snapshots() const { return _snapshots; }
    const Sim_WeaponConfigCache& get_weapon_configs() const { return _weapon_configs; }
    const std::vector<Vec2Record>& get_heard_positions() const { return _heard_positions; }
    const std::vector<ProximityCueRecord>& get_proximity_cues() const { return _cues; }
    // The interpolation factor of the last frame update that reached it.
    float get_last_interpolation() const { return _last_g; }

    // The view target's position; none without a target.
    std::optional<kv_vec2> get_focus_point() const override;
    gm_Camera* get_camera() const override { return _camera; }

    // The canvas's draw, called by its tree object with the frame's delta.
    void _draw_canvas(float dt);

private:
    enum Report : uint32_t {
        REPORT_TOO_MANY_CHARACTERS,
        REPORT_TOO_MANY_BULLETS,
        REPORT_SNAPSHOT_OVERFLOW,
        REPORT_MISSING_CHARACTER,
        REPORT_MISSING_FREE_WEAPON_CONFIG,
        REPORT_TOO_MANY_FREE_WEAPONS,
        REPORT_HELD_WEAPON_CONFIG,
        REPORT_MISSING_BUILDING,
        REPORT_RESULTS_PARSE,
        REPORT_NOT_A_WEAPON_ASSET,
        REPORT_CANVAS_POINTS,
        REPORT_COUNT
    };
    // True the first time a kind is seen since set-up or the last clear_world: a server that
    // repeats a fault every tick gets one line, not sixty a second.
    bool _first_report(Report p_kind);
    // Moves the characters and bullets to the render time between the two snapshots around it.
    void _interpolate(const KelNet_ClientClock& clock);

    Sim_RenderedCharacter* _create_character(int16_t p_sim_id);
    void _remove_character(Sim_RenderedCharacter* p_character);
    void _set_view_target(Sim_RenderedCharacter* p_target);
    void _spawn_particle(const char* p_texture, kv_vec2 p_position, float p_lifetime, float p_scale_base,
                         float p_scale_range);
    void _show_results(const PKTPayload& p_payload);
    // A shot's sound, muzzle smoke and the shooter's recoil kick.
    void _show_shot(Sim_RenderedCharacter& p_shooter, kv_vec2 p_at, float p_recoil_offset, float p_recoil_angle,
                    float p_knockback);
    void _show_own_rounds();

    Sim_WorldRendererSettings _settings;
    double _clock_fraction_ms = 0.0;
    float _last_g = 0.0f;
    int64_t _render_time = 0;
    std::optional<kv_vec2> _predicted_position;

    Sim_LocalPlayerLink _link;
    Sim_WorldRendererHud* _hud = nullptr;
    uint16_t _local_peer_id = 0;

    gm_Camera* _camera = nullptr;
    _Sim_WorldRenderer_CanvasDraw* _canvas = nullptr;
    gm_Object* _world_container = nullptr;
    gm_Object* _characters_container = nullptr;
    gm_Sprite* _marker = nullptr;
    Sim_RenderedCharacter* _view_target = nullptr;

    std::unordered_map<int16_t, Sim_RenderedCharacter*> _characters;
    std::unordered_map<int16_t, Sim_RenderedOrphanWeapon*> _free_weapons;
    std::unordered_map<int64_t, RenderedBullet> _bullets;
    Sim_WeaponConfigCache _weapon_configs;
    Sim_OwnShots _own_shots;
    std::unordered_map<int16_t, kv_vec2> _shadow_positions;
    std::deque<WorldStateRecord> _snapshots;
    std::vector<Vec2Record> _heard_positions;
    std::vector<ProximityCueRecord> _cues;
    kgl_Texture _bullet_texture;
    kgl_Texture _shadow_texture;
    uint32_t _stamp = 0;
    uint32_t _reported = 0;
};

// The draw scale of a bullet of this type.
float sim_bullet_type_scale(uint8_t p_type);
