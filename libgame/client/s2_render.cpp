/*
 * Draws the match world the client receives from the server and plays its effects.
 * decode_world_state creates and removes rendered characters and bullets by a per-state stamp and
 * buffers the state as a snapshot; each frame_update advances the client's estimate of the server
 * clock and interpolates between the two snapshots around a render time set that far behind.
 * decode_weapon_asset_map fills the weapon configurations that decode_sub_serial_state and the
 * held-weapon effect look up; an id not yet mapped draws with the default configuration. Own shots
 * are shown through Sim_OwnShots when the input goes out, and the server's shot effects confirm
 * them. A canvas object in the tree calls back every update to draw shadows, heard positions, cues
 * and bullets.
 */
#include "libgame/client/s2_render.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kavel/gm_camera.h"
#include "kavel/gm_timer.h"
#include "kavel/kv_main.h"
#include "kavel/kv_mathfunc.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_pfstat.h"
#include "kavel/kv_texcache.h"
#include "kavel/kv_wtree.h"
#include "libgame/kd_map/kd_map.h"
#include "libgame/net/kelnet_effects.h"

namespace {

// The canvas object's name, also the class its profiler marks are filed under.
constexpr const char* CANVAS_CLASS = "_Sim_WorldRenderer_CanvasDraw";
// In world units from the camera: a remote shooter at least this far away also plays a
// distant-shot sound.
constexpr float DISTANT_SHOT_RANGE = 1000.0f;
// Per-second rate of the shadows' follow; at 60 frames a second the shadow closes 48/60 = 0.8 of
// its gap each frame.
constexpr float SHADOW_FOLLOW_RATE = 48.0f;

kv_vec2 to_vec2(const Vec2Record& v) { return {v.x, v.y}; }

// The shortest signed turn from one angle to another, in (-360, 360) with |d| <= 180 in effect.
float shortest_turn(float from, float to) {
    const float delta = std::fmod(to - from, 360.0f);
    // For a turn of 270 degrees: delta is 270, 2 * delta is 540, fmod gives 180, and 180 - 270 =
    // -90, the same heading turned the short way.
    return std::fmod(2.0f * delta, 360.0f) - delta;
}

// The clock comes from the server: a hostile value near the ends of the range must not overflow.
int64_t saturating_add(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // A sum overflows only when both operands share a sign, so the sign of b tells which end to
    // stop at.
    return b > 0 ? INT64_MAX : INT64_MIN;
}

// Detached from its parent before the subtree is destroyed, so the parent keeps no pointer to a
// destroyed child.
void remove_and_free(gm_Object* object) {
    if (object->parent) object->parent->remove_child(object);
    object->destroy_subtree();
}

// Pushed and popped, so the transform applies to this one texture and not to whatever is drawn
// after it.
void draw_texture_at(kgl_VideoDriver* vd, const kgl_Texture& texture, kv_vec2 position, float angle, float scale,
                     kgl_Color colour) {
    vd->push_matrix();
    vd->apply_transform(position, angle, {scale, scale}, 0.0f);
    vd->draw_texture(texture, colour);
    vd->pop_matrix();
}

// Makes every string of the document printable, names included, without recursion (the parse
// already bounded its depth).
void make_printable(kv_JsonDocument& doc) {
    // The stack holds pointers into the document; fix only replaces string contents, so no array
    // or object the pointers point into changes its size while they wait.
    std::vector<kv_JsonValue*> stack{&doc};
    // Copies the string, passes it through kv_printable_text and writes it back only when that
    // changed it, from the document's allocator so the new text lives as long as the document.
    auto fix = [&doc](kv_JsonValue& v) {
        const kv_str text(v.GetString(), v.GetStringLength());
        const kv_str printable = kv_printable_text(text);
        if (printable != text)
            v.SetString(printable.data(), static_cast<rapidjson::SizeType>(printable.size()), doc.GetAllocator());
    };
    while (!stack.empty()) {
        kv_JsonValue& v = *stack.back();
        stack.pop_back();
        if (v.IsString()) {
            fix(v);
        } else if (v.IsArray()) {
            for (auto& element : v.GetArray()) stack.push_back(&element);
        } else if (v.IsObject()) {
            for (auto& member : v.GetObject()) {
                // Member names are strings too and are fixed at once; only the values go on the
                // stack.
                fix(member.name);
                stack.push_back(&member.value);
            }
        }
    }
}

}  // namespace

// The sprite scale for a bullet's type byte; any type not listed here is drawn at 1.
float sim_bullet_type_scale(uint8_t p_type) {
    switch (p_type) {
        case 0: return 1.0f;
        case 1: return 1.2f;
        case 2: return 1.5f;
        case 255: return 0.8f;
        default: return 1.0f;
    }
}

// The canvas layer: shadows, heard positions, proximity cues and bullets, drawn in world space.
class _Sim_WorldRenderer_CanvasDraw : public gm_Object {
public:
    // Holds the renderer without owning it; the renderer removes this object from the tree in its
    // destructor.
    explicit _Sim_WorldRenderer_CanvasDraw(Sim_WorldRenderer* p_renderer) : _renderer(p_renderer) {
        name = CANVAS_CLASS;
        not_drawn = false;
    }
    void _update() override {
        kv_pfstat_class_mark_in(CANVAS_CLASS, "_update");
        // Each tree update draws the canvas with the frame's delta, between the profiler marks.
        _renderer->_draw_canvas(kv_get_frame_delta());
        kv_pfstat_class_mark_out(CANVAS_CLASS, "_update");
    }

private:
    Sim_WorldRenderer* _renderer;
};

// Builds the camera, the canvas, the world container and the characters container under the tree
// root, with the marker inside the world container, and loads the bullet and shadow textures.
Sim_WorldRenderer::Sim_WorldRenderer(const Sim_WorldRendererSettings& p_settings) : _settings(p_settings) {
    kv_print(_settings.use_past2future_interp ? "Sim_WorldRenderer: Using past2future interpolation method\n"
                                              : "Sim_WorldRenderer: Using pos2future interpolation method\n");
    kv_print("Sim_WorldRenderer: Using expSendLatency = %d\n", static_cast<int>(_settings.exp_send_latency));

    gm_Object* root = wtree_get_root();
    KV_FAIL_COND_NULL(root);

    _camera = new gm_Camera();
    _camera->zoom = {1.0f, 1.0f};
    root->add_child(_camera);
    // Every character made by _create_character gets &_link and, through it, this camera.
    _link.camera = _camera;

    _canvas = new _Sim_WorldRenderer_CanvasDraw(this);
    root->add_child(_canvas);

    _world_container = new gm_Object();
    _world_container->name = "Sim_WorldRenderer_World";
    root->add_child(_world_container);

    _characters_container = new gm_Object();
    _characters_container->name = "Sim_WorldRenderer_Characters";
    root->add_child(_characters_container);

    // Positioned by mark effects; it starts hidden.
    _marker = new gm_Sprite();
    _marker->set_texture_path("assets/circle_x32.png");
    _marker->scale = {0.5f, 0.5f};
    _marker->visible = false;
    _world_container->add_child(_marker);

    // The marker is not listed: as a child of the world container it goes with it.
    for (gm_Object* object : {static_cast<gm_Object*>(_camera), static_cast<gm_Object*>(_canvas), _world_container,
                              _characters_container})
        object->quiet_removal = true;  // leaving with the renderer is no event worth a line

    // The destructor clears this registration only while the map still has this renderer as its
    // source.
    kd_map_set_view_source(this);

    _bullet_texture = kgl_load_texture_cached("assets/weapons/ammo/bullet00_64x.png", 0);
    _shadow_texture = kgl_load_texture_cached("assets/character/body_shadow.png", 0);
}

Sim_WorldRenderer::~Sim_WorldRenderer() {
    if (kd_map_get_view_source() == this) kd_map_set_view_source(nullptr);
    // The tree may have been torn down first (process shutdown): then these are gone already.
    for (gm_Object* object : {static_cast<gm_Object*>(_camera), static_cast<gm_Object*>(_canvas), _world_container,
                              _characters_container})
        if (object && wtree_has_object_pointer(object)) remove_and_free(object);
}

// The viewed character's drawn position, which frame_update also gives the camera; none while no
// character is viewed.
std::optional<kv_vec2> Sim_WorldRenderer::get_focus_point() const {
    if (!_view_target) return std::nullopt;
    return _view_target->position;
}

bool Sim_WorldRenderer::_first_report(Report p_kind) {
    // The report kind is a bit index, so kinds must stay below 32; kind 3, for example, is bit 8.
    // Each kind logs once until clear_world sets _reported back to 0.
    const uint32_t bit = 1u << p_kind;
    if (_reported & bit) return false;
    _reported |= bit;
    return true;
}

Sim_RenderedCharacter* Sim_WorldRenderer::find_character(int16_t p_sim_id) const {
    const auto it = _characters.find(p_sim_id);
    return it == _characters.end() ? nullptr : it->second;
}

Sim_RenderedOrphanWeapon* Sim_WorldRenderer::find_free_weapon(int16_t p_weapon_id) const {
    const auto it = _free_weapons.find(p_weapon_id);
    return it == _free_weapons.end() ? nullptr : it->second;
}

// The own character may already exist when the peer id arrives; later ones are marked by
// _create_character. Peer 0 marks none.
void Sim_WorldRenderer::set_local_peer_id(uint16_t p_peer_id) {
    _local_peer_id = p_peer_id;
    Sim_RenderedCharacter* character = find_character(static_cast<int16_t>(p_peer_id));
    if (p_peer_id != 0 && character && !character->local_player) character->set_local_player();
}

Sim_RenderedCharacter* Sim_WorldRenderer::_create_character(int16_t p_sim_id) {
    // The tree owns the object once it is added to the characters container; _characters only maps
    // the sim id to it.
    auto* character = new Sim_RenderedCharacter(p_sim_id, &_link);
    // Hidden until a visible record places it, so that it never slides in from the origin.
    character->visible = false;
    if (_local_peer_id != 0 && static_cast<uint16_t>(p_sim_id) == _local_peer_id) character->set_local_player();
    _characters_container->add_child(character);
    _characters.emplace(p_sim_id, character);
    return character;
}

void Sim_WorldRenderer::_remove_character(Sim_RenderedCharacter* p_character) {
    // The view target is cleared before the object is freed, so neither _view_target nor the
    // camera's current state points at it; the shadow entry goes too, so a later character with
    // this id starts its shadow afresh.
    if (p_character == _view_target) _set_view_target(nullptr);
    _characters.erase(p_character->sim_id);
    _shadow_positions.erase(p_character->sim_id);
    remove_and_free(p_character);
}

void Sim_WorldRenderer::_set_view_target(Sim_RenderedCharacter* p_target) {
    // The zoom offset resets only when the target changes; the camera is made current only while
    // there is a target.
    if (p_target != _view_target) _camera->zoom_offset = {0, 0};
    _view_target = p_target;
    gm_Camera::set_current(_camera, p_target != nullptr);
}

// ---------------------------------------------------------------------------------------
// World state

void Sim_WorldRenderer::decode_world_state(WorldStateRecord&& p_state) {
    // Over either limit the whole state is dropped, not trimmed: no character, bullet or snapshot
    // changes.
    if (p_state.characters.size() > KELNET_WORLD_MAX_CHARACTERS) {
        if (_first_report(REPORT_TOO_MANY_CHARACTERS))
            KV_ERROR_AT("world state with more characters than the client draws; dropped");
        return;
    }
    if (p_state.bullets.size() > KELNET_WORLD_MAX_BULLETS) {
        if (_first_report(REPORT_TOO_MANY_BULLETS))
            KV_ERROR_AT("world state with more bullets than the client draws; dropped");
        return;
    }
    // Every character and bullet in this state gets this stamp; those left with an older one are
    // removed below. A character in states 5 and 6 but not 7 keeps stamp 6 and goes when state 7
    // is decoded.
    const uint32_t stamp = ++_stamp;

    for (const CharacterRecord& record : p_state.characters) {
        Sim_RenderedCharacter* character = find_character(record.sim_id);
        // Only a character that already exists takes the lean from its record; a new one gets its
        // lean from the next state.
        if (character)
            character->set_lean(static_cast<int8_t>(record.lean));
        else
            character = _create_character(record.sim_id);
        character->seen_stamp = stamp;

        // Stopping also sets the duration back to the first delay, so every new run begins with
        // SIM_FOOTSTEP_FIRST_DELAY; a timer already running is not restarted.
        if (!record.running) {
            character->footstep_timer->stop();
            character->footstep_timer->duration = SIM_FOOTSTEP_FIRST_DELAY;
        } else if (!character->footstep_timer->is_running()) {
            character->footstep_timer->start(-1.0f);
        }

        if (record.hidden) {
            character->visible = false;
        } else if (!character->visible) {
            // Reappearing: placed at once instead of sliding from where it vanished, its arms
            // aiming where it aims instead of sweeping in.
            character->position = {record.pose.x, record.pose.y};
            character->rotation = record.pose.angle;
            character->arm_model->remote_aim_target = to_vec2(record.aim_point);
            character->visible = true;
        }
    }

    // The iterator moves on before the removal, because _remove_character erases this entry from
    // the map.
    for (auto it = _characters.begin(); it != _characters.end();) {
        Sim_RenderedCharacter* character = it->second;
        ++it;
        if (character->seen_stamp != stamp) _remove_character(character);
    }

    // Follows the state's view id every time; an id with no character clears the view target.
    _set_view_target(find_character(p_state.view_id));

    for (const BulletRecord& record : p_state.bullets) {
        auto [it, created] = _bullets.try_emplace(record.bullet_id);
        // Type and pose are taken only when the bullet first appears; after that its position
        // comes from _interpolate.
        if (created) {
            it->second.type = static_cast<uint8_t>(record.type);
            it->second.position = {record.pose.x, record.pose.y};
            it->second.angle = record.pose.angle;
        }
        it->second.seen_stamp = stamp;
    }
    // Bullets missing from this state keep an older stamp and are erased here.
    std::erase_if(_bullets, [stamp](const auto& entry) { return entry.second.seen_stamp != stamp; });

    // The alternative-space block arrives decoded as bytes and is not drawn.
    _heard_positions = p_state.heard_positions;
    if (_heard_positions.size() > SIM_MAX_CANVAS_POINTS) {
        if (_first_report(REPORT_CANVAS_POINTS)) KV_ERROR_AT("too many heard positions; the first ones are drawn");
        _heard_positions.resize(SIM_MAX_CANVAS_POINTS);
    }

    // A server that sends faster than the render time advances cannot grow the buffer without
    // bound: the oldest snapshots go first, so the newest span is what is kept.
    if (_snapshots.size() >= SIM_SNAPSHOT_BUFFER_MAX) {
        if (_first_report(REPORT_SNAPSHOT_OVERFLOW))
            KV_ERROR_AT("snapshot buffer full; the oldest snapshots are dropped");
        while (_snapshots.size() >= SIM_SNAPSHOT_BUFFER_MAX) _snapshots.pop_front();
    }
    // Moved into the buffer, so p_state must not be read after this line.
    _snapshots.push_back(std::move(p_state));
}

void Sim_WorldRenderer::frame_update(float dt, KelNet_ClientClock& clock) {
    // An estimate of 0 is left alone. The delay correction is applied once and set to 0. Whole
    // milliseconds go in at once and the remainder is carried: a 16.6 ms frame adds 16 and keeps
    // 0.6, the next adds 16 and brings the carry to 1.2, so one more millisecond goes in and 0.2
    // is kept.
    if (clock.server_clock_estimate != 0) {
        int64_t& estimate = clock.server_clock_estimate;
        estimate = saturating_add(estimate, clock.delay_correction);
        clock.delay_correction = 0;
        const double ms = static_cast<double>(std::max(dt, 0.0f)) * 1000.0;
        const double whole = std::floor(ms);
        estimate = saturating_add(estimate, static_cast<int64_t>(whole));
        _clock_fraction_ms += ms - whole;
        if (_clock_fraction_ms >= 1.0) {
            estimate = saturating_add(estimate, 1);
            _clock_fraction_ms -= 1.0;
        }
    }

    // Interpolation comes first so that the predicted position then replaces the own character's
    // interpolated one; the camera follows after both.
    _interpolate(clock);
    // The own character is where its prediction has it, not where the server had it a round trip
    // and a render delay ago.
    if (Sim_RenderedCharacter* own = _local_peer_id != 0 ? find_character(static_cast<int16_t>(_local_peer_id)) : nullptr;
        own && _predicted_position)
        own->position = *_predicted_position;
    if (_view_target) _camera->position = _view_target->position;
}

void Sim_WorldRenderer::_interpolate(const KelNet_ClientClock& clock) {
    if (_snapshots.size() < 2) return;
    // The render time lies exp_send_latency before the server clock estimate. Snapshots are
    // dropped while the second is older than it, always keeping two, so the first two bracket the
    // render time whenever the buffer reaches that far.
    const int64_t render_time =
        saturating_add(clock.server_clock_estimate, -static_cast<int64_t>(_settings.exp_send_latency));
    _render_time = render_time;
    while (_snapshots.size() > 2 && _snapshots[1].server_time < render_time) _snapshots.pop_front();

    const WorldStateRecord& from = _snapshots[0];
    const WorldStateRecord& to = _snapshots[1];
    // Equal times leave no span to divide by; the poses stay as they were.
    if (from.server_time == to.server_time) return;
    const double span = static_cast<double>(to.server_time) - static_cast<double>(from.server_time);
    // From 1000 to 1050 with a render time of 1025, g is 0.5. Past the newer snapshot g stops at
    // 1; before the older one it can go back as far as -1.
    const float g = static_cast<float>(
        std::clamp((static_cast<double>(render_time) - static_cast<double>(from.server_time)) / span, -1.0, 1.0));
    _last_g = g;

    for (const CharacterRecord& record : from.characters) {
        if (record.hidden) continue;
        Sim_RenderedCharacter* character = find_character(record.sim_id);
        if (!character) continue;
        character->from_position = {record.pose.x, record.pose.y};
        character->from_angle = record.pose.angle;
        character->has_from = true;
    }
    // A hidden record carries no pose (the server sends it at the origin): a character hidden in
    // the newer snapshot holds where it was drawn instead of sliding towards (0, 0).
    for (const CharacterRecord& record : to.characters) {
        if (record.hidden) continue;
        Sim_RenderedCharacter* character = find_character(record.sim_id);
        if (!character) continue;
        character->to_position = {record.pose.x, record.pose.y};
        character->to_angle = record.pose.angle;
        character->to_aim_point = to_vec2(record.aim_point);
        character->has_to = true;
    }

    // The flags hold for this pair of snapshots only: a pose left from an earlier pair (the
    // character hidden or absent in one of these two) must not be drawn from.
    for (const auto& [sim_id, character] : _characters) {
        if (character->has_from && character->has_to) {
            // Past-to-future moves from the older pose, so g is the true fraction between the two
            // snapshots; otherwise each frame moves the drawn position a fraction g of the gap
            // that is left towards the newer pose.
            const kv_vec2 start = _settings.use_past2future_interp ? character->from_position : character->position;
            character->position = kv_lerp(start, character->to_position, g);
            // The own character's rotation and arm aim are not touched here.
            if (!character->local_player) {
                character->rotation =
                    character->from_angle + g * shortest_turn(character->from_angle, character->to_angle);
                Sim_RenderedCharacter_IKController* arms = character->arm_model;
                arms->remote_aim_target = kv_lerp(arms->remote_aim_target, character->to_aim_point, g);
            }
        }
        character->has_from = false;
        character->has_to = false;
    }

    // Bullets missing from either the newer snapshot or _bullets are skipped; each one found moves
    // a fraction g from its drawn position towards the newer pose.
    for (const BulletRecord& record : to.bullets) {
        const auto it = _bullets.find(record.bullet_id);
        if (it == _bullets.end()) continue;
        it->second.target_position = {record.pose.x, record.pose.y};
        it->second.target_angle = record.pose.angle;
        it->second.has_target = true;
    }
    for (auto& [bullet_id, bullet] : _bullets) {
        if (!bullet.has_target) continue;
        bullet.position = kv_lerp(bullet.position, bullet.target_position, g);
        bullet.has_target = false;
    }
}

// ---------------------------------------------------------------------------------------
// Sub serial state, weapon asset map, proximity cues

void Sim_WorldRenderer::decode_sub_serial_state(const SubSerialStateRecord& p_state) {
    // The network client refuses lists of different lengths; the shorter bound keeps any other
    // feeder within both.
    const size_t held_count = std::min(p_state.character_ids.size(), p_state.held_weapons.size());
    // A character id with no rendered character is reported once and skipped.
    for (size_t i = 0; i < held_count; ++i) {
        const int16_t sim_id = p_state.character_ids[i];
        Sim_RenderedCharacter* character = find_character(sim_id);
        if (!character) {
            if (_first_report(REPORT_MISSING_CHARACTER))
                KV_ERROR_AT("Attempted to unpack sub serial data for non-existent cc: " + std::to_string(sim_id));
            continue;
        }
        const int16_t weapon_id = p_state.held_weapons[i].weapon_id;
        // An id with no configuration gives the character the default configuration with weapon id
        // 0.
        const Sim_WeaponConfig* config = _weapon_configs.find_by_weapon_id(weapon_id);
        if (config)
            character->set_held_weapon(*config, weapon_id);
        else
            character->set_held_weapon(sim_default_weapon_config(), 0);
    }

    const size_t weapon_count = std::min(p_state.weapon_ids.size(), p_state.weapons.size());
    for (size_t i = 0; i < weapon_count; ++i) {
        const WeaponStateRecord& record = p_state.weapons[i];
        const int16_t weapon_id = p_state.weapon_ids[i];
        Sim_RenderedOrphanWeapon* weapon = find_free_weapon(weapon_id);
        // A weapon that is now held or removed is no longer a free weapon: its sprite is freed and
        // its entry erased.
        if (record.held || record.removed) {
            if (weapon) {
                _free_weapons.erase(weapon_id);
                remove_and_free(weapon);
            }
            continue;
        }
        if (!weapon) {
            // At the limit only new free weapons are skipped; those already drawn still move.
            if (_free_weapons.size() >= SIM_MAX_FREE_WEAPONS) {
                if (_first_report(REPORT_TOO_MANY_FREE_WEAPONS))
                    KV_ERROR_AT("more free weapons than the client draws; the rest are skipped");
                continue;
            }
            weapon = new Sim_RenderedOrphanWeapon(*this);
            _world_container->add_child(weapon);
            _free_weapons.emplace(weapon_id, weapon);
        }
        const Sim_WeaponConfig* config = _weapon_configs.find_by_weapon_id(weapon_id);
        // Without a configuration the texture is left as it was, and a new weapon then has none;
        // the missing configuration is reported once.
        if (config) {
            weapon->set_texture_path(config->render.full_texture);
        } else if (_first_report(REPORT_MISSING_FREE_WEAPON_CONFIG)) {
            KV_ERROR_AT();
        }
        weapon->position = to_vec2(record.position);
    }
}

void Sim_WorldRenderer::decode_weapon_asset_map(const WeaponAssetMapRecord& p_map) {
    // Only weapon documents of our own asset table are read; any other id stays unmapped and
    // its weapon is drawn with the default configuration. The network client refuses lists of
    // different lengths; the shorter bound keeps any other feeder within both.
    std::vector<int16_t> weapon_ids;
    std::vector<kv_str> asset_ids;
    const size_t count = std::min(p_map.weapon_ids.size(), p_map.asset_ids.size());
    // Ids and asset ids are filtered in pairs, so weapon_ids[i] and asset_ids[i] still belong
    // together in what is passed on.
    for (size_t i = 0; i < count; ++i) {
        if (!sim_is_weapon_asset_id(p_map.asset_ids[i])) {
            if (_first_report(REPORT_NOT_A_WEAPON_ASSET))
                KV_ERROR_AT("weapon asset map names a document that is no weapon: " +
                            kv_printable_text(p_map.asset_ids[i]));
            continue;
        }
        weapon_ids.push_back(p_map.weapon_ids[i]);
        asset_ids.push_back(p_map.asset_ids[i]);
    }
    _weapon_configs.decode_asset_map(weapon_ids, asset_ids);
}

void Sim_WorldRenderer::store_proximity_cues(const ProximityCueList& p_cues) {
    // Kept for the canvas, which draws each cue as a line from the view target.
    _cues = p_cues.cues;
    if (_cues.size() > SIM_MAX_CANVAS_POINTS) {
        if (_first_report(REPORT_CANVAS_POINTS)) KV_ERROR_AT("too many proximity cues; the first ones are drawn");
        _cues.resize(SIM_MAX_CANVAS_POINTS);
    }
}

// ---------------------------------------------------------------------------------------
// Effects

void Sim_WorldRenderer::_spawn_particle(const char* p_texture, kv_vec2 p_position, float p_lifetime,
                                        float p_scale_base, float p_scale_range) {
    // The tree owns the particle once it is in the world container; it is started with the given
    // lifetime.
    auto* particle = new gm_SpriteParticle();
    particle->set_texture_path(p_texture);
    particle->rotation_range = 1.0f;
    particle->scale_base = p_scale_base;
    particle->scale_range = p_scale_range;
    particle->position = p_position;
    _world_container->add_child(particle);
    particle->start_particle(p_lifetime);
}

void Sim_WorldRenderer::_show_shot(Sim_RenderedCharacter& p_shooter, kv_vec2 p_at, float p_recoil_offset,
                                   float p_recoil_angle, float p_knockback) {
    // Remote shots at least DISTANT_SHOT_RANGE from the camera add a distant sound; the ordinary
    // shot sound always plays.
    if (!p_shooter.local_player && kv_length(p_at - _camera->position) >= DISTANT_SHOT_RANGE)
        Sim_RenderedCharacter::play_random(p_shooter.distant_shot_sounds, p_at);
    Sim_RenderedCharacter::play_random(p_shooter.shot_sounds, p_at);
    p_shooter.recoil_kick(p_recoil_offset, p_recoil_angle, p_knockback);
    // The smoke starts at the shooter's muzzle point, not at p_at.
    _spawn_particle("assets/smoke_particles2.png", p_shooter.muzzle_point(), 0.6f, 0.052f, 0.012f);
}

void Sim_WorldRenderer::_show_own_rounds() {
    if (!_hud) return;
    const Sim_WeaponConfig* config = _own_shots.config();
    // The HUD's count is the server's rounds less the shots shown but not yet confirmed; with no
    // configuration the title is empty.
    _hud->show_held_weapon(config ? config->setup.title : kv_str(), _own_shots.shown_rounds(), _own_shots.magazine_size());
}

void Sim_WorldRenderer::own_input_sent(const InputRecord& p_input, float dt, bool alive, float round_trip_s) {
    // Called with every input that goes out; only a step that shows a shot changes the HUD or
    // plays anything.
    if (!_own_shots.step(p_input, dt, alive, round_trip_s)) return;
    _show_own_rounds();
    Sim_RenderedCharacter* own = find_character(static_cast<int16_t>(_local_peer_id));
    // The server's kick has a random turn and shake; the shown one has only its push back.
    if (own) _show_shot(*own, own->position, 0.0f, 0.0f, _own_shots.config()->stats.recoil_visual_knockback);
}

void Sim_WorldRenderer::_show_results(const PKTPayload& p_payload) {
    // An empty payload hides the results. A payload that cannot be read is ignored, and one whose
    // text does not parse as JSON is reported once; strings are made printable before the HUD sees
    // them.
    if (p_payload.empty()) {
        if (_hud) _hud->hide_results();
        return;
    }
    TextRecord text;
    if (!pkt_read_effect(p_payload, text)) return;
    kv_JsonDocument json_doc;
    if (!kv_json_parse(text.text.data(), text.text.size(), json_doc)) {
        if (_first_report(REPORT_RESULTS_PARSE)) KV_ERROR_AT("json_doc.HasParseError()");
        return;
    }
    make_printable(json_doc);
    if (_hud) _hud->show_results(json_doc);
}

void Sim_WorldRenderer::decode_effect_rpc(const EffectRecord& p_effect) {
    // The subject can be null; each effect that needs one returns early without it.
    Sim_RenderedCharacter* subject = find_character(p_effect.subject);
    const bool subject_is_local = subject && subject->local_player;

    switch (pkt_effect_kind(p_effect)) {
        case EFFECT_MARK: {
            PKTEffectPositionFlag mark;
            if (!pkt_read_effect(p_effect.payload, mark)) return;
            _marker->position = to_vec2(mark.position);
            break;
        }
        case EFFECT_SHOT: {
            PKTEffectShot shot;
            if (!subject || !pkt_read_effect(p_effect.payload, shot)) return;
            // The own shot was shown when the trigger was pulled.
            if (subject_is_local && _own_shots.on_server_shot()) break;
            _show_shot(*subject, to_vec2(shot.position), shot.recoil_offset, shot.recoil_angle, shot.knockback);
            break;
        }
        case EFFECT_TOUCH: {
            PKTEffectPositionFlag touch;
            if (!pkt_read_effect(p_effect.payload, touch)) return;
            // Flag 1 gives blood particles for 1.4 s, any other flag smoke for 0.8 s.
            if (touch.flag == 1)
                _spawn_particle("assets/blood_particles.png", to_vec2(touch.position), 1.4f, 0.065f, 0.02f);
            else
                _spawn_particle("assets/smoke_particles2.png", to_vec2(touch.position), 0.8f, 0.065f, 0.02f);
            break;
        }
        case EFFECT_ROOF: {
            PKTEffectIdFlag roof;
            if (!pkt_read_effect(p_effect.payload, roof)) return;
            // The id names a map prefab whose roof is shown or hidden; an unknown id is reported
            // once.
            KD_MapPrefab* building = KD_Map::get_prefab(roof.id);
            if (!building) {
                if (_first_report(REPORT_MISSING_BUILDING)) KV_ERROR_AT("building");
                return;
            }
            building->set_roof_visible(roof.flag != 0);
            break;
        }
        case EFFECT_RESULTS: _show_results(p_effect.payload); break;
        case EFFECT_STATUS_TEXT: {
            TextRecord text;
            if (!pkt_read_effect(p_effect.payload, text) || !_hud) return;
            if (text.text.empty())
                _hud->hide_status_text();
            else
                _hud->show_status_text(kv_printable_text(text.text));
            break;
        }
        case EFFECT_PROGRESS: {
            PKTEffectValue progress;
            if (!pkt_read_effect(p_effect.payload, progress)) return;
            // The same value both holds back the own shots for that long and starts the HUD's bar.
            _own_shots.on_progress(progress.value);
            if (_hud) _hud->start_progress(progress.value);
            break;
        }
        case EFFECT_HEALTH: {
            PKTEffectValue health;
            // Only the own character's health reaches the HUD.
            if (!subject_is_local || !pkt_read_effect(p_effect.payload, health) || !_hud) return;
            _hud->show_health(health.value);
            break;
        }
        case EFFECT_WATCHING: {
            if (!_hud) return;
            PKTEffectWatching watching;
            // An empty payload hides the watching line; a payload that cannot be read leaves the
            // line as it is.
            if (p_effect.payload.empty())
                _hud->hide_watching();
            else if (pkt_read_effect(p_effect.payload, watching))
                _hud->show_watching(kv_printable_text(watching.name), watching.next_round_seconds, watching.exact);
            break;
        }
        case EFFECT_HELD_WEAPON: {
            PKTEffectHeldWeapon held;
            if (!subject_is_local || !pkt_read_effect(p_effect.payload, held)) return;
            // Two lookups: weapon id to asset id, then asset id to configuration. An unmapped id
            // gives a null configuration without a report, and own shots are then left to the
            // server until a report names a known weapon.
            const kv_str* asset_id = _weapon_configs.find_asset_id(held.weapon_id);
            const Sim_WeaponConfig* config = asset_id ? _weapon_configs.find_config(*asset_id) : nullptr;
            if (asset_id && !config && _first_report(REPORT_HELD_WEAPON_CONFIG))
                KV_ERROR_AT("Found weapon world id in _weapon_asset_map, but actual weapon config is missing from local cache!");
            _own_shots.on_weapon_report(config, held.rounds, held.magazine_size);
            _show_own_rounds();
            break;
        }
        default: break;
    }
}

// ---------------------------------------------------------------------------------------
// Canvas and lifetime

void Sim_WorldRenderer::_draw_canvas(float dt) {
    kgl_VideoDriver* vd = kgl_get_video_driver();
    // With no video driver nothing is drawn this frame.
    if (!vd) return;
    vd->set_draw_params(kgl_DrawParams{});

    // Clamped: above 1 (frames slower than 1/48 s) the shadow would overshoot further every frame.
    const float follow = std::min(1.0f, dt * SHADOW_FOLLOW_RATE);
    for (const auto& [sim_id, character] : _characters) {
        if (!character->visible) continue;
        // A new shadow starts under its character; after that it follows by the clamped fraction
        // each frame.
        auto [it, created] = _shadow_positions.try_emplace(sim_id, character->position);
        if (!created) it->second = kv_lerp(it->second, character->position, follow);
        draw_texture_at(vd, _shadow_texture, it->second, 0.0f, 1.1f, {1, 1, 1, 0.3f});
    }
    for (const Vec2Record& heard : _heard_positions)
        draw_texture_at(vd, _shadow_texture, to_vec2(heard), 0.0f, 1.0f, {1, 1, 1, 0.5f});
    if (_view_target) {
        for (const ProximityCueRecord& cue : _cues) {
            vd->set_next_on_top();  // drawn after this frame's sprites, not beneath the next
            vd->queue_line(_view_target->position, to_vec2(cue.position), 5.0f,
                           cue.flag ? kgl_Color{1, 0, 0, 1} : kgl_Color{1, 1, 1, 0.7f}, {1, 1});
        }
    }
    // Bullets are drawn last, over the shadows and heard positions.
    for (const auto& [bullet_id, bullet] : _bullets)
        draw_texture_at(vd, _bullet_texture, bullet.position, bullet.angle, sim_bullet_type_scale(bullet.type),
                        {1, 1, 1, 1});
}

void Sim_WorldRenderer::clear_world() {
    while (!_characters.empty()) _remove_character(_characters.begin()->second);
    for (const auto& [weapon_id, weapon] : _free_weapons) remove_and_free(weapon);
    _free_weapons.clear();
    _bullets.clear();
    _shadow_positions.clear();
    _snapshots.clear();
    _heard_positions.clear();
    _cues.clear();
    _weapon_configs.clear();
    _own_shots.reset();
    _set_view_target(nullptr);
    // Also reset when the view target was already null, which _set_view_target alone would not do.
    _camera->zoom_offset = {0, 0};
    // Every report kind logs again after this.
    _reported = 0;
}
