// The playing computer player: once a tick, after the physics step, it reads what a client in
// its place would be sent (characters its snapshot shows, free weapons, its own weapon's
// rounds) and writes the input record a person's client would send: keys, aim, trigger,
// reload, interact and slot. It never moves or hurts anyone another way.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "kavel/kv_types.h"
#include "libgame/net/kelnet_records.h"

class Sim_DuvedCharacter;
class Sim_Weapon;
struct Sim_WeaponConfig;

// How well a level plays. Times in seconds, angles in degrees.
struct Sim_CPUSkill {
    float reaction_time;    // from first seeing a target to the first shot
    float aim_error;        // spread of the aim's error, redrawn every AIM_ERROR_PERIOD
    float tracking_speed;   // how fast the aim turns, degrees a second
    float hold_fire;        // an automatic trigger is held this long ...
    float fire_pause;       // ... then let go this long
    float tap_interval;     // shortest time between two presses of a semi-automatic trigger
    float cover_health;     // below this health it breaks the line of sight; 0: never

    // Levels 1 to 3; anything else is clamped into them.
    static const Sim_CPUSkill& of_level(int32_t level);
};

// How useful a weapon is at a distance: damage a second times the share of shots that reach
// and hit a character there.
float sim_cpu_weapon_score(const Sim_WeaponConfig& configuration, float distance);

class Sim_CPUBrain {
public:
    static constexpr float THINK_PERIOD = 0.1f;     // a full look around, staggered between bots
    static constexpr float ENGAGE_RANGE = 1500.0f;  // farther characters are walked to, not shot at
    static constexpr float ARRIVE_DISTANCE = 28.0f;
    static constexpr float STUCK_CHECK = 0.5f;
    static constexpr float STUCK_DISTANCE = 12.0f;
    static constexpr float STUCK_LIMIT = 1.0f;  // this long without progress: another goal
    static constexpr float AIM_ERROR_PERIOD = 0.35f;
    static constexpr float WEAPON_GRAB_RANGE = 900.0f;  // a round begins: weapons this near are fetched ...
    static constexpr int ROUND_START_WEAPONS = 2;       // ... until it holds this many
    static constexpr float COVER_TIME = 2.5f;           // out of sight this long before it fights again

    Sim_CPUBrain(Sim_DuvedCharacter* character, int32_t level);

    // One tick of thought; writes the character's input record.
    void think(float dt);

    // The character it shoots at (0: none) and the route it walks.
    uint16_t get_target() const { return _target; }
    const std::vector<kv_vec2>& get_route() const { return _route; }

private:
    // What it is after: nothing yet, a weapon, an enemy it saw, a fight, cover, or a place.
    enum class Mode : uint8_t { IDLE, FETCH, HUNT, FIGHT, COVER, ROAM };
    struct Goal {
        Mode mode = Mode::IDLE;
        kv_vec2 point{0, 0};
        uint16_t weapon_id = 0;  // FETCH: the weapon walked to
    };

    void _new_life();
    void _look_around();
    void _check_target();
    void _set_target(uint16_t target);
    void _choose_goal();
    void _set_goal(Mode mode, kv_vec2 point, uint16_t weapon_id = 0);
    void _request_route();
    void _goal_failed();
    void _follow_route();
    void _fight_moves();
    void _aim_and_fire(float dt);
    void _choose_slot();
    void _pick_up();
    void _watch_progress();
    bool _find_cover(kv_vec2 threat, kv_vec2& cover) const;
    void _steer(kv_vec2 direction);
    Sim_Weapon* _nearest_free_weapon(float max_distance) const;
    Sim_DuvedCharacter* _target_character() const;
    int _held_weapon_count() const;
    bool _holds_kind(const Sim_Weapon& weapon) const;
    bool _is_blacklisted(uint16_t weapon_id) const;

    Sim_DuvedCharacter* _character;
    int32_t _level;
    const Sim_CPUSkill& _skill;
    InputRecord _input;
    float _clock = 0.0f;
    float _next_look = 0.0f;
    int32_t _life_seen = -1;
    Mode _mode = Mode::IDLE;
    Goal _goal;
    std::vector<kv_vec2> _route;
    size_t _route_next = 0;
    bool _route_pending = false;
    float _next_replan = 0.0f;

    uint16_t _target = 0;
    kv_vec2 _target_seen{0, 0};
    float _fire_ready_at = 0.0f;  // the reaction ends
    std::vector<std::pair<float, Sim_DuvedCharacter*>> _seen;  // by distance, reused every look
    uint16_t _hunted = 0;
    kv_vec2 _hunted_position{0, 0};
    float _last_sighting = -100.0f;
    float _hunt_blocked_until = 0.0f;
    bool _fresh_life = false;  // a round began: nearby weapons first

    float _aim = 0.0f;
    float _aim_offset = 0.0f;
    float _next_aim_error = 0.0f;
    float _next_tap = 0.0f;
    float _hold_until = 0.0f;
    float _pause_until = 0.0f;
    float _next_reload = 0.0f;
    float _next_switch = 0.0f;
    float _strafe_sign = 1.0f;
    float _next_strafe_flip = 0.0f;
    float _cover_until = 0.0f;
    float _next_cover = 0.0f;

    kv_vec2 _progress_anchor{0, 0};
    float _next_progress_check = 0.0f;
    float _stuck_for = 0.0f;
    int32_t _stuck_retries = 0;  // for the current goal
    kv_vec2 _sidestep{0, 0};
    float _sidestep_until = 0.0f;
    std::vector<uint16_t> _blacklist;  // weapons it could not reach this life
};
